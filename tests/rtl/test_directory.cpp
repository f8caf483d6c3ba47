/*
 * Tests TDirectory::CheckPathSyntax under the Windows and POSIX path styles, then
 * TDirectory::GetFiles against real folders built on the host. outcomeOf reduces any call to the
 * class name and message of the Exception it throws, so each table row holds its expected Outcome
 * and is compared with one EXPECT_EQ; PrintTo makes failures readable. GetFilesTest creates files,
 * folders and symbolic links through raw POSIX calls on byte names from EncodeFileName, so names
 * that are not valid UTF-8 can exist, and namesOf turns listed paths back into sorted bare names.
 * The permission cases run inside RunAsUnprivileged, since mode bits do not hold back a privileged
 * user.
 */
#include "Directory.h"
#include "FileNames.h"
#include "SysUtils.h"
#include "Support.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds the QString from the literal's UTF-16 units and their count, so the non-ASCII expected
// messages and the control characters in the cases keep every unit.
QString operator""_q(const char16_t* s, size_t n) { return QString::fromUtf16(s, qsizetype(n)); }

// Messages the checks are expected to carry, compared unit for unit with Exception::Message()
// through Outcome.
const QString kTooLong = u"指定されたパスが長すぎます"_q;
const QString kNotSupported = u"パスの形式がサポートされていません"_q;
const QString kInvalidChars = u"パスに無効な文字が含まれています"_q;
const QString kNotFound = u"指定されたパスが見つかりません"_q;

// What a call raised: its class name and message, or empty when it raised nothing.
struct Outcome {
    std::string className;
    QString message;
    // The defaulted comparison needs both the class name and the message to match; kPasses, with
    // both empty, is what a call that throws nothing yields.
    bool operator==(const Outcome&) const = default;
};

// Found by GoogleTest by name lookup and used to print an Outcome in a failed EXPECT_EQ; an empty
// class name prints as "(nothing)".
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << (o.className.empty() ? "(nothing)" : o.className) << " " << o.message.toStdString();
}

// Only Exception and what derives from it is caught; any other throw leaves the test and fails it,
// and a call that returns normally gives the empty Outcome.
template <typename F>
Outcome outcomeOf(F&& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return {e.ClassName(), e.Message()};
    }
    return {};
}

const Outcome kPasses{};
const Outcome kPathTooLong{"EPathTooLongException", kTooLong};
const Outcome kFormatNotSupported{"ENotSupportedException", kNotSupported};
const Outcome kInvalidCharacters{"EArgumentException", kInvalidChars};
const Outcome kDirectoryNotFound{"EDirectoryNotFoundException", kNotFound};

// One row of a syntax table; the label is streamed into the failure message, so a failing row
// names itself.
struct SyntaxCase {
    const char* label;
    QString path;
    Outcome expected;
};

// ---------------------------------------------------------------------------------------------
// The path checks in the Windows style.

TEST(CheckPathSyntaxWindows, RunsTheChecksInOrder)
{
    const QString drive = u"C:\\"_q;
    const QString extended = u"\\\\?\\"_q;
    // Length arithmetic: the drive prefix is 3 units, so 3 + 256 = 259 passes and 3 + 257 = 260 is
    // too long; the extended prefix lifts that limit even at 4 + 3 + 400 units. The last three
    // rows fix the order of the checks by giving paths that break two rules at once.
    const SyntaxCase cases[] = {
        {"259 units", drive + QString(256, u'a'), kPasses},
        {"260 units", drive + QString(257, u'a'), kPathTooLong},
        {"long behind \\\\?\\", extended + drive + QString(400, u'a'), kPasses},
        {"long behind \\\\?\\UNC\\", extended + u"UNC\\server\\share\\"_q + QString(400, u'a'), kPasses},
        {"second colon", u"C:\\a:b"_q, kFormatNotSupported},
        {"colon without drive", u"\\a:b"_q, kFormatNotSupported},
        {"digit is no drive", u"1:\\x"_q, kFormatNotSupported},
        {"drive alone", u"C:"_q, kPasses},
        {"lower-case drive", u"c:\\x"_q, kPasses},
        {"drive behind \\\\?\\", u"\\\\?\\C:\\x"_q, kPasses},
        {"colon behind \\\\?\\ drive", u"\\\\?\\C:\\x:y"_q, kFormatNotSupported},
        {"UNC", u"\\\\?\\UNC\\server\\share"_q, kPasses},
        {"drive behind \\\\?\\UNC\\", u"\\\\?\\UNC\\C:\\x"_q, kPasses},
        {"colon in UNC", u"\\\\?\\UNC\\server\\a:b"_q, kFormatNotSupported},
        {"plain UNC", u"\\\\server\\share\\x"_q, kPasses},
        {"empty", u""_q, kInvalidCharacters},
        {"spaces", u"   "_q, kInvalidCharacters},
        {"controls and spaces", u"\t \n\x01"_q, kInvalidCharacters},
        {"tab inside", u"C:\\a\tb"_q, kInvalidCharacters},
        {"U+001F inside", u"C:\\a\x1f"_q, kInvalidCharacters},
        {"double quote", u"C:\\a\"b"_q, kInvalidCharacters},
        {"less than", u"C:\\a<b"_q, kInvalidCharacters},
        {"greater than", u"C:\\a>b"_q, kInvalidCharacters},
        {"bar", u"C:\\a|b"_q, kInvalidCharacters},
        {"bar behind \\\\?\\", u"\\\\?\\C:\\a|b"_q, kInvalidCharacters},
        {"wildcards are no check's business", u"C:\\a*?b"_q, kPasses},
        {"space and DEL are allowed", u"C:\\a b\x7f"_q, kPasses},
        // Order: length before colon before blank before characters.
        {"too long and a colon", drive + QString(300, u':'), kPathTooLong},
        {"too long and blank", QString(300, u' '), kPathTooLong},
        {"colon and bar", u"C:\\a:b|c"_q, kFormatNotSupported},
    };
    for (const SyntaxCase& c : cases) {
        EXPECT_EQ(outcomeOf([&] { TDirectory::CheckPathSyntax(c.path, TPathStyle::Windows); }), c.expected)
            << c.label;
    }
}

// ---------------------------------------------------------------------------------------------
// The path checks in the POSIX style: length in bytes, ":" ordinary, only NUL invalid.

TEST(CheckPathSyntaxPosix, CountsBytesAndRefusesOnlyNul)
{
    // U+DC80 is how a decoded name carries the raw byte 0x80, so a run of these counts one byte
    // per unit rather than as a multi-byte character.
    const QChar carriedByte(char16_t(0xDC80));
    // Byte arithmetic: "/" plus PATH_MAX - 2 units is PATH_MAX - 1 bytes and passes, one more unit
    // reaches PATH_MAX and fails, so a path must stay below PATH_MAX bytes.
    const SyntaxCase cases[] = {
        {"PATH_MAX - 1 bytes", u"/"_q + QString(PATH_MAX - 2, u'a'), kPasses},
        {"PATH_MAX bytes", u"/"_q + QString(PATH_MAX - 1, u'a'), kPathTooLong},
        // 1366 UTF-16 units, but 4096 bytes in UTF-8.
        {"multi-byte characters", u"/"_q + QString(1365, QChar(u'あ')), kPathTooLong},
        // A byte carried from an invalid name counts as the one byte it stands for.
        {"carried bytes", u"/"_q + QString(PATH_MAX - 2, carriedByte), kPasses},
        {"Windows length is no limit", u"/"_q + QString(300, u'a'), kPasses},
        {"colon", u"/a:b"_q, kPasses},
        {"drive-like", u"C:\\a:b"_q, kPasses},
        {"Windows-invalid characters", u"/a\"<>|\tb"_q, kPasses},
        {"empty", u""_q, kInvalidCharacters},
        {"spaces", u"  "_q, kInvalidCharacters},
        {"NUL inside", u"/a"_q + QChar(u'\0') + u"b"_q, kInvalidCharacters},
    };
    for (const SyntaxCase& c : cases) {
        EXPECT_EQ(outcomeOf([&] { TDirectory::CheckPathSyntax(c.path, TPathStyle::Posix); }), c.expected)
            << c.label;
    }
}

// ---------------------------------------------------------------------------------------------
// Listing a real folder on this host.

class GetFilesTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp stops the test before any helper writes under an empty root.
        ASSERT_TRUE(FDir.isValid());
        FRoot = FDir.path();
    }

    QString at(const QString& name) const { return FRoot + u'/' + name; }
    // Paths go to the system calls as bytes: EncodeFileName turns every carried unit back into its
    // raw byte, so a name like "bad\xff.png" is created exactly.
    static QByteArray bytes(const QString& path) { return EncodeFileName(path); }

    // Writing through open and write takes the name as bytes, so names that are not valid UTF-8
    // can be made; O_TRUNC makes the file hold exactly the given content even when it already
    // exists.
    void file(const QByteArray& relative, const QByteArray& content = "data")
    {
        const QByteArray path = bytes(FRoot) + '/' + relative;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path.constData();
        ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
        ::close(fd);
    }
    // mkdir's mode is reduced by the process umask, so chmod follows to set exactly the mode asked
    // for, such as 0111 or 0444 in the permission test.
    void folder(const QByteArray& relative, mode_t mode = 0755)
    {
        const QByteArray path = bytes(FRoot) + '/' + relative;
        ASSERT_EQ(::mkdir(path.constData(), 0755), 0) << path.constData();
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    // The target is stored as written and resolved relative to the link's own folder; it need not
    // exist, which is how the dangling link is made.
    void link(const QByteArray& relative, const QByteArray& target)
    {
        ASSERT_EQ(::symlink(target.constData(), (bytes(FRoot) + '/' + relative).constData()), 0);
    }

    // The names of the paths, each checked to be the folder joined with its name.
    static QStringList namesOf(const QStringList& paths, const QString& folder)
    {
        // With a trailing slash added when missing, both "pics" and "pics/" strip the same prefix;
        // EXPECT rather than ASSERT reports every stray path, and sorting makes the listing's own
        // order irrelevant.
        const QString prefix = folder.endsWith(u'/') ? folder : folder + u'/';
        QStringList names;
        for (const QString& path : paths) {
            EXPECT_TRUE(path.startsWith(prefix)) << path.toStdString();
            names.append(path.mid(prefix.size()));
        }
        names.sort();
        return names;
    }

    // A picture folder with everything a listing has to tell apart.
    void makePictures()
    {
        // The folder holds names differing only in case, a hidden name, a non-picture extension, a
        // name that is not valid UTF-8, a folder named like a picture with a picture inside, a
        // link to a file, a dangling link and a link to a folder.
        folder("pics");
        file("pics/a.png");
        file("pics/PHOTO.JPG");
        file("pics/photo.jpg");
        file("pics/.hidden.png");
        file("pics/notes.txt");
        file("pics/bad\xff.png", "raw bytes");
        folder("pics/album.jpg");
        file("pics/album.jpg/inner.png");
        folder("pics/sub");
        link("pics/link.png", "a.png");
        link("pics/dangling.png", "missing.png");
        link("pics/linkdir.jpg", "sub");
    }
    // The decoded form of the file created as "bad\xff.png": the byte 0xFF travels as U+DCFF.
    static QString badName() { return u"bad"_q + QChar(char16_t(0xDCFF)) + u".png"_q; }
    // Everything in makePictures except the folders album.jpg and sub and the link to a folder;
    // the dangling link counts as a file, and "*" also takes the hidden name and notes.txt.
    static QStringList picturesListed()
    {
        QStringList names{u".hidden.png"_q, u"PHOTO.JPG"_q, u"a.png"_q, u"dangling.png"_q,
                          u"link.png"_q, u"notes.txt"_q, u"photo.jpg"_q, badName()};
        names.sort();
        return names;
    }

    TempFolder FDir;
    QString FRoot;
};

TEST_F(GetFilesTest, ListsFilesAndLinksToFilesButNoFolders)
{
    makePictures();
    const QString pics = at(u"pics"_q);
    // Only pics itself is listed: inner.png inside album.jpg must not appear, so the listing does
    // not descend into subfolders.
    const QStringList paths = TDirectory::GetFiles(pics, u"*"_q);
    EXPECT_EQ(namesOf(paths, pics), picturesListed());
}

TEST_F(GetFilesTest, InvalidUtf8NameOpensWithItsOwnBytes)
{
    makePictures();
    const QStringList paths = TDirectory::GetFiles(at(u"pics"_q), u"*"_q);
    // Finds the listed path of the invalid name by its decoded ending; if it is missing the test
    // stops before using the iterator.
    const auto it = std::find_if(paths.begin(), paths.end(), [](const QString& p) { return p.endsWith(badName()); });
    ASSERT_NE(it, paths.end());
    // Opening through the listed path encoded back proves the decode and encode round trip reaches
    // the same file; its content is 9 bytes, which fits the 16-byte buffer.
    const int fd = ::open(EncodeFileName(*it).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char buffer[16] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(QByteArray(buffer, int(n)), QByteArray("raw bytes"));
}

TEST_F(GetFilesTest, TrailingDelimiterGivesTheSameNamesAndNoDoubleDelimiter)
{
    makePictures();
    const QStringList plain = TDirectory::GetFiles(at(u"pics"_q), u"*"_q);
    const QStringList trailing = TDirectory::GetFiles(at(u"pics/"_q), u"*"_q);
    // Each listing is stripped with the folder text it was asked for, so the names match only if
    // the trailing delimiter was not doubled or dropped.
    EXPECT_EQ(namesOf(trailing, at(u"pics/"_q)), namesOf(plain, at(u"pics"_q)));
    for (const QString& path : trailing)
        EXPECT_FALSE(path.contains(u"//"_q)) << path.toStdString();
}

TEST_F(GetFilesTest, RelativeFolderGivesRelativePaths)
{
    makePictures();
    // Changes the working folder for its scope and restores the saved one on exit, so later tests
    // do not run inside the temporary root.
    struct WorkingFolder {
        char saved[PATH_MAX] = {};
        explicit WorkingFolder(const QByteArray& folder)
        {
            EXPECT_NE(::getcwd(saved, sizeof saved), nullptr);
            EXPECT_EQ(::chdir(folder.constData()), 0);
        }
        ~WorkingFolder() { EXPECT_EQ(::chdir(saved), 0); }
    };
    QStringList paths;
    Outcome missing;
    {
        const WorkingFolder inRoot(bytes(FRoot));
        paths = TDirectory::GetFiles(u"pics"_q, u"*"_q);
        // A relative folder that does not exist must fail as not found, the same as an absolute
        // one.
        missing = outcomeOf([] { TDirectory::GetFiles(u"nothere"_q, u"*"_q); });
    }
    // Paths keep the relative folder as given, so they start with "pics/" rather than the absolute
    // root.
    EXPECT_EQ(namesOf(paths, u"pics"_q), picturesListed());
    EXPECT_EQ(missing, kDirectoryNotFound);
}

// Enough files of varied names to fill many of the listing's shared blocks: every path whole and
// NUL-terminated, and each path a string of its own however it is changed or outlives the rest.
TEST_F(GetFilesTest, ManyPathsAreWholeAndIndependentStrings)
{
    // Name lengths vary from 0 to 199 extra characters; every 7th name gets a two-byte character
    // and every 11th a byte that is not UTF-8, so i = 0 and i = 77 get both.
    folder("many");
    QStringList expected;
    for (int i = 0; i < 3000; ++i) {
        QByteArray name = QByteArray::number(i) + '_' + QByteArray(i % 200, 'x');
        if (i % 7 == 0)
            name += "\xc3\xa9"; // é
        if (i % 11 == 0)
            name += "\xff"; // not UTF-8
        name += ".png";
        file("many/" + name);
        // Expected names go through DecodeFileName, so each invalid byte is compared as its
        // carried unit.
        expected.append(DecodeFileName(name));
    }
    expected.sort();
    const QString many = at(u"many"_q);

    QStringList paths = TDirectory::GetFiles(many, u"*"_q);
    ASSERT_EQ(namesOf(paths, many), expected);
    QStringList copies; // deep copies, sharing nothing with the listing
    for (const QString& path : paths) {
        // Reading one unit past the end checks each path is NUL-terminated in its own storage.
        EXPECT_EQ(path.utf16()[path.size()], 0) << path.toStdString();
        copies.append(QString(path.constData(), path.size()));
    }

    // Even paths grow and change their first unit; the odd ones stay untouched, so any shared
    // storage between neighbours would show up in the checks below.
    for (qsizetype i = 0; i < paths.size(); i += 2) {
        paths[i].append(u"/changed"_q);
        paths[i][0] = u'#';
    }
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QString want = i % 2 ? copies.at(i) : u"#"_q + copies.at(i).mid(1) + u"/changed"_q;
        EXPECT_EQ(paths.at(i), want);
    }

    // One path outlives the listing and then grows at both ends.
    const qsizetype middle = paths.size() / 2 + 1;
    // The listing is a temporary gone at the end of this statement; with 3000 paths, middle is
    // 1501 and lies inside it, so value() returns a real path.
    QString survivor = TDirectory::GetFiles(many, u"*"_q).value(middle);
    const QString original(survivor.constData(), survivor.size());
    // Growing far past its length at both ends forces the string to take new storage; the
    // comparison and the terminator check show nothing of the dead listing stays in it.
    survivor.append(QString(5000, u'z'));
    survivor.prepend(u"<"_q);
    EXPECT_EQ(survivor, u"<"_q + original + QString(5000, u'z'));
    EXPECT_EQ(survivor.utf16()[survivor.size()], 0);
}

TEST_F(GetFilesTest, LinkToFolderListsTheFolder)
{
    makePictures();
    file("pics/sub/s.png");
    const QString viaLink = at(u"pics/linkdir.jpg"_q);
    // The listed path keeps the link's own name as its folder rather than the folder it resolves
    // to.
    EXPECT_EQ(TDirectory::GetFiles(viaLink, u"*"_q), QStringList{viaLink + u"/s.png"_q});
}

TEST_F(GetFilesTest, EmptyFolderAndFolderOfFoldersGiveNothing)
{
    folder("empty");
    folder("only");
    // A folder named like a picture is still a folder and is left out, so a folder of only folders
    // lists nothing.
    folder("only/a.png");
    folder("only/b");
    EXPECT_TRUE(TDirectory::GetFiles(at(u"empty"_q), u"*"_q).isEmpty());
    EXPECT_TRUE(TDirectory::GetFiles(at(u"only"_q), u"*"_q).isEmpty());
}

TEST_F(GetFilesTest, OtherPatternsUseWildcards)
{
    makePictures();
    const QString pics = at(u"pics"_q);
    QStringList expected{u".hidden.png"_q, u"a.png"_q, u"dangling.png"_q, u"link.png"_q, badName()};
    expected.sort();
    // The pattern matches the leading-dot name and both links ending in .png, and leaves out
    // upper-case PHOTO.JPG, the .jpg names and notes.txt.
    EXPECT_EQ(namesOf(TDirectory::GetFiles(pics, u"*.png"_q), pics), expected);
}

TEST_F(GetFilesTest, FailsOnFoldersThatCannotBeListed)
{
    makePictures();
    // A link pointing at itself, so resolving it never ends.
    link("loop", "loop");
    struct Case {
        const char* label;
        QString folder;
        Outcome expected;
    };
    // Every path that is not a folder, with or without a trailing delimiter, fails as not found;
    // only empty text and a NUL fail the syntax check, and a 300-unit single name passes the
    // length check and fails only when looked up.
    const Case cases[] = {
        {"missing folder", at(u"nothere"_q), kDirectoryNotFound},
        {"folder on the path missing", at(u"nothere/pics"_q), kDirectoryNotFound},
        {"a file", at(u"pics/a.png"_q), kDirectoryNotFound},
        {"a file with trailing delimiter", at(u"pics/a.png/"_q), kDirectoryNotFound},
        {"link to a file", at(u"pics/link.png"_q), kDirectoryNotFound},
        {"link to a file with trailing delimiter", at(u"pics/link.png/"_q), kDirectoryNotFound},
        {"dangling link", at(u"pics/dangling.png"_q), kDirectoryNotFound},
        {"dangling link with trailing delimiter", at(u"pics/dangling.png/"_q), kDirectoryNotFound},
        {"link loop", at(u"loop"_q), kDirectoryNotFound},
        {"link loop with trailing delimiter", at(u"loop/"_q), kDirectoryNotFound},
        {"empty text", u""_q, kInvalidCharacters},
        {"blank relative text", u"  "_q, kDirectoryNotFound}, // made absolute first, so not blank
        {"NUL character", at(u"pics"_q) + QChar(u'\0'), kInvalidCharacters},
        {"over PATH_MAX", at(QString(PATH_MAX, u'a')), kPathTooLong},
        {"component too long", at(QString(300, u'a')), kDirectoryNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcomeOf([&] { TDirectory::GetFiles(c.folder, u"*"_q); }), c.expected) << c.label;
    }
}

TEST_F(GetFilesTest, UnreadableFolderListsNothingWithoutFailing)
{
    makePictures();
    folder("noread");
    file("noread/a.png");
    ASSERT_EQ(::chmod(bytes(at(u"noread"_q)).constData(), 0111), 0); // searchable, not listable
    folder("nosearch");
    folder("nosearch/inner");
    file("nosearch/inner/a.png");
    ASSERT_EQ(::chmod(bytes(at(u"nosearch"_q)).constData(), 0444), 0); // listable, not searchable
    link("noreadlink", "noread");
    link("picslink", "pics");
    link("unsearchedlink", "nosearch/inner");

    // Results cross RunAsUnprivileged as plain ints; the not-found class is caught before
    // Exception so it is told apart from any other failure.
    enum { Empty = 0, NotEmpty = 1, Raised = 2, NotFound = 3 };
    struct Case {
        const char* label;
        QString folder;
        int expected;
    };
    // Plain folders that cannot be read or reached give an empty list, while links to those same
    // folders fail as not found; a link to a readable folder still lists.
    const Case cases[] = {
        {"folder without read permission", at(u"noread"_q), Empty},
        {"folder below one without search permission", at(u"nosearch/inner"_q), Empty},
        // A link to a folder counts only when the folder opens for reading, however the folder
        // is written: the link is looked at before it is followed.
        {"link to a folder without read permission", at(u"noreadlink"_q), NotFound},
        {"the same link with trailing delimiter", at(u"noreadlink/"_q), NotFound},
        {"the same link with trailing delimiters and dots", at(u"noreadlink/.//./"_q), NotFound},
        {"link to a folder below one without search permission", at(u"unsearchedlink/"_q), NotFound},
        {"link to a readable folder", at(u"picslink"_q), NotEmpty},
        {"link to a readable folder with trailing delimiter", at(u"picslink/"_q), NotEmpty},
        {"readable folder still lists", at(u"pics"_q), NotEmpty},
    };
    for (const Case& c : cases) {
        const int result = RunAsUnprivileged([&] {
            try {
                return TDirectory::GetFiles(c.folder, u"*"_q).isEmpty() ? int(Empty) : int(NotEmpty);
            } catch (const EDirectoryNotFoundException&) {
                return int(NotFound);
            } catch (const Exception&) {
                return int(Raised);
            }
        });
        EXPECT_EQ(result, c.expected) << c.label;
    }
}

} // namespace
