#include "Paths.h"

#include "FileNames.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

TPathStyle HostPathStyle()
{
#ifdef _WIN32
    return TPathStyle::Windows;
#else
    return TPathStyle::Posix;
#endif
}

namespace {

bool isDelimiter(QChar c, TPathStyle style)
{
    if (style == TPathStyle::Windows)
        return c == u'\\' || c == u':';
    return c == u'/';
}

// Index of the last delimiter, -1 when there is none. One loop per style: the scan runs for
// every name of a folder's listing.
qsizetype lastDelimiter(const QString& path, TPathStyle style)
{
    const char16_t* const text = reinterpret_cast<const char16_t*>(path.constData());
    qsizetype i = path.size() - 1;
    if (style == TPathStyle::Windows) {
        while (i >= 0 && text[i] != u'\\' && text[i] != u':')
            --i;
    } else {
        while (i >= 0 && text[i] != u'/')
            --i;
    }
    return i;
}

// Index of the "." that starts the extension, -1 when there is no extension. A "." at index 0
// never counts, so a name such as ".png" alone has none.
qsizetype extensionDot(const QString& path, TPathStyle style)
{
    for (qsizetype i = path.size() - 1; i >= 0; --i) {
        const QChar c = path.at(i);
        if (c == u'.')
            return i > 0 ? i : -1;
        if (isDelimiter(c, style))
            return -1;
    }
    return -1;
}

// The text from index `from` to its end, sharing the characters of `text` instead of copying
// them. A tail ends where its text ends, so it is NUL-terminated as every string is; changing
// either string copies it out first, as with any two copies of a string.
QString sharedTail(QString text, qsizetype from)
{
    if (from <= 0)
        return text;
    if (from >= text.size())
        return QString();
    QString::DataPointer tail(std::move(text.data_ptr())); // taken over: a temporary costs no reference
    tail.ptr += from;
    tail.size -= from;
    return QString(std::move(tail));
}

} // namespace

QString ExtractFilePath(const QString& path, TPathStyle style)
{
    return path.left(lastDelimiter(path, style) + 1);
}

QString ExtractFileName(const QString& path, TPathStyle style)
{
    return sharedTail(path, lastDelimiter(path, style) + 1);
}

QString ExtractFileExt(const QString& path, TPathStyle style)
{
    const qsizetype dot = extensionDot(path, style);
    return dot < 0 ? QString() : sharedTail(path, dot);
}

QString ExtractFileExt(QString&& path, TPathStyle style)
{
    const qsizetype dot = extensionDot(path, style);
    return dot < 0 ? QString() : sharedTail(std::move(path), dot);
}

QString ChangeFileExt(const QString& path, const QString& ext, TPathStyle style)
{
    const qsizetype dot = extensionDot(path, style);
    return (dot < 0 ? path : path.left(dot)) + ext;
}

QString TPath::Combine(const QString& folder, const QString& name, TPathStyle style)
{
    bool needsDelimiter = true;
    if (!folder.isEmpty()) {
        const QChar last = folder.back();
        needsDelimiter = style == TPathStyle::Windows ? !(last == u'\\' || last == u'/' || last == u':')
                                                      : last != u'/';
    }
    QString joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined.append(folder);
    if (needsDelimiter)
        joined.append(style == TPathStyle::Windows ? u'\\' : u'/');
    joined.append(name);
    return joined;
}

namespace {
QString& moduleFileNameOverride()
{
    static QString path;
    return path;
}
} // namespace

void SetModuleFileNameOverride(const QString& path) { moduleFileNameOverride() = path; }

QString GetModuleFileName()
{
    if (!moduleFileNameOverride().isEmpty())
        return moduleFileNameOverride();
    // The link names the file of the running image, whatever the command line said.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return QString();
        if (size_t(n) < buffer.size())
            return DecodeFileName(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

namespace {

QString withoutTrailingSlashes(const char* value)
{
    QByteArray bytes(value);
    while (bytes.endsWith('/'))
        bytes.chop(1);
    return DecodeFileName(bytes);
}

} // namespace

QString GetRoamingAppDataFolder()
{
    // Relative values are ignored, as the XDG base directory rules require.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        // "/" alone keeps its "/": it has no form without one, and an empty text would read as
        // a failed lookup.
        const QString folder = withoutTrailingSlashes(config);
        return folder.isEmpty() ? QStringLiteral("/") : folder;
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/')
        return withoutTrailingSlashes(home) + QStringLiteral("/.config");
    return QString();
}

namespace {

bool isFolderEntry(DIR* dir, const dirent* entry)
{
    if (entry->d_type == DT_DIR)
        return true;
    if (entry->d_type != DT_UNKNOWN)
        return false; // a link is an entry of its own, not a folder
    struct stat st;
    return ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The search that stands in when a path's attributes cannot be read for a reason other than
// its absence (a folder on the path that may be listed but not searched).
bool nameListedAsNonFolder(const QString& path)
{
    const QString folder = ExtractFilePath(path, TPathStyle::Posix);
    const QByteArray name = EncodeFileName(ExtractFileName(path, TPathStyle::Posix));
    if (name.isEmpty())
        return false;
    DIR* dir = ::opendir(folder.isEmpty() ? "." : EncodeFileName(folder).constData());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (name == entry->d_name) {
            found = !isFolderEntry(dir, entry);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

bool FileExists(const QString& path)
{
    // Raw bytes, not QFile: Qt turns invalid UTF-8 in a name into U+FFFD and misses the file.
    const QByteArray bytes = EncodeFileName(path);
    if (bytes.isEmpty() || bytes.contains('\0'))
        return false; // no such name can exist
    struct stat st;
    if (::lstat(bytes.constData(), &st) != 0) {
        switch (errno) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case EINVAL:
        case ELOOP:
            return false;
        default:
            return nameListedAsNonFolder(path);
        }
    }
    if (S_ISDIR(st.st_mode))
        return false;
    if (!S_ISLNK(st.st_mode))
        return true; // existence, not readability
    if (::stat(bytes.constData(), &st) != 0 || S_ISDIR(st.st_mode))
        return false; // dangling, or a link to a folder
    // A link counts only when what it leads to opens for reading. O_NONBLOCK keeps a FIFO from
    // waiting for a writer.
    const int fd = ::open(bytes.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}
