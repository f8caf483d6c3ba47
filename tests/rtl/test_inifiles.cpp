/*
 * Tests TIniFile, a section and key store kept in a text file, by comparing the raw bytes on disk.
 * Table-driven read cases cover how lines, names, comments, line endings and missing files are
 * parsed. Table-driven write cases check that one write changes only its key and leaves every
 * other byte as it was. Further tests cover typed values, refused names and values, permissions
 * (checked in an unprivileged child), modes, owners, symbolic links, file names that are raw
 * bytes, and a process-wide write-failure hook. Each test gets a fresh QTemporaryDir from
 * IniFixture, writes its starting bytes with spit, drives TIniFile, then compares slurp with exact
 * bytes; writes reach the disk when the object is freed, so many tests scope it in a block first.
 */
#include "FileNames.h"
#include "IniFiles.h"
#include "NumberText.h"
#include "SysUtils.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Readable failure output (internal linkage: other test files may print these their own way).
[[maybe_unused]] static void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Prints each element quoted inside braces, so an empty list shows as "{ }".
[[maybe_unused]] static void PrintTo(const QStringList& l, std::ostream* os)
{
    *os << '{';
    for (const QString& s : l)
        *os << ' ' << '"' << s.toStdString() << '"';
    *os << " }";
}

namespace {

// Raw bytes in and out, so the tests see exactly what the store leaves on disk.
QByteArray slurp(const QString& path) { return ReadRawFile(path); }

// ASSERT_TRUE inside a void helper returns only from spit, not from the calling test, so the test
// goes on and fails on its later byte checks.
void spit(const QString& path, const QByteArray& data, mode_t mode = 0644)
{
    ASSERT_TRUE(WriteRawFile(path, data, mode)) << path.toStdString();
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool exists(const QString& path)
{
    struct stat st;
    return ::lstat(EncodeFileName(path).constData(), &st) == 0;
}

// Hidden and system entries are included so that leftover dot-file temporaries show up, and
// sorting by name makes the result comparable with fixed lists.
QStringList listing(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Runs fn in a child process, as uid/gid 65534 with no supplementary groups when we are root, so
// that permission checks apply even on a CI machine that runs everything as root. Returns the
// child's exit code, or -1 when it did not exit normally.
int runUnprivileged(const std::function<int()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // The drop happens only for root, and the order matters: setgroups and setgid must run
        // before setuid, because after setuid the process can no longer change its groups; 99
        // matches no WriteOutcome, so a failed drop shows as a mismatch.
        if (geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(99);
        }
        // _exit ends the child without running atexit handlers or flushing stdio buffers copied
        // from the parent, so nothing the parent buffered is written twice.
        _exit(fn());
    }
    int status = 0;
    // A child killed by a signal, or a failed wait, gives -1, which equals no WriteOutcome value.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// These values travel as the child's exit code, so they must stay within 0 to 255.
enum WriteOutcome { Refused = 0, Written = 1, OtherFailure = 2 };

// The TIniFile is freed at the end of the try block, so an exception from the write itself lands
// in a catch; only EIniFileException counts as Refused, and any other exception type is
// OtherFailure, so a wrong exception type fails the test.
int tryWrite(const QString& path, const char* section, const char* ident, const QString& value)
{
    try {
        TIniFile ini(path);
        ini.WriteString(QString::fromUtf8(section), QString::fromUtf8(ident), value);
        return Written;
    } catch (const EIniFileException&) {
        return Refused;
    } catch (...) {
        return OtherFailure;
    }
}

// Names table cases after their own name field.
struct ByName {
    // gtest accepts only letters, digits and underscores in a test-name suffix, so every table's
    // name field keeps to those.
    template <class T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const
    {
        return info.param.name;
    }
};

class IniFixture : public ::testing::Test {
protected:
    // An invalid temporary folder stops the test before any path() is used.
    void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
    QString path(const QString& name = QStringLiteral("settings.ini")) const { return FDir.filePath(name); }
    // Removed with its contents when the fixture is destroyed, so each test starts from an empty
    // folder.
    QTemporaryDir FDir;
};

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadCase {
    // Used as the gtest name suffix through ByName and as the printed value of the case.
    const char* name;
    const char* content; // nullptr: no file at all
    const char* section;
    const char* ident;
    const char* expected; // nullptr: the default comes back
};

// Prints only the name, so failure messages don't dump raw byte pointers.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class IniRead : public IniFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IniRead, FindsTheValue)
{
    const ReadCase& c = GetParam();
    // With no content, nothing is written, which is how MissingFile is produced.
    if (c.content)
        spit(path(), QByteArray(c.content));
    TIniFile ini(path());
    const QString def = QStringLiteral("<default>");
    const QString got = ini.ReadString(QString::fromUtf8(c.section), QString::fromUtf8(c.ident), def);
    // DecodeFileName is used instead of fromUtf8 so that a case holding bytes that are not UTF-8
    // (InvalidUtf8CarriedAsBytes) expects them in the form DecodeFileName gives; UTF-8 cases
    // decode as usual.
    EXPECT_EQ(got, c.expected ? DecodeFileName(QByteArray(c.expected)) : def);
}

// For example, NonAsciiNames finds key "k" under "K" but NonAsciiNamesMatchExactly misses with a
// lowercase section name, so only ASCII case is folded; RepeatedSectionMerges reads j=4 because
// [a] joins [A], and [B]'s j=0 is not looked at.
INSTANTIATE_TEST_SUITE_P(Ini, IniRead, ::testing::Values(
    ReadCase{"Plain", "[Form]\nX=1\n", "Form", "X", "1"},
    ReadCase{"NamesIgnoreAsciiCase", "[fORM]\nx=1\n", "Form", "X", "1"},
    ReadCase{"NonAsciiNamesMatchExactly", "[\xC3\x84]\nk=1\n", "\xC3\xA4", "k", nullptr},
    ReadCase{"NonAsciiNames", "[\xC3\x84]\nk=1\n", "\xC3\x84", "K", "1"},
    ReadCase{"SpacesAroundEverything", "  [ Form ]  \n   X   =   12   \n", "Form", "X", "12"},
    ReadCase{"TabsAroundEverything", "\t[Form]\t\n\tX\t=\t5\t\n", "Form", "X", "5"},
    ReadCase{"QueryNamesTrimmed", "[Form]\nX=1\n", " Form ", " X ", "1"},
    ReadCase{"InnerSpacesKept", "[Form]\nX = a  b \n", "Form", "X", "a  b"},
    ReadCase{"EmptyValueIsNotMissing", "[Form]\nX=\n", "Form", "X", ""},
    ReadCase{"EqualsInValue", "[Form]\nX=a=b\n", "Form", "X", "a=b"},
    ReadCase{"SemicolonInValue", "[Form]\nX=a;b\n", "Form", "X", "a;b"},
    ReadCase{"CommentSkipped", "[Form]\n;X=1\nX=2\n", "Form", "X", "2"},
    ReadCase{"IndentedComment", "[Form]\n   ;X=1\n", "Form", "X", nullptr},
    ReadCase{"CommentedSection", ";[Form]\nX=1\n", "Form", "X", nullptr},
    ReadCase{"ByteOrderMark", "\xEF\xBB\xBF[Form]\nX=3\n", "Form", "X", "3"},
    ReadCase{"Crlf", "[Form]\r\nX=4\r\nY=5\r\n", "Form", "Y", "5"},
    ReadCase{"MixedLineEnds", "[Form]\r\nX=4\nY=5\r\n", "Form", "X", "4"},
    ReadCase{"StrayCarriageReturn", "[Form]\nX=6\r", "Form", "X", "6"},
    ReadCase{"NoFinalLineEnd", "[Form]\nX=7", "Form", "X", "7"},
    ReadCase{"QuotesKept", "[Cbb1]\nS1=\"/home/a b\"\n", "Cbb1", "S1", "\"/home/a b\""},
    ReadCase{"QuotesProtectInnerSpaces", "[Cbb1]\nS1=  \" a \"  \n", "Cbb1", "S1", "\" a \""},
    ReadCase{"LoneQuote", "[Cbb1]\nS1=\"abc\n", "Cbb1", "S1", "\"abc"},
    ReadCase{"Utf8Value", "[Cbb1]\nS1=/\xE6\x97\xA5\xE6\x9C\xAC\n", "Cbb1", "S1", "/\xE6\x97\xA5\xE6\x9C\xAC"},
    ReadCase{"InvalidUtf8CarriedAsBytes", "[Cbb1]\nS1=/a\xFF\n", "Cbb1", "S1", "/a\xFF"},
    ReadCase{"MissingFile", nullptr, "Form", "X", nullptr},
    ReadCase{"EmptyFile", "", "Form", "X", nullptr},
    ReadCase{"MissingSection", "[Other]\nX=1\n", "Form", "X", nullptr},
    ReadCase{"MissingKey", "[Form]\nY=1\n", "Form", "X", nullptr},
    ReadCase{"KeyInAnotherSection", "[Form]\n[Pan1]\nX=1\n", "Form", "X", nullptr},
    ReadCase{"KeyAheadOfAnySection", "X=1\n[Form]\n", "Form", "X", nullptr},
    ReadCase{"DuplicateKeyFirstWins", "[Form]\nX=1\nx=2\n", "Form", "X", "1"},
    ReadCase{"RepeatedSectionMerges", "[A]\nk=1\n[B]\nj=0\n[a]\nk=3\nj=4\n", "A", "j", "4"},
    ReadCase{"RepeatedSectionFirstKeyWins", "[A]\nk=1\n[B]\nj=0\n[a]\nk=3\n", "A", "k", "1"},
    ReadCase{"MalformedLinesIgnored", "[Form]\ngarbage\n=novalue\n  \nX=1\n", "Form", "X", "1"},
    ReadCase{"UnclosedHeaderIsNoHeader", "[A]\n[B\nk=1\n", "A", "k", "1"},
    ReadCase{"TextAfterHeader", "[A] ; note\nk=1\n", "A", "k", "1"},
    ReadCase{"EmptyKeyNameIgnored", "[A]\n=1\n", "A", "", nullptr}), ByName());

TEST_F(IniFixture, IniReadStringCutsAt2047Characters)
{
    // 3000 characters are cut to 2047, while a value of exactly 2047 comes back whole.
    const QByteArray longValue(3000, 'a');
    const QByteArray exact(2047, 'b');
    spit(path(), "[A]\nlong=" + longValue + "\nexact=" + exact + "\n");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadString("A", "long", ""), QString(2047, u'a'));
    EXPECT_EQ(ini.ReadString("A", "exact", ""), QString(2047, u'b'));
    // The cut counts UTF-16 units, as the buffer of the platform's own store does.
    spit(path(), "[A]\nk=" + QByteArray(2046, 'c') + "\xC3\xA9\xC3\xA9\n");
    TIniFile again(path());
    // 2046 'c' plus two two-byte UTF-8 characters (one UTF-16 unit each) is 2048 units, so the cut
    // keeps one of them.
    EXPECT_EQ(again.ReadString("A", "k", ""), QString(2046, u'c') + QChar(0xE9));
}

TEST_F(IniFixture, IniReadTypedValues)
{
    // The float lines are built with the locale's separator so that the expectations hold whatever
    // DecimalSeparator returns.
    const QChar sep = DecimalSeparator();
    spit(path(), (QStringLiteral("[F]\nhex=0x10\nbad=12abc\nfrac=1.5\nempty=\nneg=-42\nw=97") + sep
                  + QStringLiteral("5999984741211\nwbad=1,000") + sep + QStringLiteral("5\nwnone=\nhuge=1e39\nover=1e309\n"))
                     .toUtf8());
    TIniFile ini(path());
    // A 0x prefix is read as hexadecimal: 0x10 gives 16.
    EXPECT_EQ(ini.ReadInteger("F", "hex", 0), 16);
    // Trailing letters make the whole value invalid, so the default comes back rather than 12.
    EXPECT_EQ(ini.ReadInteger("F", "bad", 0), 0);
    // A fractional value is not an integer, so the default 3 is returned rather than a rounded
    // value.
    EXPECT_EQ(ini.ReadInteger("F", "frac", 3), 3);
    EXPECT_EQ(ini.ReadInteger("F", "empty", 320), 320);
    EXPECT_EQ(ini.ReadInteger("F", "neg", 0), -42);
    EXPECT_EQ(ini.ReadInteger("F", "missing", 240), 240);
    // Float 97.6 widened to double is about 97.5999984741211, so narrowing the read value gives
    // exactly 97.6f.
    EXPECT_EQ(DoubleToSingle(ini.ReadFloat("F", "w", 150)), 97.6f);
    // A comma ahead of the separator makes the text invalid, giving the default.
    EXPECT_EQ(ini.ReadFloat("F", "wbad", 150), 150);
    EXPECT_EQ(ini.ReadFloat("F", "wnone", 150), 150);
    EXPECT_EQ(ini.ReadFloat("F", "missing", 150), 150);
    // 1e39 is past float range but fits a double, so it is returned unchanged.
    EXPECT_EQ(ini.ReadFloat("F", "huge", 150), 1e39); // a double still; single precision is the caller's
    // 1e309 is past double range, and this throws EOverflow instead of returning the default.
    EXPECT_THROW(ini.ReadFloat("F", "over", 150), EOverflow);
}

TEST_F(IniFixture, IniReadSectionListsKeysInFileOrder)
{
    // k0 lies ahead of any section, ;c is a comment, the second k1 repeats a key, junk has no '=',
    // and [a] merges with [A]; so "a" lists k1, K2, k3 in the spelling and order of their first
    // lines.
    spit(path(), "k0=orphan\n[A]\nk1=1\n;c=0\nK2=2\nk1=3\njunk\n[B]\nz=1\n[a]\nk3=4\n");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadSection("a"), (QStringList{"k1", "K2", "k3"}));
    EXPECT_EQ(ini.ReadSection("B"), QStringList{"z"});
    EXPECT_TRUE(ini.ReadSection("none").isEmpty());
    // A missing file gives an empty list, not an exception.
    TIniFile missing(path("none.ini"));
    EXPECT_TRUE(missing.ReadSection("A").isEmpty());
}

TEST_F(IniFixture, IniReadingNeverCreatesTheFile)
{
    const QString file = path();
    const QString inMissingFolder = path("sub/settings.ini");
    // The path in a folder that doesn't exist checks that reads and an UpdateFile with no writes
    // don't create folders either.
    for (const QString& p : {file, inMissingFolder}) {
        TIniFile ini(p);
        EXPECT_EQ(ini.ReadString("Form", "X", "d"), QStringLiteral("d"));
        EXPECT_EQ(ini.ReadInteger("Form", "X", 320), 320);
        EXPECT_EQ(ini.ReadFloat("Pan1", "W", 150), 150);
        ini.UpdateFile();
    }
    EXPECT_TRUE(listing(FDir.path()).isEmpty());
}

// A read in the same object sees its own pending write before anything reaches the disk.
TEST_F(IniFixture, IniReadAfterWriteSeesTheNewValue)
{
    spit(path(), "[A]\nk=old\n");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadString("A", "k", ""), QStringLiteral("old"));
    ini.WriteString("A", "k", "new");
    EXPECT_EQ(ini.ReadString("A", "k", ""), QStringLiteral("new"));
}

// A key set again in one object, in any spelling, takes the last value in the place and spelling
// of its first write, whether or not reads came between the writes.
TEST_F(IniFixture, IniWriteAgainKeepsTheFirstPlace)
{
    // Each pass runs the same writes with and without reads between them, and both must leave the
    // same result.
    for (const bool readsBetween : {false, true}) {
        SCOPED_TRACE(readsBetween ? "reads between" : "writes only");
        spit(path(), "[A]\nk=0\n");
        {
            TIniFile ini(path());
            // Checks happen only in the reads pass; the writes-only pass skips them entirely.
            const auto read = [&](const char* section, const char* key, const char* expected) {
                if (readsBetween)
                    EXPECT_EQ(ini.ReadString(section, key, "<none>"), QString::fromUtf8(expected));
            };
            ini.WriteString("A", "x", "1");
            ini.WriteString("B", "y", "1");
            read("a", "X", "1");
            ini.WriteString("a", "X", "2");
            read("A", "x", "2");
            ini.WriteString("A", "z", "3");
            ini.WriteString("A", "K", "4");
            ini.WriteString("b", "Y", "5");
            read("B", "y", "5");
            ini.WriteString("A", "x", "6");
            // K wrote to the existing k, and the x written again as "X" keeps its first spelling,
            // so the list is k, x, z.
            EXPECT_EQ(ini.ReadSection("a"), (QStringList{"k", "x", "z"}));
            EXPECT_EQ(ini.ReadString("A", "X", ""), QStringLiteral("6"));
        }
        // k keeps its line in the file with the last value 4, x ends at 6, and [B] is appended
        // after [A] holding y=5 under its first spelling.
        EXPECT_EQ(slurp(path()), QByteArray("[A]\nk=4\nx=6\nz=3\n[B]\ny=5\n"));
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteCase {
    const char* name;
    const char* before; // nullptr: no file
    const char* section;
    const char* ident;
    const char* value;
    // The exact bytes expected on disk after the single write.
    const char* after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class IniWrite : public IniFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(IniWrite, ChangesOnlyThatKey)
{
    const WriteCase& c = GetParam();
    if (c.before)
        spit(path(), QByteArray(c.before));
    // Decoded with DecodeFileName so that NonUtf8NameBytesKept can pass bytes that are not UTF-8
    // through the value.
    const QString value = DecodeFileName(QByteArray(c.value));
    {
        TIniFile ini(path());
        ini.WriteString(QString::fromUtf8(c.section), QString::fromUtf8(c.ident), value);
    }
    EXPECT_EQ(slurp(path()), QByteArray(c.after));
    TIniFile reread(path());
    // Reading back through a new object checks that the written bytes parse to the same value.
    EXPECT_EQ(reread.ReadString(QString::fromUtf8(c.section), QString::fromUtf8(c.ident), "<none>"), value);
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(listing(FDir.path()), QStringList{"settings.ini"});
}

// For example, a new key goes after the section's last non-blank line (a comment counts) and
// before its blank lines, copies the line ending of the line above it, and goes into the first
// part of a split section; an unclosed "[Pan1" is no header, so a new one is appended.
INSTANTIATE_TEST_SUITE_P(Ini, IniWrite, ::testing::Values(
    WriteCase{"ReplaceInPlace", "[Form]\nX=1\nY=2\n", "Form", "X", "5", "[Form]\nX=5\nY=2\n"},
    WriteCase{"ReplaceKeepsSpellingAndSpacing", "[form]\n  x = 1  \nY=2\n", "Form", "X", "-5",
              "[form]\n  x = -5  \nY=2\n"},
    WriteCase{"ReplaceInCrlfFile", "[Form]\r\nX=1\r\nY=2\r\n", "Form", "X", "5", "[Form]\r\nX=5\r\nY=2\r\n"},
    WriteCase{"ReplaceEmptyValue", "[Form]\nX=\nY=2\n", "Form", "X", "5", "[Form]\nX=5\nY=2\n"},
    WriteCase{"ReplaceWithEmptyValue", "[Form]\nX=1\n", "Form", "X", "", "[Form]\nX=\n"},
    WriteCase{"ReplaceLastLineWithoutLineEnd", "[Form]\nX=1", "Form", "X", "22", "[Form]\nX=22"},
    WriteCase{"ReplaceFirstOfDuplicates", "[A]\nk=1\nk=2\n", "A", "K", "9", "[A]\nk=9\nk=2\n"},
    WriteCase{"ReplaceInLaterPartOfSection", "[A]\na=1\n[B]\nk=0\n[A]\nk=1\n", "A", "k", "9",
              "[A]\na=1\n[B]\nk=0\n[A]\nk=9\n"},
    WriteCase{"AddKeyAtEndOfSection", "[Form]\nX=1\n[Pan1]\nW=150\n", "Form", "Y", "2",
              "[Form]\nX=1\nY=2\n[Pan1]\nW=150\n"},
    WriteCase{"AddKeyBeforeTrailingBlankLines", "[Form]\nX=1\n\n \n[Pan1]\nW=150\n", "Form", "Y", "2",
              "[Form]\nX=1\nY=2\n\n \n[Pan1]\nW=150\n"},
    WriteCase{"AddKeyAfterTrailingComment", "[Form]\nX=1\n; end\n\n[B]\n", "Form", "Y", "2",
              "[Form]\nX=1\n; end\nY=2\n\n[B]\n"},
    WriteCase{"AddKeyToFirstPartOfSection", "[A]\na=1\n[B]\n[A]\nb=2\n", "A", "c", "3",
              "[A]\na=1\nc=3\n[B]\n[A]\nb=2\n"},
    WriteCase{"AddKeyToHeaderWithoutLineEnd", "[Form]", "Form", "X", "1", "[Form]\nX=1\n"},
    WriteCase{"AddKeyAfterLastLineWithoutLineEnd", "[Form]\nX=1", "Form", "Y", "2", "[Form]\nX=1\nY=2\n"},
    WriteCase{"NewKeyEndsLikeItsNeighbour", "[A]\nk=1\n[B]\r\nj=1\r\n", "B", "i", "2",
              "[A]\nk=1\n[B]\r\nj=1\r\ni=2\r\n"},
    WriteCase{"AddKeyInCrlfFile", "[Form]\r\nX=1\r\n\r\n[B]\r\n", "Form", "Y", "2",
              "[Form]\r\nX=1\r\nY=2\r\n\r\n[B]\r\n"},
    WriteCase{"AddKeyToSectionNamedWithSpaces", "[ Form ]\nX=1\n", "form", "Y", "2", "[ Form ]\nX=1\nY=2\n"},
    WriteCase{"AddSectionAtEnd", "[Form]\nX=1\n", "Pan1", "W", "150", "[Form]\nX=1\n[Pan1]\nW=150\n"},
    WriteCase{"AddSectionAfterLastLineWithoutLineEnd", "[Form]\nX=1", "Pan1", "W", "150",
              "[Form]\nX=1\n[Pan1]\nW=150\n"},
    WriteCase{"AddSectionToCrlfFile", "[Form]\r\nX=1\r\n", "Pan1", "W", "150", "[Form]\r\nX=1\r\n[Pan1]\r\nW=150\r\n"},
    WriteCase{"AddSectionWhenOnlyAnUnclosedHeader", "[Pan1\n", "Pan1", "W", "1", "[Pan1\n[Pan1]\nW=1\n"},
    WriteCase{"OrphanKeyIsNotInTheSection", "W=0\n[Pan1]\n", "Pan1", "W", "1", "W=0\n[Pan1]\nW=1\n"},
    WriteCase{"CreateFile", nullptr, "Form", "X", "1", "[Form]\nX=1\n"},
    WriteCase{"EmptyFile", "", "Form", "X", "1", "[Form]\nX=1\n"},
    WriteCase{"ByteOrderMarkKept", "\xEF\xBB\xBF[Form]\nX=1\n", "Form", "X", "2", "\xEF\xBB\xBF[Form]\nX=2\n"},
    WriteCase{"ByteOrderMarkOnly", "\xEF\xBB\xBF", "A", "k", "v", "\xEF\xBB\xBF[A]\nk=v\n"},
    WriteCase{"QuotedValueWrittenAsGiven", "[Cbb1]\nN=1\n", "Cbb1", "S1", "\"/home/a b\"",
              "[Cbb1]\nN=1\nS1=\"/home/a b\"\n"},
    WriteCase{"EmptyQuotedValue", nullptr, "Cbb1", "S1", "\"\"", "[Cbb1]\nS1=\"\"\n"},
    WriteCase{"NonUtf8NameBytesKept", nullptr, "Cbb1", "S1", "\"/a\xFF\xFE\"", "[Cbb1]\nS1=\"/a\xFF\xFE\"\n"},
    WriteCase{"OddLinesAndCommentsKept",
              "; top comment\r\ngarbage line\n[Form]\n  ; inner\nX=1\nno equals here\n\n\n[Other]\nq = \"x\" \n"
              "\xFF\xFE bytes\n[Form\n",
              "Form", "Y", "2",
              "; top comment\r\ngarbage line\n[Form]\n  ; inner\nX=1\nno equals here\nY=2\n\n\n[Other]\nq = \"x\" \n"
              "\xFF\xFE bytes\n[Form\n"}), ByName());

TEST_F(IniFixture, IniWriteNumbersGoThroughTheirTextForms)
{
    {
        TIniFile ini(path());
        // Integers are written in their plain decimal form, "-12".
        ini.WriteInteger("Form", "X", -12);
        // Writes the widened float, which spells out all its digits with the locale separator.
        ini.WriteFloat("Pan1", "W", double(97.6f));
        ini.WriteFloat("Pan1", "V", 150);
    }
    const QString sep = DecimalSeparator();
    // 150 has no fractional part, so it is written with no separator.
    EXPECT_EQ(slurp(path()), ("[Form]\nX=-12\n[Pan1]\nW=97" + sep + "5999984741211\nV=150\n").toUtf8());
    TIniFile ini(path());
    EXPECT_EQ(DoubleToSingle(ini.ReadFloat("Pan1", "W", 150)), 97.6f);
}

// Names that would break the line structure are refused, nothing is recorded, and the file stays
// as it was.
TEST_F(IniFixture, IniWriteRefusesNamesTheFormatCannotHold)
{
    // The file a refused write must leave byte for byte.
    const QByteArray before = "; keep\n[Cbb1]\nN=1\nS1=\"/a\"\n";
    // Each name breaks the format: a ']' or line break in the section, an empty section, '=' or a
    // line break in the key, a key that trims to empty, a leading ';' or '[', and a NUL.
    const struct {
        QString section, ident;
    } cases[] = {
        {"Cb]b1", "S1"}, {"Cbb1\n", "S1"}, {"", "S1"},     {"Cbb1", "S=1"}, {"Cbb1", "S\n1"},
        {"Cbb1", " "},   {"Cbb1", ";S1"},   {"Cbb1", "[S1"}, {"Cbb1", QString("S") + QChar(0)},
    };
    // The pass without a file checks that a refusal creates nothing; the pass with one checks that
    // it changes nothing.
    for (const bool fileExists : {false, true}) {
        if (fileExists)
            spit(path(), before);
        for (const auto& c : cases) {
            {
                TIniFile ini(path());
                try {
                    ini.WriteString(c.section, c.ident, "x");
                    ADD_FAILURE() << "accepted " << c.section.toStdString() << "/" << c.ident.toStdString();
                } catch (const EIniFileException& e) {
                    // The message names the file, so the caller can tell which store refused.
                    EXPECT_TRUE(e.Message().contains(path())) << e.Message().toStdString();
                }
            }
            if (fileExists) {
                EXPECT_EQ(slurp(path()), before);
            }
            EXPECT_EQ(listing(FDir.path()), fileExists ? QStringList{"settings.ini"} : QStringList{});
        }
    }
}

// A value holding a line break or NUL cannot be held by a line: the key is emptied (so a reader
// that skips empty values skips it), nothing is injected, and the other writes of the save stay
// in their places.
TEST_F(IniFixture, IniWriteEmptiesAValueTheFormatCannotHold)
{
    // Line breaks of each kind and a NUL, including one that would add a forged [Form] header.
    const QString values[] = {"\"/home/evil\n[Form]\nX=99999\"", "\"/a\rb\"", "\"/a\r\n\"",
                              QString("\"/a") + QChar(0) + "b\"", "\n"};
    for (const QString& value : values) {
        spit(path(), "; keep\n[Cbb1]\nN=1\nS1=\"/old\"\nS2=\"/old2\"\n");
        {
            TIniFile ini(path());
            // Written before the bad value, to show that earlier writes of the same save still
            // land.
            ini.WriteInteger("Cbb1", "N", 3);
            ini.WriteString("Cbb1", "S1", value);
            // The read gives an empty string, not the default, so the key still exists with an
            // empty value.
            EXPECT_EQ(ini.ReadString("Cbb1", "S1", "<none>"), QString());
            ini.WriteString("Cbb1", "S2", "\"/c\"");
            ini.WriteString("Cbb1", "S3", "\"/d\"");
        }
        // N=3 and the later S2 and S3 are all written, and only S1 is emptied.
        EXPECT_EQ(slurp(path()), QByteArray("; keep\n[Cbb1]\nN=3\nS1=\nS2=\"/c\"\nS3=\"/d\"\n"));
    }
}

// Text is narrowed several characters at a time, the last block overlapping the one before: a line
// break, NUL or non-ASCII character is caught at every place in a value of any length.
TEST_F(IniFixture, IniWriteSeesEveryCharacterOfALongValue)
{
    const struct {
        QChar odd;
        bool kept;
    } cases[] = {{u'\n', false}, {u'\r', false}, {QChar(0), false}, {QChar(0xE9), true}, {QChar(0x4E2D), true}};
    for (const auto& c : cases) {
        // Every position of each length is tried, so a check that skipped any place in some length
        // would show up here.
        for (const int length : {1, 7, 8, 13, 16, 21}) {
            for (int at = 0; at < length; ++at) {
                QString value(length, u'v');
                value[at] = c.odd;
                spit(path(), "[A]\nk=old\n");
                {
                    TIniFile ini(path());
                    ini.WriteString("A", "k", value);
                    // A second key written after the odd one shows that nothing was injected into
                    // the lines that follow.
                    ini.WriteString("A", "next", "1");
                }
                TIniFile again(path());
                EXPECT_EQ(again.ReadString("A", "k", "<none>"), c.kept ? value : QString())
                    << int(c.odd.unicode()) << " at " << at << " of " << length;
                EXPECT_EQ(again.ReadString("A", "next", ""), "1");
            }
        }
    }
}

// Permission failures, checked as an ordinary user even when the tests run as root.
struct PermissionCase {
    const char* name;
    mode_t folderMode;
    // The mode passed to spit; zero means the test writes no file.
    mode_t fileMode; // 0: no file
    // Whether the unprivileged write is expected to succeed.
    bool writes;
};

void PrintTo(const PermissionCase& c, std::ostream* os) { *os << c.name; }

class IniWritePermissions : public IniFixture, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(IniWritePermissions, FailsCleanlyWhenNotAllowed)
{
    const PermissionCase& c = GetParam();
    // The temporary folder is opened to 0755 so that the uid 65534 child can reach folder f inside
    // it.
    ASSERT_EQ(::chmod(EncodeFileName(FDir.path()).constData(), 0755), 0);
    const QString folder = path("f");
    ASSERT_EQ(::mkdir(EncodeFileName(folder).constData(), 0755), 0);
    const QString file = folder + "/settings.ini";
    const QByteArray before = "[Form]\r\nX=1\r\n";
    if (c.fileMode)
        spit(file, before, c.fileMode);
    // The folder mode is set only after the file is written, since modes like 0555 and 0000 would
    // stop spit.
    ASSERT_EQ(::chmod(EncodeFileName(folder).constData(), c.folderMode), 0);

    const int rc = runUnprivileged([&] { return tryWrite(file, "Form", "X", "2"); });
    ::chmod(EncodeFileName(folder).constData(), 0755);

    EXPECT_EQ(rc, c.writes ? Written : Refused);
    if (c.writes) {
        // An existing file keeps its CRLF endings, while a new one gets plain "\n".
        EXPECT_EQ(slurp(file), QByteArray(c.fileMode ? "[Form]\r\nX=2\r\n" : "[Form]\nX=2\n"));
    } else if (c.fileMode) {
        EXPECT_EQ(slurp(file), before);
    } else {
        EXPECT_FALSE(exists(file));
    }
    // A file appears only if one existed before or the write succeeded, and no other entry is ever
    // left.
    EXPECT_EQ(listing(folder), c.fileMode || c.writes ? QStringList{"settings.ini"} : QStringList{});
}

// FolderWritableButNotReadable shows that a save succeeds without read permission on the folder,
// and FolderNotEvenSearchable shows that it fails without search permission.
INSTANTIATE_TEST_SUITE_P(Ini, IniWritePermissions, ::testing::Values(
    PermissionCase{"ReadOnlyFileInWritableFolder", 0777, 0444, false},
    PermissionCase{"WritableFileInReadOnlyFolder", 0555, 0666, false},
    PermissionCase{"NewFileInReadOnlyFolder", 0555, 0, false},
    PermissionCase{"FolderNotEvenSearchable", 0000, 0666, false},
    // The control: the same child writes where it is allowed to.
    PermissionCase{"WritableFileInWritableFolder", 0777, 0666, true},
    PermissionCase{"FolderWritableButNotReadable", 0333, 0666, true},
    PermissionCase{"NewFileInWritableFolder", 0777, 0, true}),
    ByName());

TEST_F(IniFixture, IniWriteFailsOnAPathItCannotUse)
{
    spit(path("file"), "x");
    ASSERT_EQ(::mkdir(EncodeFileName(path("dir.ini")).constData(), 0755), 0);
    // Three unusable paths: a folder that doesn't exist, a regular file used as a folder, and a
    // folder in place of the file.
    for (const QString& p : {path("missing/settings.ini"), path("file/settings.ini"), path("dir.ini")}) {
        TIniFile ini(p);
        try {
            ini.WriteString("Form", "X", "1");
            ADD_FAILURE() << "wrote " << p.toStdString();
        } catch (const EIniFileException& e) {
            EXPECT_TRUE(e.Message().contains(p)) << e.Message().toStdString();
        }
    }
    // Nothing is created beside the two entries the test made.
    EXPECT_EQ(listing(FDir.path()), (QStringList{"dir.ini", "file"}));
    // The folder named like the file stays empty, so no temporary is left inside it.
    EXPECT_TRUE(listing(path("dir.ini")).isEmpty());
}

TEST_F(IniFixture, IniWriteKeepsPermissionBits)
{
    // Includes 0604 and 0755, so bits for others and execute bits must also survive.
    for (const mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604), mode_t(0755), mode_t(0666)}) {
        spit(path(), "[A]\nk=1\n", mode);
        TIniFile(path()).WriteString("A", "k", "2");
        struct stat st;
        ASSERT_EQ(::stat(EncodeFileName(path()).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // A new file gets the usual mode less the umask.
    const mode_t old = ::umask(027);
    TIniFile(path("new.ini")).WriteString("A", "k", "1");
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(EncodeFileName(path("new.ini")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
}

TEST_F(IniFixture, IniWriteKeepsTheOwnerWhenRootWrites)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can write a file that another user owns and keep its owner";
    spit(path(), "[A]\nk=1\n", 0600);
    // The file is handed to uid and gid 65534 before root writes it.
    ASSERT_EQ(::chown(EncodeFileName(path()).constData(), 65534, 65534), 0);
    TIniFile(path()).WriteString("A", "k", "2");
    struct stat st;
    ASSERT_EQ(::stat(EncodeFileName(path()).constData(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_t(65534));
    EXPECT_EQ(st.st_gid, gid_t(65534));
    EXPECT_EQ(slurp(path()), QByteArray("[A]\nk=2\n"));
}

TEST_F(IniFixture, IniWriteThroughSymbolicLinks)
{
    ASSERT_EQ(::mkdir(EncodeFileName(path("real")).constData(), 0755), 0);
    const QString target = path("real/settings.ini");
    spit(target, "[A]\nk=1\n", 0640);
    // A relative link, and a link to that link.
    ASSERT_EQ(::symlink("real/settings.ini", EncodeFileName(path("link.ini")).constData()), 0);
    ASSERT_EQ(::symlink(EncodeFileName(path("link.ini")).constData(), EncodeFileName(path("link2.ini")).constData()), 0);

    // Written through two links; the checks that follow show the links stay links and only the
    // target changes.
    TIniFile(path("link2.ini")).WriteString("A", "k", "2");
    EXPECT_EQ(slurp(target), QByteArray("[A]\nk=2\n"));
    char buf[256] = {};
    ASSERT_GT(::readlink(EncodeFileName(path("link.ini")).constData(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "real/settings.ini");
    struct stat st;
    ASSERT_EQ(::lstat(EncodeFileName(path("link2.ini")).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(EncodeFileName(target).constData(), &st), 0);
    // The target keeps 0640 after the write.
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
    // No temporary is left beside the target.
    EXPECT_EQ(listing(path("real")), QStringList{"settings.ini"});

    // A dangling link: the file is created where it points.
    ASSERT_EQ(::symlink("real/later.ini", EncodeFileName(path("dangling.ini")).constData()), 0);
    // The dangling link stays a link, and the file it names is created.
    TIniFile(path("dangling.ini")).WriteString("A", "k", "1");
    EXPECT_EQ(slurp(path("real/later.ini")), QByteArray("[A]\nk=1\n"));
    ASSERT_EQ(::lstat(EncodeFileName(path("dangling.ini")).constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // A loop of links cannot be written through.
    ASSERT_EQ(::symlink("loop2.ini", EncodeFileName(path("loop1.ini")).constData()), 0);
    ASSERT_EQ(::symlink("loop1.ini", EncodeFileName(path("loop2.ini")).constData()), 0);
    // A loop can never resolve, so the write throws EIniFileException.
    EXPECT_THROW(TIniFile(path("loop1.ini")).WriteString("A", "k", "1"), EIniFileException);
}

TEST_F(IniFixture, IniFileNamesAreBytes)
{
    // A folder and a file whose names are not valid UTF-8.
    const QString folder = DecodeFileName(EncodeFileName(FDir.path()) + "/d\xE9j\xE0");
    ASSERT_EQ(::mkdir(EncodeFileName(folder).constData(), 0755), 0);
    const QString file = folder + DecodeFileName(QByteArray("/s\xFF.ini"));
    TIniFile(file).WriteString("A", "k", "1");
    EXPECT_EQ(slurp(file), QByteArray("[A]\nk=1\n"));
    EXPECT_EQ(TIniFile(file).ReadString("A", "k", ""), QStringLiteral("1"));
    // QTemporaryDir cannot remove names that are not UTF-8.
    ::unlink(EncodeFileName(file).constData());
    ::rmdir(EncodeFileName(folder).constData());
}

// The seam that other tests use to cut a save short at a chosen key: the refused write and those
// after it keep what the file held, the ones before are written at the free.
TEST_F(IniFixture, IniWriteFailureHookStopsTheWriteBeforeTheFile)
{
    // Clears the hook even when an assertion returns early, so later tests don't inherit it.
    struct HookGuard {
        ~HookGuard() { TIniFile::SetWriteFailureHook({}); }
    } guard;
    const QByteArray before = "[Cbb1]\nN=5\nS1=\"a\"\nS2=\"b\"\nS3=\"c\"\nS4=\"d\"\n";
    spit(path(), before);
    QStringList asked;
    // The hook records each write it is asked about and returns true only for Cbb1/S3, which makes
    // that write fail.
    TIniFile::SetWriteFailureHook([&](const QString& section, const QString& ident) {
        asked << section + "/" + ident;
        return section == "Cbb1" && ident == "S3";
    });
    {
        TIniFile ini(path());
        ini.WriteInteger("Cbb1", "N", 2);
        ini.WriteString("Cbb1", "S1", "\"x\"");
        ini.WriteString("Cbb1", "S2", "\"y\"");
        EXPECT_THROW(ini.WriteString("Cbb1", "S3", "\"z\""), EIniFileException);
        // The refused write is not recorded, so the file's value "c" still reads back.
        EXPECT_EQ(ini.ReadString("Cbb1", "S3", ""), QStringLiteral("\"c\""));
        EXPECT_EQ(slurp(path()), before) << "nothing reaches the file before the free";
    }
    // The hook is asked once per write, in order, including the refused one.
    EXPECT_EQ(asked, (QStringList{"Cbb1/N", "Cbb1/S1", "Cbb1/S2", "Cbb1/S3"}));
    // The writes before S3 reach the file at the free, while S3 and S4 keep their old values.
    EXPECT_EQ(slurp(path()), QByteArray("[Cbb1]\nN=2\nS1=\"x\"\nS2=\"y\"\nS3=\"c\"\nS4=\"d\"\n"));

    TIniFile::SetWriteFailureHook({});
    // With the hook cleared, the same write goes through.
    TIniFile(path()).WriteString("Cbb1", "S3", "\"z\"");
    EXPECT_EQ(TIniFile(path()).ReadString("Cbb1", "S3", ""), QStringLiteral("\"z\""));
}

} // namespace
