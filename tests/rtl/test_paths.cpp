/*
 * Tests the path helpers: splitting a path into folder, name and extension, swapping the
 * extension, joining a folder and a name, and the host's path style, plus the executable's own
 * path, the application-data folder and the file existence test. The splitting cases run as a
 * parameterised suite, once with Windows delimiters and once with Posix ones. The environment
 * fixture saves `XDG_CONFIG_HOME` and `HOME` before each test and puts them back afterwards,
 * unsetting any that were unset. The existence fixture builds real files, folders and links with
 * raw byte names inside a temporary folder.
 */
#include "FileNames.h"
#include "Paths.h"
#include "Support.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Builds the QString from the literal's explicit length `n`, so every code unit of the literal is
// kept.
QString operator""_q(const char16_t* s, size_t n) { return QString::fromUtf16(s, qsizetype(n)); }

// ---------------------------------------------------------------------------------------------
// Folder, name and extension parts, and the settings path (extension replaced by ".ini").

struct PartsCase {
    // Picks the delimiters used by every call in the case: in the tables below, Windows treats `\`
    // and `:` as delimiters, Posix only `/`.
    TPathStyle style;
    // Expected folder part, including its trailing delimiter, so that folder plus name gives back
    // the whole path.
    QString path;
    QString folder;
    QString name;
    QString ext;
    // Expected result of replacing the extension with ".ini"; a path with no extension gets ".ini"
    // appended, so "" becomes ".ini".
    QString ini;
};

// Lets gtest print a failing case as its style and path instead of a byte dump of the struct.
void PrintTo(const PartsCase& c, std::ostream* os)
{
    *os << (c.style == TPathStyle::Windows ? "Windows " : "Posix ") << c.path.toStdString();
}

// Runs with the Windows and the Posix tables defined below.
class PathParts : public testing::TestWithParam<PartsCase> {};

TEST_P(PathParts, SplitsAndReplacesExtension)
{
    const PartsCase& c = GetParam();
    EXPECT_EQ(ExtractFilePath(c.path, c.style), c.folder);
    EXPECT_EQ(ExtractFileName(c.path, c.style), c.name);
    EXPECT_EQ(ExtractFileExt(c.path, c.style), c.ext);
    // A temporary as the source checks that the extension returned does not depend on the argument
    // outliving the call.
    EXPECT_EQ(ExtractFileExt(QString(c.path), c.style), c.ext); // from a temporary
    EXPECT_EQ(ChangeFileExt(c.path, u".ini"_q, c.style), c.ini);
    // Folder part and name part always make up the whole text.
    EXPECT_EQ(ExtractFilePath(c.path, c.style) + ExtractFileName(c.path, c.style), c.path);
}

// The name and extension parts share the path's characters; changing a part or the path
// afterwards must change nothing else, and a part stays valid after the path is gone.
TEST(PathParts, SharedPartsAreIndependentOfThePath)
{
    // Repeats the sharing checks with each style's delimiter `d`, so both split paths are covered.
    for (const TPathStyle style : {TPathStyle::Windows, TPathStyle::Posix}) {
        const QString d = style == TPathStyle::Windows ? u"\\"_q : u"/"_q;
        QString path = u"pics"_q + d + u"Photo.JPG"_q;
        QString name = ExtractFileName(path, style);
        QString ext = ExtractFileExt(path, style);
        // Writing to the returned part must give it its own characters; the next check shows
        // `path` is untouched.
        name[0] = u'X';
        ext.append(u"2"_q);
        EXPECT_EQ(path, u"pics"_q + d + u"Photo.JPG"_q);
        // Changing and then clearing the path after the parts were taken must leave both parts as
        // they were.
        path[path.size() - 1] = u'P';
        path.clear();
        EXPECT_EQ(name, u"Xhoto.JPG"_q);
        EXPECT_EQ(ext, u".JPG2"_q);
        // A part grown in place once it is the last holder of the characters.
        QString tail;
        {
            // `other` is destroyed at the closing brace, so `tail` becomes the only holder of the
            // characters it shares.
            const QString other = u"a"_q + d + u"b.png"_q;
            tail = ExtractFileName(other, style);
        }
        tail.append(u".bak"_q);
        EXPECT_EQ(tail, u"b.png.bak"_q);
        // `fromUtf16` without a length reads up to a NUL, so this checks that the grown text is
        // still terminated.
        EXPECT_EQ(QString::fromUtf16(tail.utf16()), u"b.png.bak"_q); // NUL-terminated
    }
}

constexpr auto W = TPathStyle::Windows;
constexpr auto P = TPathStyle::Posix;

// Worked example: in "C:\Pics\photo.tar.png" only the last dot starts the extension, giving
// ".png". A dot at position 0 of the whole text is no extension (".png" gives ""), but the same
// dot after a delimiter is ("C:\Pics\.png" gives ".png"). The extension search does not stop at
// "/", which is why "C:/Pics.old/photo" yields ".old/photo".
INSTANTIATE_TEST_SUITE_P(
    Windows, PathParts,
    testing::Values(
        PartsCase{W, u"C:\\Pics\\Photo.JPG"_q, u"C:\\Pics\\"_q, u"Photo.JPG"_q, u".JPG"_q, u"C:\\Pics\\Photo.ini"_q},
        PartsCase{W, u"C:\\Pics\\photo.tar.png"_q, u"C:\\Pics\\"_q, u"photo.tar.png"_q, u".png"_q, u"C:\\Pics\\photo.tar.ini"_q},
        PartsCase{W, u"C:\\Pics\\README"_q, u"C:\\Pics\\"_q, u"README"_q, u""_q, u"C:\\Pics\\README.ini"_q},
        PartsCase{W, u"C:\\Pics.2014\\photo"_q, u"C:\\Pics.2014\\"_q, u"photo"_q, u""_q, u"C:\\Pics.2014\\photo.ini"_q},
        PartsCase{W, u"C:\\Pics\\photo."_q, u"C:\\Pics\\"_q, u"photo."_q, u"."_q, u"C:\\Pics\\photo.ini"_q},
        PartsCase{W, u".png"_q, u""_q, u".png"_q, u""_q, u".png.ini"_q},
        PartsCase{W, u"C:\\Pics\\.png"_q, u"C:\\Pics\\"_q, u".png"_q, u".png"_q, u"C:\\Pics\\.ini"_q},
        // "/" is no delimiter in this style: the drive's ":" is the last one.
        PartsCase{W, u"C:/Pics.old/photo"_q, u"C:"_q, u"/Pics.old/photo"_q, u".old/photo"_q, u"C:/Pics.ini"_q},
        PartsCase{W, u"C:\\Tools\\app.exe"_q, u"C:\\Tools\\"_q, u"app.exe"_q, u".exe"_q, u"C:\\Tools\\app.ini"_q},
        PartsCase{W, u"C:\\my.dir\\app"_q, u"C:\\my.dir\\"_q, u"app"_q, u""_q, u"C:\\my.dir\\app.ini"_q},
        PartsCase{W, u"C:\\t590.exe"_q, u"C:\\"_q, u"t590.exe"_q, u".exe"_q, u"C:\\t590.ini"_q},
        PartsCase{W, u"C:t590.exe"_q, u"C:"_q, u"t590.exe"_q, u".exe"_q, u"C:t590.ini"_q},
        PartsCase{W, u"\\\\server\\share\\a.b.c"_q, u"\\\\server\\share\\"_q, u"a.b.c"_q, u".c"_q, u"\\\\server\\share\\a.b.ini"_q},
        PartsCase{W, u""_q, u""_q, u""_q, u""_q, u".ini"_q}));

// The same shapes with "/" as the only delimiter. A path ending in "/" has an empty name, so
// ".ini" is just appended: "/pics/" becomes "/pics/.ini".
INSTANTIATE_TEST_SUITE_P(
    Posix, PathParts,
    testing::Values(
        PartsCase{P, u"/pics/Photo.JPG"_q, u"/pics/"_q, u"Photo.JPG"_q, u".JPG"_q, u"/pics/Photo.ini"_q},
        PartsCase{P, u"/pics/photo.tar.png"_q, u"/pics/"_q, u"photo.tar.png"_q, u".png"_q, u"/pics/photo.tar.ini"_q},
        PartsCase{P, u"/pics/README"_q, u"/pics/"_q, u"README"_q, u""_q, u"/pics/README.ini"_q},
        PartsCase{P, u"/pics.2014/photo"_q, u"/pics.2014/"_q, u"photo"_q, u""_q, u"/pics.2014/photo.ini"_q},
        PartsCase{P, u"/pics/photo."_q, u"/pics/"_q, u"photo."_q, u"."_q, u"/pics/photo.ini"_q},
        PartsCase{P, u".png"_q, u""_q, u".png"_q, u""_q, u".png.ini"_q},
        PartsCase{P, u"/pics/.png"_q, u"/pics/"_q, u".png"_q, u".png"_q, u"/pics/.ini"_q},
        PartsCase{P, u"/pics.old/photo"_q, u"/pics.old/"_q, u"photo"_q, u""_q, u"/pics.old/photo.ini"_q},
        // "\" and ":" are ordinary characters in this style.
        PartsCase{P, u"C:\\Pics.old\\photo"_q, u""_q, u"C:\\Pics.old\\photo"_q, u".old\\photo"_q, u"C:\\Pics.ini"_q},
        PartsCase{P, u"/pics/a:b"_q, u"/pics/"_q, u"a:b"_q, u""_q, u"/pics/a:b.ini"_q},
        PartsCase{P, u"/tools/app"_q, u"/tools/"_q, u"app"_q, u""_q, u"/tools/app.ini"_q},
        PartsCase{P, u"/my.dir/app"_q, u"/my.dir/"_q, u"app"_q, u""_q, u"/my.dir/app.ini"_q},
        PartsCase{P, u"/t590"_q, u"/"_q, u"t590"_q, u""_q, u"/t590.ini"_q},
        PartsCase{P, u"/pics/"_q, u"/pics/"_q, u""_q, u""_q, u"/pics/.ini"_q}));

// One join: `joined` is what `TPath::Combine` must return for `folder` and `name` in `style`.
struct CombineCase {
    TPathStyle style;
    QString folder;
    QString name;
    QString joined;
};

// For Windows, "\", "/" and ":" at the end of the folder each count as a delimiter, so "C:" gives
// "C:a.png". For Posix only "/" counts, so "C:\pics\" still gets a "/". An empty folder gets the
// style's delimiter in front of the name in both styles.
TEST(PathCombine, AddsTheDelimiterOnlyWhenTheFolderLacksOne)
{
    const CombineCase cases[] = {
        {W, u"C:\\Pics"_q, u"a.png"_q, u"C:\\Pics\\a.png"_q},
        {W, u"C:\\Pics\\"_q, u"a.png"_q, u"C:\\Pics\\a.png"_q},
        {W, u"C:/Pics/"_q, u"a.png"_q, u"C:/Pics/a.png"_q},
        {W, u"C:"_q, u"a.png"_q, u"C:a.png"_q},
        {W, u""_q, u"a.png"_q, u"\\a.png"_q},
        {P, u"/pics"_q, u"a.png"_q, u"/pics/a.png"_q},
        {P, u"/pics/"_q, u"a.png"_q, u"/pics/a.png"_q},
        {P, u"/"_q, u"a.png"_q, u"/a.png"_q},
        {P, u""_q, u"a.png"_q, u"/a.png"_q},
        {P, u"C:"_q, u"a.png"_q, u"C:/a.png"_q},
        {P, u"C:\\pics\\"_q, u"a.png"_q, u"C:\\pics\\/a.png"_q},
    };
    // The folder is streamed with each failure so the failing row can be identified.
    for (const CombineCase& c : cases)
        EXPECT_EQ(TPath::Combine(c.folder, c.name, c.style), c.joined) << c.folder.toStdString();
}

TEST(PathStyle, HostIsPosixOnLinux)
{
    EXPECT_EQ(HostPathStyle(), TPathStyle::Posix);
    // Called without a style, the function follows the host's Posix rules. "\" is then an ordinary
    // character, so the extension runs from the last dot to the end.
    EXPECT_EQ(ExtractFileExt(u"C:\\a.b\\c"_q), u".b\\c"_q); // the default is the host's style
}

// ---------------------------------------------------------------------------------------------
// Executable path and application-data folder.

TEST(ModuleFileName, NamesTheRunningExecutable)
{
    // Must be absolute; a relative result would make the later `stat` depend on the working
    // directory.
    const QString path = GetModuleFileName();
    ASSERT_TRUE(path.startsWith(u'/')) << path.toStdString();
    // Matches the name of the test binary itself.
    EXPECT_EQ(ExtractFileName(path), u"test_rtl"_q);
    struct stat viaName, viaProc;
    // `EncodeFileName` gives the bytes the system expects for the name.
    ASSERT_EQ(::stat(EncodeFileName(path).constData(), &viaName), 0);
    ASSERT_EQ(::stat("/proc/self/exe", &viaProc), 0);
    // The same inode on the same device proves it is the same file, even if the two paths are
    // spelled differently.
    EXPECT_EQ(viaName.st_ino, viaProc.st_ino);
    EXPECT_EQ(viaName.st_dev, viaProc.st_dev);
}

// A fresh fixture object is made for each test, so the saved slots start empty and record only
// variables that were set.
class RoamingAppData : public testing::Test {
protected:
    void SetUp() override
    {
        save("XDG_CONFIG_HOME", FSavedConfig);
        save("HOME", FSavedHome);
    }
    void TearDown() override
    {
        restore("XDG_CONFIG_HOME", FSavedConfig);
        restore("HOME", FSavedHome);
    }
    // An empty optional unsets the variable, which is how "unset" cases are written and how unset
    // variables are restored.
    static void set(const char* name, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    // Leaves `slot` empty when the variable is unset, so `restore` unsets it again.
    static void save(const char* name, std::optional<std::string>& slot)
    {
        if (const char* v = std::getenv(name))
            slot = v;
    }
    static void restore(const char* name, const std::optional<std::string>& slot) { set(name, slot); }
    std::optional<std::string> FSavedConfig, FSavedHome;
};

// Rules traced by the rows: an absolute `XDG_CONFIG_HOME` wins, with trailing "/" removed except
// for "/" itself. A relative or empty value falls back to `HOME` plus "/.config", with no doubled
// delimiter. A relative or missing `HOME` gives "". The undecodable byte 0xFF comes back as the
// code unit U+DCFF.
TEST_F(RoamingAppData, FollowsXdgThenHomeWithoutTrailingDelimiter)
{
    struct Case {
        std::optional<std::string> config, home;
        QString expected;
    };
    const Case cases[] = {
        {"/x/cfg", "/home/u", u"/x/cfg"_q},
        {"/x/cfg//", "/home/u", u"/x/cfg"_q},
        {"/", "/home/u", u"/"_q},
        {"rel/cfg", "/home/u", u"/home/u/.config"_q}, // relative values are ignored
        {"", "/home/u/", u"/home/u/.config"_q},
        {std::nullopt, "/", u"/.config"_q},
        {std::nullopt, "home/u", u""_q},
        {std::nullopt, std::nullopt, u""_q},
        {"/x/\xff", std::nullopt, u"/x/"_q + QChar(char16_t(0xDCFF))},
    };
    for (const Case& c : cases) {
        set("XDG_CONFIG_HOME", c.config);
        set("HOME", c.home);
        // Prints both variables, or "(unset)", since the expected result depends on the pair.
        EXPECT_EQ(GetRoamingAppDataFolder(), c.expected)
            << "XDG_CONFIG_HOME=" << c.config.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
    }
}

// ---------------------------------------------------------------------------------------------
// File existence test.

class FileExistsTest : public testing::Test {
protected:
    // Every path in the tests is built under `FRoot`, so a failed temporary folder must stop the
    // test here.
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        FRoot = FDir.path();
    }

    // The text form of a path under the root, as the function under test receives it.
    QString at(const QString& name) const { return FRoot + u'/' + name; }
    static QByteArray bytes(const QString& path) { return EncodeFileName(path); }

    // Works on raw bytes, so names that are not valid UTF-8 can be created.
    void file(const QByteArray& relative, mode_t mode = 0644)
    {
        const QByteArray path = bytes(FRoot) + '/' + relative;
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << path.constData();
        ASSERT_EQ(::write(fd, "data", 4), 4);
        ::close(fd);
        // `open` applies the process umask to `mode`; the `chmod` sets the exact bits, including
        // 0000.
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    void folder(const QByteArray& relative, mode_t mode = 0755)
    {
        const QByteArray path = bytes(FRoot) + '/' + relative;
        // Created as 0755 and then set to `mode`, so the final bits do not depend on the umask
        // either.
        ASSERT_EQ(::mkdir(path.constData(), 0755), 0) << path.constData();
        ASSERT_EQ(::chmod(path.constData(), mode), 0);
    }
    void link(const QByteArray& relative, const QByteArray& target)
    {
        // `target` is stored as given, so a relative target resolves against the link's own
        // folder; "loop.png" points to itself.
        ASSERT_EQ(::symlink(target.constData(), (bytes(FRoot) + '/' + relative).constData()), 0);
    }

    TempFolder FDir;
    QString FRoot;
};

// Only regular files, directly or through a link, count. Folders, dangling and looping links,
// wildcards, an over-long name, an empty path, an embedded NUL and a path through a file all give
// false.
TEST_F(FileExistsTest, CountsFilesAndLinksToFilesOnly)
{
    file("photo.png");
    file(".hidden.png");
    // Bytes 0xFF 0xFE are not valid UTF-8; the third case reaches this file through the code units
    // U+DCFF and U+DCFE.
    file("bad\xff\xfe.png");
    folder("album.jpg");
    link("link.png", "photo.png");
    link("dangling.png", "missing.png");
    link("linkdir.jpg", "album.jpg");
    link("loop.png", "loop.png");

    struct Case {
        QString path;
        bool exists;
    };
    const Case cases[] = {
        {at(u"photo.png"_q), true},
        {at(u".hidden.png"_q), true},
        {at(u"bad"_q) + QChar(char16_t(0xDCFF)) + QChar(char16_t(0xDCFE)) + u".png"_q, true},
        {at(u"link.png"_q), true},
        {at(u"album.jpg"_q), false},
        {at(u"missing.png"_q), false},
        {at(u"nofolder/photo.png"_q), false},
        {at(u"photo.png/x.png"_q), false},
        {at(u"dangling.png"_q), false},
        {at(u"linkdir.jpg"_q), false},
        {at(u"loop.png"_q), false},
        {at(u"*.png"_q), false},
        {at(u"ph?to.png"_q), false},
        {at(QString(300, u'x') + u".png"_q), false},
        {u""_q, false},
        // The name ends at the NUL for the system: it must not find "photo.png".
        {at(u"photo.png"_q) + QChar(u'\0') + u"x"_q, false},
        // Invalid bytes must reach the system unchanged, not as U+FFFD.
        {at(u"bad\uFFFD\uFFFD.png"_q), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileExists(c.path), c.exists) << c.path.toStdString();
}

TEST_F(FileExistsTest, PermissionsAsAnUnprivilegedUser)
{
    // Mode 0000: no one but root may read it, yet it still exists.
    file("secret.png", 0000);
    link("secretlink.png", "secret.png");
    // Listable but not searchable: attributes of its entries cannot be read. The same bits for
    // owner and others, so the cases hold whether or not the tests run as root.
    folder("listonly");
    // Filled while the folder is still 0755; the search bit is removed only afterwards.
    file("listonly/inner.png");
    folder("listonly/sub");
    // 0444 keeps read (listing) but drops execute (search) for owner, group and others.
    ASSERT_EQ(::chmod(bytes(at(u"listonly"_q)).constData(), 0444), 0);
    // Neither listable nor searchable.
    folder("sealed");
    file("sealed/inner.png");
    // With 0000 nothing inside can be listed or reached, so the file inside must not be found.
    ASSERT_EQ(::chmod(bytes(at(u"sealed"_q)).constData(), 0000), 0);

    struct Case {
        QString path;
        bool exists;
    };
    const Case cases[] = {
        {at(u"secret.png"_q), true},        // existence is not readability
        {at(u"secretlink.png"_q), false},   // a link counts only when its file opens for reading
        {at(u"listonly/inner.png"_q), true}, // found by the search in its folder
        {at(u"listonly/sub"_q), false},      // found, but a folder
        {at(u"listonly/none.png"_q), false},
        {at(u"sealed/inner.png"_q), false},
    };
    for (const Case& c : cases) {
        // The check runs through `RunAsUnprivileged`, and its verdict comes back as the int 1 or
        // 0.
        const int result = RunAsUnprivileged([&] { return FileExists(c.path) ? 1 : 0; });
        EXPECT_EQ(result, c.exists ? 1 : 0) << c.path.toStdString();
    }
}

} // namespace
