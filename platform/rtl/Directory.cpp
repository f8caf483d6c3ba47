#include "Directory.h"

#include "FileIO.h"
#include "FileNames.h"
#include "SysUtils.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

const QString kExtendedPrefix = QStringLiteral("\\\\?\\");

QString pathTooLongText() { return QStringLiteral("指定されたパスが長すぎます"); }
QString notSupportedText() { return QStringLiteral("パスの形式がサポートされていません"); }
QString invalidCharsText() { return QStringLiteral("パスに無効な文字が含まれています"); }
QString notFoundText() { return QStringLiteral("指定されたパスが見つかりません"); }

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z');
}

// Where the path proper starts: behind "\\?\UNC\" or "\\?\" when the path carries one.
qsizetype windowsPathStart(const QString& path)
{
    if (!path.startsWith(kExtendedPrefix))
        return 0;
    if (path.mid(kExtendedPrefix.size(), 4).compare(QLatin1String("UNC\\"), Qt::CaseInsensitive) == 0)
        return kExtendedPrefix.size() + 4;
    return kExtendedPrefix.size();
}

bool isBlank(const QString& path)
{
    for (const QChar c : path) {
        if (c.unicode() > 0x20)
            return false;
    }
    return true;
}

void checkWindowsPath(const QString& path)
{
    const bool extended = path.startsWith(kExtendedPrefix);
    if (path.size() >= 260 && !extended)
        throw EPathTooLongException(pathTooLongText());

    qsizetype from = windowsPathStart(path);
    if (from + 1 < path.size() && isAsciiLetter(path.at(from)) && path.at(from + 1) == u':')
        from += 2; // the leading drive
    if (path.indexOf(u':', from) >= 0)
        throw ENotSupportedException(notSupportedText());

    if (isBlank(path))
        throw EArgumentException(invalidCharsText());

    for (qsizetype i = extended ? kExtendedPrefix.size() : 0; i < path.size(); ++i) {
        const char16_t u = path.at(i).unicode();
        if (u < 0x20 || u == u'"' || u == u'<' || u == u'>' || u == u'|')
            throw EArgumentException(invalidCharsText());
    }
}

void checkPosixPath(const QString& path)
{
    // The kernel counts bytes, and refuses PATH_MAX of them with the terminating NUL not fitting.
    if (EncodeFileName(path).size() >= PATH_MAX)
        throw EPathTooLongException(pathTooLongText());
    // ":" is an ordinary character here, so there is no drive check.
    if (isBlank(path))
        throw EArgumentException(invalidCharsText());
    if (path.contains(QChar(u'\0')))
        throw EArgumentException(invalidCharsText());
}

QString currentFolder()
{
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return DecodeFileName(QByteArray(buffer.data()));
        if (errno != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    // A working folder that was removed is "not found": the relative path goes on to the checks
    // as it is and fails the existence check. Any other error is reported in the system's words.
    if (errno == ENOENT)
        return QString();
    throw ENotSupportedException(QString::fromLocal8Bit(std::strerror(errno)));
}

// Made absolute for the checks only. No "." or ".." is folded away: the kernel sees (and limits)
// the path as written, and folding ".." past a link would name another folder. An empty folder
// stays empty, so that it fails as blank.
QString absolutePosixPath(const QString& folder)
{
    if (folder.isEmpty() || folder.startsWith(u'/'))
        return folder;
    const QString cwd = currentFolder();
    return cwd.isEmpty() ? folder : TPath::Combine(cwd, folder, TPathStyle::Posix);
}

// The path as it names its last component itself: trailing delimiters and "." components off,
// so that "link", "link/" and "link/." all name the link rather than the folder behind it.
QByteArray lastComponentItself(QByteArray path)
{
    for (;;) {
        if (path.size() > 1 && path.endsWith('/'))
            path.chop(1);
        else if (path.size() > 2 && path.endsWith("/."))
            path.chop(2);
        else
            return path;
    }
}

bool folderExists(const QString& absolutePath)
{
    const QByteArray bytes = EncodeFileName(absolutePath);
    // A link is looked at before it is followed, whichever way the folder is written: a folder
    // reached through one exists only when it opens for reading, so a dangling link, a link to a
    // file and a link to a folder that may not be read are all missing.
    struct stat st;
    if (::lstat(lastComponentItself(bytes).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        return TFd(::open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).Valid();
    if (::stat(bytes.constData(), &st) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return false;
        default:
            return true; // access denied and the like: there is something there
        }
    }
    return S_ISDIR(st.st_mode);
}

// Whether the entry is a folder or leads to one; only links and entries of unknown type cost a
// stat, so a large folder of plain files is listed at the speed of readdir.
bool isFolderOrLinkToFolder(int dirFd, const dirent* entry)
{
    struct stat st;
    switch (entry->d_type) {
    case DT_DIR:
        return true;
    case DT_LNK:
    case DT_UNKNOWN:
        // Follow the link; one that leads nowhere (or cannot be examined) is kept, as Windows
        // keeps an entry whose folder attribute is clear.
        return ::fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    default:
        return false;
    }
}

// The paths of one listing, cut from shared blocks of characters: one allocation per block of
// many paths rather than one per path, so that listing a large folder costs little more than
// reading it. Each path is an ordinary QString that shares its block, as copies of a string share
// their data: changing one copies it out first, and the block goes with the last path cut from
// it. Every path is followed by a NUL, as every QString's data is.
class TPathBlocks {
public:
    explicit TPathBlocks(const QString& prefix) : FPrefix(prefix) {}

    QString Path(const char* name, qsizetype length)
    {
        // Decoding never gives more characters than the name has bytes, so that much room (and
        // the NUL) is enough.
        const qsizetype room = FPrefix.size() + length + 1;
        if (FBlock.isNull() || FBlock.data_ptr().constAllocatedCapacity() - FUsed < room) {
            FBlock = QString(qMax(FBlockSize, room), Qt::Uninitialized);
            FUsed = 0;
            FBlockSize = qMin(FBlockSize * 2, kLargestBlock);
        }
        // Written through the block's own pointer: the space past FUsed belongs to no path yet,
        // so nothing is detached.
        char16_t* const start = FBlock.data_ptr().data() + FUsed;
        char16_t* const at = std::copy_n(FPrefix.utf16(), FPrefix.size(), start);
        // Names are nearly always ASCII and are widened as they are; others are decoded.
        const auto* bytes = reinterpret_cast<const unsigned char*>(name);
        qsizetype n = 0;
        while (n < length && bytes[n] < 0x80) {
            at[n] = bytes[n];
            ++n;
        }
        if (n < length) {
            const QString decoded = DecodeFileName(name, length);
            n = decoded.size();
            std::copy_n(decoded.utf16(), n, at);
        }
        at[n] = u'\0';
        const qsizetype size = FPrefix.size() + n;
        FUsed += size + 1;

        QString::DataPointer path(FBlock.data_ptr()); // one more reference to the block
        path.ptr = start;
        path.size = size;
        return QString(std::move(path));
    }

private:
    // Blocks grow from small (a folder of a few files takes little) to a size whose allocation
    // costs nothing against the paths it holds. In characters.
    static constexpr qsizetype kLargestBlock = 32 * 1024;

    const QString FPrefix;
    QString FBlock;
    qsizetype FUsed = 0;
    qsizetype FBlockSize = 1024;
};

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

} // namespace

void TDirectory::CheckPathSyntax(const QString& absolutePath, TPathStyle style)
{
    if (style == TPathStyle::Windows)
        checkWindowsPath(absolutePath);
    else
        checkPosixPath(absolutePath);
}

namespace {
std::function<void(const QString&)>& listingObserver()
{
    static std::function<void(const QString&)> observer;
    return observer;
}
} // namespace

void TDirectory::SetListingObserver(std::function<void(const QString& folder)> observer)
{
    listingObserver() = std::move(observer);
}

QStringList TDirectory::GetFiles(const QString& folder, const QString& pattern)
{
    if (listingObserver())
        listingObserver()(folder);
    const QString absolute = absolutePosixPath(folder);
    CheckPathSyntax(absolute, HostPathStyle());
    if (!folderExists(absolute))
        throw EDirectoryNotFoundException(notFoundText());

    // The walk reads the folder as the caller wrote it, so relative folders give relative paths.
    QStringList files;
    DIR* dir = ::opendir(EncodeFileName(folder).constData());
    if (!dir)
        return files; // exists but cannot be read: nothing to list, and no failure
    const int dirFd = ::dirfd(dir);
    const bool matchAll = pattern == QStringLiteral("*");
    const QByteArray patternBytes = EncodeFileName(pattern);
    // Every path starts with the same folder and delimiter: build that once.
    const QString prefix = TPath::Combine(folder, QString(), TPathStyle::Posix);
    TPathBlocks paths(prefix);
    files.reserve(256);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (isDotOrDotDot(name))
            continue;
        // Patterns other than "*" use the shell's wildcards on the name's bytes.
        if (!matchAll && ::fnmatch(patternBytes.constData(), name, 0) != 0)
            continue;
        if (isFolderOrLinkToFolder(dirFd, entry))
            continue;
        files.append(paths.Path(name, qsizetype(std::strlen(name))));
    }
    ::closedir(dir);
    return files;
}
