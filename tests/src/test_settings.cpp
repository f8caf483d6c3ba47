// The settings file at start and at close: its path, each value read and applied, the restore of
// the saved history, the save, and what an unwritable file or a failing write leaves behind.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QWidget>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileNames.h"
#include "FormFixture.h"
#include "IniFiles.h"
#include "NumberText.h"
#include "Paths.h"

namespace {

const QString kAbsent = QStringLiteral("<absent>");

// Table texts write "." for the decimal separator of the locale at start and "," for a foreign one.
QString localized(const QString& text)
{
    const QChar own = DecimalSeparator();
    const QChar foreign = own == u'.' ? u',' : u'.';
    QString s = text;
    for (QChar& c : s)
        c = c == u'.' ? own : c == u',' ? foreign : c;
    return s;
}

QString quoted(const QString& s) { return u'"' + s + u'"'; }

// Qt types as gtest prints them readably.
std::string str(const QString& s) { return s.toStdString(); }
std::vector<std::string> str(const QStringList& list)
{
    std::vector<std::string> v;
    for (const QString& s : list)
        v.push_back(s.toStdString());
    return v;
}
std::string str(const QRect& r)
{
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}
std::string str(const QSize& s) { return std::to_string(s.width()) + "x" + std::to_string(s.height()); }

void writeFile(const QString& path, const QByteArray& content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(content);
}

// The file's bytes, or a null array when it cannot be read.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every name under a folder, so a stray file (a temporary left behind, a settings file written
// somewhere else) shows.
QStringList tree(const QString& folder)
{
    QStringList names;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names.append(it.next().mid(folder.size()));
    names.sort();
    return names;
}

// Records the store's writes in order and makes the write of one key fail, as a full disk would.
class WriteRecorder {
public:
    explicit WriteRecorder(const QString& failSection = {}, const QString& failKey = {})
    {
        TIniFile::SetWriteFailureHook([this, failSection, failKey](const QString& section, const QString& key) {
            writes.append(section + u' ' + key);
            return section == failSection && key == failKey;
        });
    }
    ~WriteRecorder() { TIniFile::SetWriteFailureHook({}); }
    WriteRecorder(const WriteRecorder&) = delete;
    WriteRecorder& operator=(const WriteRecorder&) = delete;

    QStringList writes;
};

class SettingsTest : public FormTest {
protected:
    // Ends this run's window and starts the next run from the same settings file.
    void restart()
    {
        Application->DestroyForms();
        Form1 = nullptr;
        processEvents();
        FRuns.clear();
        FListings.clear();
        FMessages.clear();
        start();
    }

    // A value as the store reads it back from the settings file.
    QString stored(const QString& section, const QString& key) const
    {
        TIniFile ini(settingsPath());
        return ini.ReadString(section, key, kAbsent);
    }

    QStringList withFixed(const QStringList& saved) const { return saved + QStringList{appPath(), appDataPath()}; }
    QRect bounds() const { return QRect(Form1->Left(), Form1->Top(), Form1->Width(), Form1->Height()); }
    // The client size the outer size stands for, by the frame the window knows of. (Where the
    // frame's corner lands is the window system's affair and differs between platforms.)
    QSize clientFromBounds() const
    {
        const QMargins m = Form1->FrameMargins();
        return QSize(Form1->Width() - m.left() - m.right(), Form1->Height() - m.top() - m.bottom());
    }

    static void makeFolder(const QString& path) { ASSERT_TRUE(QDir().mkpath(path)) << path.toStdString(); }
};

// ---- the path ----

struct PathCase {
    const char* name;
    const char* exe;   // under the temporary folder
    const char* ini;   // where the settings must be
    const char* decoy; // where a wrong rule would look
};
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class SettingsPath : public SettingsTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SettingsPath, ReadAndSaveUseTheExecutablesPathWithItsExtensionReplaced)
{
    const PathCase& c = GetParam();
    const QString exe = tempPath() + u'/' + QLatin1String(c.exe);
    const QString ini = tempPath() + u'/' + QLatin1String(c.ini);
    const QString decoy = tempPath() + u'/' + QLatin1String(c.decoy);
    makeFolder(ExtractFilePath(exe));
    SetModuleFileNameOverride(exe);
    writeFile(ini, "[Form]\nX=37\n");
    writeFile(decoy, "[Form]\nX=99\n");
    const QStringList files = tree(tempPath());

    start();
    EXPECT_EQ(Form1->Left(), 37);
    requestClose();

    EXPECT_EQ(str(TIniFile(ini).ReadString("Form", "W", kAbsent)), "320");
    EXPECT_EQ(readFile(decoy).toStdString(), "[Form]\nX=99\n");
    EXPECT_EQ(str(tree(tempPath())), str(files)) << "no settings file anywhere else";
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsPath,
    ::testing::Values(PathCase{"noExtension", "t590", "t590.ini", "t590.ini.ini"},
                      PathCase{"extension", "app.exe", "app.ini", "app.exe.ini"},
                      PathCase{"dotInTheFolderOnly", "my.dir/app", "my.dir/app.ini", "my.ini"},
                      PathCase{"lastDotOnly", "bin/app.tar.gz", "bin/app.tar.ini", "bin/app.ini"},
                      // The rule knows no hidden files: a leading dot of the name starts the extension.
                      PathCase{"leadingDotOfTheName", "bin/.app", "bin/.ini", "bin/.app.ini"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the bounds ----

struct BoundsCase {
    const char* name;
    const char* form; // the "Form" section's lines
    QRect expected;   // what the window ends with, and the close saves
};
void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

class SettingsBounds : public SettingsTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(SettingsBounds, EachBoundIsReadAppliedAndSavedAsTheWindowHasIt)
{
    const BoundsCase& c = GetParam();
    writeSettings(QByteArray("[Form]\n") + c.form + "\n");
    start();
    EXPECT_EQ(str(bounds()), str(c.expected));
    EXPECT_EQ(str(clientFromBounds()), str(Form1->Widget()->size())) << "the bounds are what the window really got";
    requestClose();
    const QStringList saved{stored("Form", "X"), stored("Form", "Y"), stored("Form", "W"), stored("Form", "H")};
    const QStringList expected{QString::number(c.expected.x()), QString::number(c.expected.y()),
                               QString::number(c.expected.width()), QString::number(c.expected.height())};
    EXPECT_EQ(str(saved), str(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsBounds,
    ::testing::Values(BoundsCase{"defaults", "", {0, 0, 320, 240}},
                      BoundsCase{"hexPrefixes", "X=0x10\nY=$10\nW=0X190\nH=x12C", {16, 16, 400, 300}},
                      BoundsCase{"minusNegatesHex", "X=-$10\nY=-0x10", {-16, -16, 320, 240}},
                      BoundsCase{"brokenGiveDefaults", "X=12abc\nY=1.5\nW=\nH=0x", {0, 0, 320, 240}},
                      BoundsCase{"negativePositionKept", "X=-25\nY=-8", {-25, -8, 320, 240}},
                      BoundsCase{"offEveryScreen", "X=100000\nY=-100000", {100000, -100000, 320, 240}},
                      // Unchecked on the way; the window keeps its smallest size (an empty
                      // window would never show), and the bounds must say so.
                      BoundsCase{"zeroSize", "X=5\nY=6\nW=0\nH=0", {5, 6, 136, 39}},
                      BoundsCase{"negativeSize", "X=5\nY=6\nW=-50\nH=-7", {5, 6, 136, 39}},
                      BoundsCase{"narrowOnly", "X=5\nY=6\nW=10\nH=300", {5, 6, 136, 300}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the panel's width ----

struct PanelCase {
    const char* name;
    const char* text; // "Pan1" "W", nullptr for none
    float width;
    const char* saved;
};
void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

class SettingsPanel : public SettingsTest, public ::testing::WithParamInterface<PanelCase> {};

TEST_P(SettingsPanel, TheWidthIsReadInSinglePrecisionAndWrittenBackIdentically)
{
    const PanelCase& c = GetParam();
    writeSettings(c.text ? "[Pan1]\nW=" + localized(QLatin1String(c.text)).toUtf8() + "\n" : QByteArray());
    start();
    EXPECT_EQ(Form1->Panel1->Width(), c.width);
    requestClose();
    EXPECT_EQ(str(stored("Pan1", "W")), str(localized(QLatin1String(c.saved))));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsPanel,
    ::testing::Values(PanelCase{"missing", nullptr, 150, "150"}, PanelCase{"empty", "", 150, "150"},
                      PanelCase{"fraction", "120.5", 120.5f, "120.5"},
                      PanelCase{"foreignSeparator", "120,5", 150, "150"},
                      PanelCase{"negativeIsZero", "-30", 0, "0"},
                      PanelCase{"nearestTo97_6", "97.5999984741211", 97.6f, "97.5999984741211"},
                      PanelCase{"roundedToSingle", "123.456", 123.456f, "123.456001281738"}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
    const char* name;
    const char* text;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadEnds : public SettingsTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SettingsReadEnds, AWidthBeyondSinglePrecisionEndsTheReadKeepingWhatWasApplied)
{
    writeSettings(QByteArray("[Form]\nX=7\nY=8\nW=400\nH=300\n[Pan1]\nW=") + GetParam().text +
                  "\n[Cbb1]\nN=1\nS1=\"/kept/\"\n");
    start();
    EXPECT_EQ(str(bounds()), str(QRect(7, 8, 400, 300)));
    EXPECT_EQ(Form1->Panel1->Width(), 120.0f) << "the design width";
    EXPECT_EQ(str(history()), str(withFixed({})));
    EXPECT_TRUE(FMessages.isEmpty());
    requestClose();
    EXPECT_EQ(str(stored("Pan1", "W")), "120");
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsReadEnds,
                         ::testing::Values(EndCase{"beyondSingle", "1e39"}, EndCase{"negativeBeyondSingle", "-1e39"},
                                           EndCase{"beyondDouble", "1e309"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the restore of the history ----

struct RestoreCase {
    std::string name;
    QByteArray cbb1;      // the "Cbb1" section's lines; %APP% stands for the executable's folder
    QStringList entries;  // restored ahead of the fixed entries
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

std::vector<RestoreCase> restoreCases()
{
    const QStringList abcd{"/a", "/b", "/c", "/d"};
    return {
        {"noN", "S1=\"/a\"", {}},
        {"zeroN", "N=0\nS1=\"/a\"", {}},
        {"negativeN", "N=-1\nS1=\"/a\"", {}},
        {"brokenN", "N=2x\nS1=\"/a\"", {}},
        {"missingKeySkipped", "N=3\nS1=\"/a\"\nS3=\"/c\"", {"/a", "/c"}},
        {"emptyKeySkipped", "N=3\nS1=\"/a\"\nS2=\nS3=\"/c\"", {"/a", "/c"}},
        {"emptyQuotesSkipped", "N=3\nS1=\"/a\"\nS2=\"\"\nS3=\"/c\"", {"/a", "/c"}},
        {"nLargerThanTheKeys", "N=10\nS1=\"/a\"\nS2=\"/b\"\nS3=\"/c\"\nS4=\"/d\"", abcd},
        {"keysAboveNLeftOut", "N=4\nS1=\"/a\"\nS2=\"/b\"\nS3=\"/c\"\nS4=\"/d\"\nS5=\"/e\"", abcd},
        {"indexOrderNotFileOrder", "N=4\nS4=\"/d\"\nS3=\"/c\"\nS1=\"/a\"\nS2=\"/b\"", abcd},
        // The first character and the last go whenever the first is a quote.
        {"quoteStrip", "N=6\nS1=\"abc\nS2=\"\nS3=\"\"\nS4=abc\nS5=abc\"\nS6=\"a\"b\"", {"ab", "abc", "abc\"", "a\"b"}},
        {"duplicatesAndAFixedEntry", "N=3\nS1=\"/x\"\nS2=\"/x\"\nS3=\"%APP%\"", {"/x", "/x", "%APP%"}},
        {"keyNamesIgnoreCaseButNotZeros", "N=3\nS1=\"/a\"\ns2=\"/b\"\nS03=\"/c\"", {"/a", "/b"}},
        // Two billion lookups would never end: only the present keys may be read.
        {"hugeN", "N=2000000000\nS1=\"/a\"\nS2000000001=\"/over\"\nS3=\"/c\"\nS2000000000=\"/z\"\nS1999999999=\"/y\"",
         {"/a", "/c", "/y", "/z"}},
        {"keysBeyond32Bits", "N=$7FFFFFFF\nS2147483647=\"/max\"\nS2147483648=\"/over\"\nS4294967297=\"/wraps\"",
         {"/max"}},
        {"valueCutAt2047", "N=1\nS1=\"" + QByteArray(3000, 'x') + '"', {QString(2045, u'x')}},
    };
}

class SettingsRestore : public SettingsTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(SettingsRestore, RestoresThePresentEntriesUpToNInKeyOrderAndSelectsNothing)
{
    const QByteArray file = "[Cbb1]\n" + QByteArray(GetParam().cbb1).replace("%APP%", appPath().toUtf8()) + "\n";
    QStringList entries = GetParam().entries;
    entries.replaceInStrings(QStringLiteral("%APP%"), appPath());
    writeSettings(file);
    start();
    EXPECT_EQ(str(history()), str(withFixed(entries)));
    EXPECT_EQ(Form1->ComboBox1->ItemIndex(), -1);
    EXPECT_TRUE(fileList().isEmpty());
    EXPECT_TRUE(FListings.isEmpty());
    EXPECT_EQ(readSettings().toStdString(), file.toStdString()) << "reading changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsRestore, ::testing::ValuesIn(restoreCases()),
                         [](const auto& info) { return info.param.name; });

// ---- the save ----

struct SaveCase {
    std::string name;
    QStringList entries; // saved entries the run starts with
    QByteArray atClose;  // the file as another program left it just before the close; null: none
    QByteArray expected; // the file after the close
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

std::vector<SaveCase> saveCases()
{
    const QByteArray formAndPanel = "[Form]\nX=0\nY=0\nW=320\nH=240\n[Pan1]\nW=150\n";
    const auto cbb1 = [](const QStringList& entries) {
        QByteArray s = "[Cbb1]\nN=" + QByteArray::number(entries.size()) + "\n";
        for (qsizetype i = 0; i < entries.size(); ++i)
            s += "S" + QByteArray::number(i + 1) + "=\"" + entries[i].toUtf8() + "\"\n";
        return s;
    };
    const QStringList asTheyAre{"/a/",        "/b c/",  "/q\"uote/", " /lead and trail ",
                                "/eq=1;[x]/", "/日本/", "/dup/",     "/dup/"};
    QStringList many;
    for (int i = 1; i <= 25; ++i)
        many.append(QStringLiteral("/f%1/").arg(i));
    return {
        {"firstSave", {}, QByteArray(), formAndPanel + "[Cbb1]\nN=0\n"},
        {"onlyTheFixedEntriesLeaveOldKeys", {}, "[Cbb1]\nN=2\nS1=\"/a\"\nS2=\"/b\"\n",
         "[Cbb1]\nN=0\nS1=\"/a\"\nS2=\"/b\"\n" + formAndPanel},
        {"entriesQuotedAsTheyAre", asTheyAre, "[Other]\na=1\n", "[Other]\na=1\n" + formAndPanel + cbb1(asTheyAre)},
        {"moreThanTwentyThree", many, QByteArray(), formAndPanel + cbb1(many)},
    };
}

class SettingsSave : public SettingsTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SettingsSave, WritesBoundsPanelAndAllEntriesButTheLastTwoAndTheNextStartRestoresThem)
{
    const SaveCase& c = GetParam();
    startWithHistory(c.entries);
    if (c.atClose.isNull())
        ASSERT_TRUE(QFile::remove(settingsPath()));
    else
        writeSettings(c.atClose);
    requestClose();
    EXPECT_EQ(readSettings().toStdString(), c.expected.toStdString());
    restart();
    EXPECT_EQ(str(history()), str(withFixed(c.entries)));
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsSave, ::testing::ValuesIn(saveCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, TheExecutableFolderMovedUpIsSavedAndTheEntryThatTookItsPlaceIsNot)
{
    start();
    const QString d = tempPath() + QStringLiteral("/d/");
    makeFolder(d);
    answerDialogs({d + QStringLiteral("pic.png"), appPath() + QStringLiteral("pic.png")});
    clickOpenButton();
    clickOpenButton();
    ASSERT_EQ(str(history()), str(QStringList{appPath(), d, appDataPath()}));

    WriteRecorder recorder;
    requestClose();
    EXPECT_EQ(str(recorder.writes), str({"Form X", "Form Y", "Form W", "Form H", "Pan1 W", "Cbb1 N", "Cbb1 S1"}));
    EXPECT_EQ(str(stored("Cbb1", "N")), "1");
    EXPECT_EQ(str(stored("Cbb1", "S1")), str(quoted(appPath())));
    EXPECT_FALSE(readSettings().contains(d.toUtf8()));
}

TEST_F(SettingsTest, TheSaveChangesItsValuesInPlaceAndNoOtherByte)
{
    // CRLF lines, comments, foreign keys and sections, keys above N and no line end at the end.
    const QString layout = QStringLiteral(
        "; Lumora\r\n[Other]\r\nkey = value with spaces  \r\n; note\r\n\r\n"
        "[Form]\r\n; where the window was\r\nX=%1\r\nY=%2\r\nW=%3\r\nH=%4\r\nExtra=keep\r\n\r\n"
        "[Pan1]\r\nW=%5\r\n"
        "[Cbb1]\r\nN=2\r\nS1=\"%6\"\r\nS2=\"%7\"\r\nS3=\"/old3\"\r\nS4=\"/old4\"\r\nS5=\"/old5\"\r\n"
        "[Tail]\r\nz=1");
    const QString o1 = tempPath() + QStringLiteral("/o1/"), o2 = tempPath() + QStringLiteral("/o2/");
    makeFolder(o1);
    makeFolder(o2);
    writeSettings(layout.arg(1).arg(2).arg(333).arg(244).arg(111).arg(o1, o2).toUtf8());
    start();
    ASSERT_EQ(str(history()), str(withFixed({o1, o2})));

    pickHistory(1); // moves o2 to the top
    Form1->SetBounds(40, 50, 500, 400);
    processEvents();
    dragSplitterTo(90);
    ASSERT_EQ(str(history()), str(withFixed({o2, o1})));
    ASSERT_NE(bounds(), QRect(1, 2, 333, 244));
    requestClose();
    const QString expected =
        layout.arg(Form1->Left()).arg(Form1->Top()).arg(Form1->Width()).arg(Form1->Height()).arg(90).arg(o2, o1);
    EXPECT_EQ(readSettings().toStdString(), str(expected));
}

// ---- failures of the save ----

struct LockCase {
    const char* name;
    mode_t folderMode;
    int fileMode; // -1: no settings file
    bool folderIsARegularFile;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class SettingsUnwritable : public SettingsTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(SettingsUnwritable, SavesNothingSaysNothingAndTheCloseGoesOn)
{
    const LockCase& c = GetParam();
    QString ini = settingsPath();
    if (c.folderIsARegularFile) {
        // Not a folder even for root.
        writeFile(tempPath() + QStringLiteral("/plain"), "a file\n");
        SetModuleFileNameOverride(tempPath() + QStringLiteral("/plain/t590"));
        ini = tempPath() + QStringLiteral("/plain/t590.ini");
    }
    if (c.fileMode >= 0) {
        writeSettings("[Form]\nX=7\nY=8\nW=400\nH=300\n[Cbb1]\nN=1\nS1=\"/kept/\"\n");
        ASSERT_EQ(::chmod(EncodeFileName(ini).constData(), mode_t(c.fileMode)), 0);
    }
    start();
    ASSERT_EQ(::chmod(EncodeFileName(tempPath()).constData(), c.folderMode), 0);
    const QStringList files = tree(tempPath());
    const QByteArray before = readFile(ini);

    // The close runs unprivileged, so permissions hold as they do for a user; a bit set of faults.
    const int faults = RunAsUnprivileged([&] {
        requestClose();
        return (FMessages.isEmpty() ? 0 : 1) | (runs(QStringLiteral("FormClose")) == 1 ? 0 : 2) |
               (Application->Terminated() ? 0 : 4);
    });
    EXPECT_EQ(faults, 0) << "1 a message, 2 FormClose did not run once, 4 the loop was not told to end";
    EXPECT_EQ(readFile(ini).toStdString(), before.toStdString());
    EXPECT_EQ(str(tree(tempPath())), str(files)) << "no file made, no temporary left";
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsUnwritable,
                         ::testing::Values(LockCase{"readOnlyFile", 0777, 0444, false},
                                           LockCase{"fileInALockedFolder", 0555, 0666, false},
                                           LockCase{"noFileInALockedFolder", 0555, -1, false},
                                           LockCase{"folderIsARegularFile", 0755, -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file-size limit (ulimit -f) below what the save writes: the write fails as a write, the close
// goes on and the process ends normally, the file keeps its content and no temporary stays.
TEST_F(SettingsTest, ASaveBeyondTheFileSizeLimitFailsAndTheCloseGoesOn)
{
    QByteArray content = "[Form]\nX=7\nY=8\nW=400\nH=300\n[Cbb1]\nN=120\n";
    for (int i = 1; i <= 120; ++i)
        content += "S" + QByteArray::number(i) + "=\"/a folder kept from the last run " + QByteArray::number(i) + "/\"\n";
    writeSettings(content);
    start();
    Form1->SetBounds(40, 50, 500, 400);
    processEvents();
    const QStringList files = tree(tempPath());

    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{4096, 4096}; // the file is larger: a save must grow past the limit
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(90);
        requestClose();
        ::_exit((FMessages.isEmpty() ? 0 : 1) | (runs(QStringLiteral("FormClose")) == 1 ? 0 : 2) |
                (Application->Terminated() ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 a message, 2 FormClose did not run once, 4 the loop was not told to end";
    EXPECT_EQ(readSettings().toStdString(), content.toStdString());
    EXPECT_EQ(str(tree(tempPath())), str(files)) << "no temporary left";
}

struct FailCase {
    const char* name;
    const char* section; // the write that fails; empty: none
    const char* key;
    QStringList next; // the history restored by the next start; "d" stands for the pushed folder
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SettingsWriteFails : public SettingsTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SettingsWriteFails, KeysBeforeTheFailureAreNewTheRestAsBeforeAndTheNextStartRestoresTheMix)
{
    const FailCase& c = GetParam();
    writeSettings("[Form]\nX=1\nY=2\nW=333\nH=244\n[Pan1]\nW=111\n"
                  "[Cbb1]\nN=5\nS1=\"/o1\"\nS2=\"/o2\"\nS3=\"/o3\"\nS4=\"/o4\"\nS5=\"/o5\"\n");
    start();
    const QString d = tempPath() + QStringLiteral("/d/");
    makeFolder(d);
    answerDialogs({d + QStringLiteral("pic.png")});
    clickOpenButton();
    Form1->SetBounds(40, 50, 500, 400);
    processEvents();
    dragSplitterTo(90);
    ASSERT_EQ(str(history()), str(withFixed({d, "/o1", "/o2", "/o3", "/o4", "/o5"})));
    ASSERT_NE(bounds(), QRect(1, 2, 333, 244));
    FMessages.clear();

    struct Key {
        QString name, before, after;
    };
    const std::vector<Key> keys{
        {"Form X", "1", QString::number(Form1->Left())},  {"Form Y", "2", QString::number(Form1->Top())},
        {"Form W", "333", QString::number(Form1->Width())}, {"Form H", "244", QString::number(Form1->Height())},
        {"Pan1 W", "111", "90"},                           {"Cbb1 N", "5", "6"},
        {"Cbb1 S1", "\"/o1\"", quoted(d)},                 {"Cbb1 S2", "\"/o2\"", "\"/o1\""},
        {"Cbb1 S3", "\"/o3\"", "\"/o2\""},                 {"Cbb1 S4", "\"/o4\"", "\"/o3\""},
        {"Cbb1 S5", "\"/o5\"", "\"/o4\""},                 {"Cbb1 S6", kAbsent, quoted("/o5")},
    };
    const QString failing = QLatin1String(c.section) + u' ' + QLatin1String(c.key);
    {
        WriteRecorder recorder(QLatin1String(c.section), QLatin1String(c.key));
        requestClose();
        QStringList order;
        for (const Key& k : keys)
            order.append(k.name);
        const qsizetype failAt = order.indexOf(failing);
        EXPECT_EQ(str(recorder.writes), str(failAt < 0 ? order : order.mid(0, failAt + 1)))
            << "nothing after the failing write";
        for (qsizetype i = 0; i < order.size(); ++i)
            EXPECT_EQ(str(stored(order[i].section(u' ', 0, 0), order[i].section(u' ', 1))),
                      str(failAt < 0 || i < failAt ? keys[i].after : keys[i].before))
                << str(order[i]);
    }
    EXPECT_TRUE(FMessages.isEmpty());
    EXPECT_TRUE(Application->Terminated());

    restart();
    QStringList next = c.next;
    for (QString& entry : next)
        entry = entry == u"d" ? d : entry;
    EXPECT_EQ(str(history()), str(withFixed(next)));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsWriteFails,
    ::testing::Values(FailCase{"none", "", "", {"d", "/o1", "/o2", "/o3", "/o4", "/o5"}},
                      FailCase{"atX", "Form", "X", {"/o1", "/o2", "/o3", "/o4", "/o5"}},
                      FailCase{"atThePanel", "Pan1", "W", {"/o1", "/o2", "/o3", "/o4", "/o5"}},
                      FailCase{"atN", "Cbb1", "N", {"/o1", "/o2", "/o3", "/o4", "/o5"}},
                      // N is new (6) and S6 was never there: skipped.
                      FailCase{"atS1", "Cbb1", "S1", {"/o1", "/o2", "/o3", "/o4", "/o5"}},
                      FailCase{"atS3", "Cbb1", "S3", {"d", "/o1", "/o3", "/o4", "/o5"}},
                      FailCase{"atTheLast", "Cbb1", "S6", {"d", "/o1", "/o2", "/o3", "/o4"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BreakCase {
    const char* name;
    const char* lineBreak;
};
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class SettingsLineBreak : public SettingsTest, public ::testing::WithParamInterface<BreakCase> {};

// A Linux folder name may hold a line break, which no line of the file can hold: that entry is
// not remembered (its key is emptied, and the next start skips it), nothing is injected, and every
// other entry is saved in its place, so no stale entry of an earlier save comes back.
TEST_P(SettingsLineBreak, AnEntryWithALineBreakIsNotRememberedAndTheOthersKeepTheirPlaces)
{
    const QString br = QLatin1String(GetParam().lineBreak);
    writeSettings("[Cbb1]\nN=3\nS1=\"/x1\"\nS2=\"/x2\"\nS3=\"/x3\"\n");
    start();
    const QString bad = tempPath() + QStringLiteral("/a%1[Form]%1X=999%1[Cbb1]%1S9=injected%1b").arg(br);
    const QString c = tempPath() + QStringLiteral("/c"), d = tempPath() + QStringLiteral("/d");
    for (const QString& folder : {bad, c, d})
        makeFolder(folder);
    answerDialogs({d + QStringLiteral("/pic.png"), c + QStringLiteral("/pic.png"), bad + QStringLiteral("/pic.png")});
    for (int i = 0; i < 3; ++i)
        clickOpenButton();
    ASSERT_EQ(str(history()), str(withFixed({bad + u'/', c + u'/', d + u'/', "/x1", "/x2", "/x3"})));
    FMessages.clear();

    requestClose();
    EXPECT_TRUE(FMessages.isEmpty());
    EXPECT_TRUE(Application->Terminated());
    const QByteArray file = readSettings();
    EXPECT_FALSE(file.contains("injected"));
    EXPECT_FALSE(file.contains("999"));
    TIniFile ini(settingsPath());
    EXPECT_EQ(str(ini.ReadSection("Form")), str({"X", "Y", "W", "H"}));
    EXPECT_EQ(str(ini.ReadSection("Cbb1")), str({"N", "S1", "S2", "S3", "S4", "S5", "S6"}));
    QStringList values;
    for (const char* key : {"N", "S1", "S2", "S3", "S4", "S5", "S6"})
        values << stored("Cbb1", key);
    EXPECT_EQ(str(values), str({"6", "", quoted(c + u'/'), quoted(d + u'/'), quoted("/x1"), quoted("/x2"), quoted("/x3")}));

    restart();
    EXPECT_EQ(str(history()), str(withFixed({c + u'/', d + u'/', "/x1", "/x2", "/x3"})));
}

INSTANTIATE_TEST_SUITE_P(Settings, SettingsLineBreak,
                         ::testing::Values(BreakCase{"lineFeed", "\n"}, BreakCase{"carriageReturn", "\r"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
