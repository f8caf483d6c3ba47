// The file list: which names a fill takes and in what order, what choosing one loads, the
// selected index across fills, the scroll position, and the listing's failures.
#include <QListView>
#include <QScrollBar>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "FileNames.h"
#include "FormFixture.h"
#include "Graphics.h"
#include "ImageFixtures.h"

namespace {

using namespace fixtures;

QString entryOf(const QString& dir) { return dir + u'/'; }

// A small image in the format its name's extension stands for; the width tells the files apart.
QByteArray imageFor(const QString& name, int width)
{
    const QImage img = Solid(width, 3, qRgb(40, 120, 200));
    const QString ext = name.section(u'.', -1).toLower();
    if (ext == u"jpg" || ext == u"jpeg")
        return Jpeg(img);
    if (ext == u"bmp")
        return Bmp24(img);
    if (ext == u"gif")
        return Gif(width, 3, {TGifFrame{img}});
    if (ext == u"tif")
        return Tiff({img});
    if (ext == u"ico")
        return Ico({TIcoEntry{img}});
    if (ext == u"wmp")
        return Jxr(img, TJxrPixels::Bgr24);
    return Png(img);
}

bool makeFolder(const QString& path) { return ::mkdir(EncodeFileName(path).constData(), 0755) == 0; }

bool makeLink(const QString& target, const QString& link)
{
    return ::symlink(EncodeFileName(target).constData(), EncodeFileName(link).constData()) == 0;
}

// The folder's names in the order the system reports them: the order a fill must keep.
QStringList systemOrder(const QString& dir)
{
    QStringList names;
    DIR* d = ::opendir(EncodeFileName(dir).constData());
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const QByteArray name(e->d_name);
        if (name != "." && name != "..")
            names.append(DecodeFileName(name));
    }
    ::closedir(d);
    return names;
}

QListView* listView() { return static_cast<QListView*>(Form1->ListBox1->View()); }

QList<int> rowsShownSelected()
{
    QList<int> rows;
    for (const QModelIndex& i : listView()->selectionModel()->selectedIndexes())
        rows.append(i.row());
    return rows;
}

// Folders of image files named 1.png, 2.png, ... whose widths are 10 + their number.
QString makeImageFolder(const QString& path, int count)
{
    if (!makeFolder(path))
        return QString();
    for (int i = 1; i <= count; ++i)
        if (!WriteFile(path + QStringLiteral("/%1.png").arg(i), Png(Solid(10 + i, 2, qRgb(200, 0, 0)))))
            return QString();
    return path;
}

enum class Kind { File, Folder, LinkToFile, LinkToFolder };

struct NameCase {
    QString name;
    Kind kind;
    bool listed;
    bool loads; // with its own image when chosen
};

std::vector<NameCase> nameCases()
{
    const auto s = [](const char16_t* t) { return QString::fromUtf16(t); };
    return {
        {s(u"PHOTO.JPG"), Kind::File, true, true},
        {s(u"notes.Png"), Kind::File, true, true},
        {s(u"a.bmp"), Kind::File, true, true},
        {s(u"a.jpeg"), Kind::File, true, true},
        {s(u"a.gif"), Kind::File, true, true},
        {s(u"a.tif"), Kind::File, true, true},
        {s(u"a.ico"), Kind::File, true, true},
        {s(u"a.wmp"), Kind::File, true, true},
        {s(u"Case.png"), Kind::File, true, true},
        {s(u"case.png"), Kind::File, true, true},
        {s(u".hidden.png"), Kind::File, true, true},
        // Only "/" separates names here: ":" and "\" are ordinary characters of a name.
        {s(u"colon:name.png"), Kind::File, true, true},
        {s(u"back\\slash.png"), Kind::File, true, true},
        {s(u"\xDCFF raw byte.png"), Kind::File, true, true}, // a name that is not valid UTF-8
        {s(u"link.png"), Kind::LinkToFile, true, true},
        // The extension only has to occur somewhere in "*.bmp;*.jpg;...": listed, but no codec
        // takes it, so choosing it loads nothing.
        {s(u"photo."), Kind::File, true, false},
        {s(u"x.jp"), Kind::File, true, false},
        {s(u"x.pn"), Kind::File, true, false},
        {s(u"x.ti"), Kind::File, true, false},
        {s(u"x.i"), Kind::File, true, false},
        {s(u"x.jpe"), Kind::File, true, false},
        {s(u"y.bmp;"), Kind::File, true, false},
        {s(u".png"), Kind::File, false, false}, // no extension part at all
        {s(u"x.tiff"), Kind::File, false, false},
        {s(u"x.jfif"), Kind::File, false, false},
        {s(u"photo.png.txt"), Kind::File, false, false},
        {s(u"archive.tar.gz"), Kind::File, false, false},
        {s(u"README"), Kind::File, false, false},
        {s(u"album.jpg"), Kind::Folder, false, false},
        {s(u"sub"), Kind::Folder, false, false},
        {s(u"linked.jpg"), Kind::LinkToFolder, false, false},
    };
}

TEST_F(FormTest, AFillListsTheImageNamesInTheSystemsOrderAndEachChoiceLoadsItsOwnFile)
{
    const QString dir = tempPath() + QStringLiteral("/pics");
    const QString elsewhere = tempPath() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(makeFolder(dir));
    ASSERT_TRUE(makeFolder(elsewhere));
    const std::vector<NameCase> cases = nameCases();
    std::map<QString, int> widths;
    int width = 5;
    for (const NameCase& c : cases) {
        const QString path = dir + u'/' + c.name;
        ++width;
        switch (c.kind) {
        case Kind::File:
            ASSERT_TRUE(WriteFile(path, imageFor(c.name, width))) << c.name.toStdString();
            break;
        case Kind::Folder: // nothing inside a sub-folder is listed either
            ASSERT_TRUE(makeFolder(path));
            ASSERT_TRUE(WriteFile(path + QStringLiteral("/inner.png"), imageFor(QStringLiteral("inner.png"), 3)));
            break;
        case Kind::LinkToFile:
            ASSERT_TRUE(WriteFile(elsewhere + QStringLiteral("/target.png"), imageFor(c.name, width)));
            ASSERT_TRUE(makeLink(elsewhere + QStringLiteral("/target.png"), path));
            break;
        case Kind::LinkToFolder:
            ASSERT_TRUE(makeLink(elsewhere, path));
            break;
        }
        widths[c.name] = width;
    }
    QStringList expected;
    for (const QString& name : systemOrder(dir))
        for (const NameCase& c : cases)
            if (c.name == name && c.listed)
                expected.append(name);

    startWithHistory({entryOf(dir)});
    pickHistory(0);
    ASSERT_EQ(FListings, QStringList{entryOf(dir)});
    ASSERT_EQ(fileList(), expected) << "names as the system reports them: their case, no sorting";

    QString shown;
    int shownWidth = 0;
    for (int i = 0; i < expected.size(); ++i) {
        const NameCase& c = *std::find_if(cases.begin(), cases.end(), [&](const NameCase& n) { return n.name == expected[i]; });
        clickFile(i);
        if (c.loads) {
            shown = entryOf(dir) + c.name;
            shownWidth = widths[c.name];
        }
        EXPECT_EQ(Form1->Label1->Text(), shown) << c.name.toStdString();
        EXPECT_EQ(Form1->ImageControl1->Bitmap()->Width(), shownWidth) << c.name.toStdString();
    }
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), int(expected.size()));
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(u'|').toStdString();
}

TEST_F(FormTest, TheApplicationDataEntryListsItsFolderAndJoinsNamesWithADelimiter)
{
    ASSERT_FALSE(makeImageFolder(appDataPath(), 2).isEmpty());
    start();
    pickHistory(1); // the application-data entry, which has no trailing delimiter
    ASSERT_EQ(history().at(1), appDataPath());
    ASSERT_EQ(fileList().size(), 2);
    clickFile(1);
    EXPECT_EQ(Form1->Label1->Text(), appDataPath() + u'/' + fileList().at(1));
    EXPECT_FALSE(Form1->ImageControl1->Bitmap()->IsEmpty());
}

// Folders that list nothing, without a message. The picks run as an unprivileged user, so the
// folder without read permission is unreadable even when the tests run as root.
TEST_F(FormTest, FoldersWithoutImagesOrWithoutReadPermissionEmptyTheListSilently)
{
    const QString full = makeImageFolder(tempPath() + QStringLiteral("/full"), 3);
    const QString empty = tempPath() + QStringLiteral("/empty");
    const QString subsOnly = tempPath() + QStringLiteral("/subs");
    const QString locked = makeImageFolder(tempPath() + QStringLiteral("/locked"), 3);
    ASSERT_FALSE(full.isEmpty());
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_TRUE(makeFolder(empty));
    ASSERT_TRUE(makeFolder(subsOnly));
    ASSERT_TRUE(makeFolder(subsOnly + QStringLiteral("/a.png")));
    ASSERT_TRUE(makeFolder(subsOnly + QStringLiteral("/b")));
    ASSERT_TRUE(WriteFile(subsOnly + QStringLiteral("/b/c.png"), imageFor(QStringLiteral("c.png"), 4)));
    ASSERT_EQ(::chmod(EncodeFileName(locked).constData(), 0), 0);

    startWithHistory({entryOf(full), entryOf(empty), entryOf(subsOnly), entryOf(locked)});
    pickHistory(0);
    ASSERT_EQ(fileList().size(), 3);

    struct {
        const char* name;
        int index;
        QString folder;
    } cases[] = {{"empty", 1, empty}, {"only sub-folders", 2, subsOnly}, {"no read permission", 3, locked}};
    for (const auto& c : cases) {
        // Each pick runs in a child that starts from the filled list; its result is a bit set.
        const int result = RunAsUnprivileged([&] {
            const qsizetype before = FListings.size();
            Guard([&] { Form1->ComboBox1->UserSelect(c.index); });
            int faults = 0;
            if (!fileList().isEmpty())
                faults |= 1;
            if (!FMessages.isEmpty())
                faults |= 2;
            if (FListings.mid(before) != QStringList({entryOf(c.folder), entryOf(c.folder)}))
                faults |= 4;
            if (history().at(0) != entryOf(c.folder) || Form1->ComboBox1->ItemIndex() != 0)
                faults |= 8;
            return faults;
        });
        EXPECT_EQ(result, 0) << c.name << ": 1 list not empty, 2 a message, 4 listings, 8 history";
    }
}

// A link to a folder that may not be read names no folder, in the form the open button pushes
// (with a trailing delimiter) and in a saved entry's form without one: the list is emptied and
// the missing-folder message shows. The picks run as an unprivileged user, as above.
TEST_F(FormTest, ALinkToAFolderThatMayNotBeReadIsMissingWithOrWithoutTrailingDelimiter)
{
    const QString good = makeImageFolder(tempPath() + QStringLiteral("/good"), 3);
    const QString locked = makeImageFolder(tempPath() + QStringLiteral("/locked"), 3);
    const QString link = tempPath() + QStringLiteral("/link");
    ASSERT_FALSE(good.isEmpty());
    ASSERT_FALSE(locked.isEmpty());
    ASSERT_TRUE(makeLink(locked, link));
    ASSERT_EQ(::chmod(EncodeFileName(locked).constData(), 0), 0);

    startWithHistory({entryOf(good), entryOf(link), link});
    pickHistory(0);
    ASSERT_EQ(fileList().size(), 3);

    for (const QString& entry : {entryOf(link), link}) {
        const int result = RunAsUnprivileged([&] {
            Guard([&] { Form1->ComboBox1->UserSelect(int(history().indexOf(entry))); });
            int faults = 0;
            if (!fileList().isEmpty())
                faults |= 1;
            if (FMessages != QStringList{QStringLiteral("指定されたパスが見つかりません.")})
                faults |= 2;
            return faults;
        });
        EXPECT_EQ(result, 0) << entry.toStdString() << ": 1 list not empty, 2 not the one message";
    }
}

// Folders A (6 images), B (5) and C (2) in the history.
class SelectionAcrossFills : public FormTest {
protected:
    void SetUp() override
    {
        FormTest::SetUp();
        a = makeImageFolder(tempPath() + QStringLiteral("/a"), 6);
        b = makeImageFolder(tempPath() + QStringLiteral("/b"), 5);
        c = makeImageFolder(tempPath() + QStringLiteral("/c"), 2);
        ASSERT_FALSE(a.isEmpty() || b.isEmpty() || c.isEmpty());
        startWithHistory({entryOf(a), entryOf(b), entryOf(c)});
        pickHistory(0);
        ASSERT_EQ(fileList().size(), 6);
    }

    void expectShown(const QString& folder, int row, const QStringList& names, const char* when)
    {
        EXPECT_EQ(Form1->Label1->Text(), entryOf(folder) + names.value(row)) << when;
        EXPECT_EQ(Form1->ImageControl1->Bitmap()->Width(), 10 + names.value(row).section(u'.', 0, 0).toInt()) << when;
    }

    QString a, b, c;
};

TEST_F(SelectionAcrossFills, TheOldIndexShowsSelectedInTheNewListButLoadsOnlyAfterAnotherChoice)
{
    const QStringList namesA = fileList();
    clickFile(2);
    expectShown(a, 2, namesA, "A's third chosen");

    pickHistory(1); // B moves up and is listed twice
    const QStringList namesB = fileList();
    ASSERT_EQ(namesB.size(), 5);
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), 2);
    EXPECT_EQ(rowsShownSelected(), QList<int>{2});
    expectShown(a, 2, namesA, "B listed: A's image stays");
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), 1) << "a fill raises no change";

    clickFile(2);
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), 1) << "the entry is already the selected one";
    expectShown(a, 2, namesA, "B's third clicked");

    clickFile(1);
    expectShown(b, 1, namesB, "B's second clicked");
    clickFile(2);
    expectShown(b, 2, namesB, "B's third clicked after another");
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(SelectionAcrossFills, AnIndexPastTheEndShowsNothingSelectedAndAMoveThereLoadsNothing)
{
    const QStringList namesA = fileList();
    clickFile(5);
    expectShown(a, 5, namesA, "A's sixth chosen");

    pickHistory(2); // C, with two images
    const QStringList namesC = fileList();
    ASSERT_EQ(namesC.size(), 2);
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), 5);
    EXPECT_TRUE(rowsShownSelected().isEmpty());

    clickFile(7);
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), 2) << "the move raises OnChange";
    expectShown(a, 5, namesA, "a move past the end");
    EXPECT_TRUE(FMessages.isEmpty());

    clickFile(1);
    expectShown(c, 1, namesC, "C's second clicked");
}

TEST_F(FormTest, EachFillScrollsBackToTheTopWithoutBringingTheSelectionIntoView)
{
    const QString many = makeImageFolder(tempPath() + QStringLiteral("/many"), 80);
    const QString few = makeImageFolder(tempPath() + QStringLiteral("/few"), 1);
    ASSERT_FALSE(many.isEmpty() || few.isEmpty());
    startWithHistory({entryOf(many), entryOf(few)});
    pickHistory(0);
    clickFile(60);
    QScrollBar* bar = listView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(bar->maximum());

    pickHistory(1); // few to the top
    pickHistory(1); // many back to the top: listed anew
    processEvents();
    ASSERT_EQ(fileList().size(), 80);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), 60);
    EXPECT_EQ(rowsShownSelected(), QList<int>{60});
    EXPECT_FALSE(listView()->viewport()->rect().intersects(listView()->visualRect(listView()->model()->index(60, 0))));
}

// Sets variables for one test and gives them back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : FName(name)
    {
        if (const char* old = std::getenv(name))
            FOld = QByteArray(old);
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (FOld)
            ::setenv(FName, FOld->constData(), 1);
        else
            ::unsetenv(FName);
    }

private:
    const char* FName;
    std::optional<QByteArray> FOld;
};

enum class BadFolder { Missing, AFile, ADanglingLink, TooLong, EmptyAppData };

struct FailureCase {
    const char* name;
    BadFolder folder;
    QString message;
};

class ListingFailure : public FormTest, public ::testing::WithParamInterface<FailureCase> {};

// The failing folder is picked after a good one was listed and an image chosen: the list is
// emptied, the message shows once, and everything else stays as the pick left it.
TEST_P(ListingFailure, EmptiesTheListAndReportsOnceWithTheListingsText)
{
    const QString good = makeImageFolder(tempPath() + QStringLiteral("/good"), 3);
    ASSERT_FALSE(good.isEmpty());
    QString bad;
    switch (GetParam().folder) {
    case BadFolder::Missing:
        bad = entryOf(tempPath() + QStringLiteral("/gone"));
        break;
    case BadFolder::AFile:
        bad = tempPath() + QStringLiteral("/plain.png");
        ASSERT_TRUE(WriteFile(bad, imageFor(bad, 4)));
        break;
    case BadFolder::ADanglingLink:
        bad = tempPath() + QStringLiteral("/dangling");
        ASSERT_TRUE(makeLink(tempPath() + QStringLiteral("/nowhere"), bad));
        break;
    case BadFolder::TooLong:
        // Fewer UTF-16 units than the limit, more bytes: the host counts bytes.
        bad = entryOf(tempPath() + u'/' + QString(1400, QChar(0x3042)));
        break;
    case BadFolder::EmptyAppData:
        break;
    }
    const bool appData = GetParam().folder == BadFolder::EmptyAppData;
    std::optional<ScopedEnv> config, home;
    if (appData) {
        config.emplace("XDG_CONFIG_HOME", nullptr);
        home.emplace("HOME", nullptr);
    }
    startWithHistory(appData ? QStringList{entryOf(good)} : QStringList{entryOf(good), bad});
    const QStringList before = history();
    pickHistory(0);
    clickFile(1);
    const QString shown = Form1->Label1->Text();
    ASSERT_FALSE(shown.isEmpty());
    FListings.clear();

    // The middle entry goes through the nested change; the empty application-data entry, one of
    // the last two, is listed without one.
    const int pick = appData ? int(before.size()) - 1 : 1;
    pickHistory(pick);
    EXPECT_EQ(FMessages, QStringList{GetParam().message});
    EXPECT_TRUE(fileList().isEmpty());
    EXPECT_EQ(FListings, QStringList{bad}) << "the failing folder is listed once";
    if (appData) {
        EXPECT_EQ(history(), before);
        EXPECT_EQ(Form1->ComboBox1->ItemIndex(), pick);
    } else {
        EXPECT_EQ(history(), QStringList({bad, entryOf(good)}) + before.mid(2));
        EXPECT_EQ(Form1->ComboBox1->ItemIndex(), 0);
    }
    EXPECT_EQ(Form1->Label1->Text(), shown);
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), 1);

    // The window goes on: the good folder lists again.
    pickHistory(appData ? 0 : 1);
    EXPECT_EQ(fileList().size(), 3);
    EXPECT_EQ(FMessages.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ListingFailure,
    ::testing::Values(FailureCase{"missing", BadFolder::Missing, QStringLiteral("指定されたパスが見つかりません.")},
                      FailureCase{"file", BadFolder::AFile, QStringLiteral("指定されたパスが見つかりません.")},
                      FailureCase{"danglingLink", BadFolder::ADanglingLink, QStringLiteral("指定されたパスが見つかりません.")},
                      FailureCase{"tooLong", BadFolder::TooLong, QStringLiteral("指定されたパスが長すぎます.")},
                      FailureCase{"emptyAppData", BadFolder::EmptyAppData, QStringLiteral("パスに無効な文字が含まれています.")}),
    [](const auto& info) { return info.param.name; });

} // namespace
