#include "IniWriter.h"

#include "FileIO.h"
#include "IniDocument.h"

#include <QRandomGenerator>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace iniwrite {

namespace {

bool gUnnamedTemporaries = true;

std::function<void()>& afterReadHook()
{
    static std::function<void()> hook;
    return hook;
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

QByteArray nameOf(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

TWriteError failure(const char* step, int err = errno) { return {err ? err : EIO, step}; }

// A program that holds a lock for ever must not freeze the close: the wait is bounded. A file
// system that has no locks is written unlocked.
int lockExclusive(int fd)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return 0;
        if (Clock::now() > deadline)
            return EWOULDBLOCK;
        ::usleep(2000);
    }
}

// A write past the file-size limit (ulimit -f) raises SIGXFSZ, which ends the process; ignored,
// the write fails with EFBIG instead. The old disposition comes back afterwards.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored()
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        FSet = ::sigaction(SIGXFSZ, &ignore, &FOld) == 0;
    }
    ~FileSizeSignalIgnored()
    {
        if (FSet)
            ::sigaction(SIGXFSZ, &FOld, nullptr);
    }
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction FOld {};
    bool FSet = false;
};

bool sameVersion(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec
           && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file opened and locked, and still the one its folder names (a program that replaces files
// by renaming may have swapped it while we waited). Not valid when there is no file.
TWriteError openLocked(int dir, const QByteArray& name, TFd& file, struct stat& st)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        TFd fd(::openat(dir, name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
        if (!fd) {
            if (errno == ENOENT)
                return {};
            return failure("cannot open the file");
        }
        if (::fstat(fd.Get(), &st) != 0)
            return failure("cannot read the file");
        if (!S_ISREG(st.st_mode))
            return {S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file"};
        if (const int err = lockExclusive(fd.Get()))
            return {err, "another program holds the file"};
        struct stat named;
        if (::fstatat(dir, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev
            && named.st_ino == st.st_ino && ::fstat(fd.Get(), &st) == 0) {
            file = std::move(fd);
            return {};
        }
    }
    return {EAGAIN, "the file keeps being replaced"};
}

// Under the folder lock no other save is under way, so every temporary of ours is stale.
void removeStaleTemporaries(int dir, const QByteArray& prefix)
{
    const int listFd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return;
    DIR* d = ::fdopendir(listFd);
    if (!d) {
        ::close(listFd);
        return;
    }
    std::vector<QByteArray> stale;
    while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, prefix.constData(), size_t(prefix.size())) == 0)
            stale.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const QByteArray& name : stale)
        ::unlinkat(dir, name.constData(), 0);
}

// Permission bits, owner and group where we may set them (root may give a file away; a user may
// give it to one of their groups), and extended attributes, ACLs among them.
TWriteError copyMetadata(int from, const struct stat& st, int to)
{
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
        if (::fchown(to, st.st_uid, st.st_gid) != 0)
            (void)::fchown(to, uid_t(-1), st.st_gid);
    }
    const ssize_t listSize = ::flistxattr(from, nullptr, 0);
    if (listSize > 0) {
        std::vector<char> names(static_cast<size_t>(listSize));
        const ssize_t got = ::flistxattr(from, names.data(), names.size());
        for (ssize_t at = 0; got > 0 && at < got; at += ssize_t(std::strlen(names.data() + at)) + 1) {
            const char* attr = names.data() + at;
            const ssize_t size = ::fgetxattr(from, attr, nullptr, 0);
            if (size < 0)
                continue;
            std::vector<char> value(static_cast<size_t>(size));
            const ssize_t n = ::fgetxattr(from, attr, value.data(), value.size());
            if (n >= 0)
                (void)::fsetxattr(to, attr, value.data(), size_t(n), 0); // what we may not set stays unset
        }
    }
    if (::fchmod(to, st.st_mode & 07777) != 0)
        return failure("cannot set the file's permissions");
    return {};
}

// The new content's file: unnamed until it is complete, where the file system allows.
class Temporary {
public:
    Temporary(int dir, QByteArray prefix) : FDir(dir), FPrefix(std::move(prefix)) {}
    ~Temporary() { Discard(); }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    TWriteError Create(mode_t mode)
    {
        if (gUnnamedTemporaries) {
            FFd = TFd(::openat(FDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
            if (FFd)
                return {};
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
                return failure("cannot create the new file in the folder");
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            FName = randomName();
            FFd = TFd(::openat(FDir, FName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode));
            if (FFd)
                return {};
            if (errno != EEXIST)
                break;
        }
        FName.clear();
        return failure("cannot create the new file in the folder");
    }
    int Fd() const { return FFd.Get(); }

    // Gives the complete file a name beside the old one, closes it, and renames it over that.
    TWriteError Replace(const QByteArray& name)
    {
        if (FName.isEmpty()) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(FFd.Get());
            for (int attempt = 0; attempt < 100 && FName.isEmpty(); ++attempt) {
                const QByteArray candidate = randomName();
                if (::linkat(AT_FDCWD, self.constData(), FDir, candidate.constData(), AT_SYMLINK_FOLLOW) == 0)
                    FName = candidate;
                else if (errno != EEXIST)
                    return failure("cannot name the new file");
            }
            if (FName.isEmpty())
                return failure("cannot name the new file", EEXIST);
        }
        if (!FFd.Close())
            return failure("cannot write the new file");
        if (::renameat(FDir, FName.constData(), FDir, name.constData()) != 0)
            return failure("cannot replace the file");
        FName.clear();
        return {};
    }

    void Discard()
    {
        FFd.Reset();
        if (!FName.isEmpty())
            ::unlinkat(FDir, FName.constData(), 0);
        FName.clear();
    }

private:
    QByteArray randomName() const
    {
        return FPrefix + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    }

    int FDir;
    QByteArray FPrefix;
    TFd FFd;
    QByteArray FName; // empty while unnamed
};

// Writes in large pieces, however small the pieces handed to it.
class BufferedWriter {
public:
    explicit BufferedWriter(int fd) : FFd(fd) { FBuffer.reserve(Capacity); }
    bool Put(const char* p, size_t n)
    {
        if (FBuffer.size() + qsizetype(n) > Capacity && !Flush())
            return false;
        if (n >= size_t(Capacity / 2) && FBuffer.isEmpty()) // large already: no copy
            return fileio::WriteFully(FFd, p, n);
        FBuffer.append(p, qsizetype(n));
        return true;
    }
    bool Flush()
    {
        const bool ok = fileio::WriteFully(FFd, FBuffer.constData(), size_t(FBuffer.size()));
        FBuffer.clear();
        return ok;
    }

private:
    static constexpr qsizetype Capacity = 1 << 16;
    int FFd;
    QByteArray FBuffer;
};

} // namespace

QString TWriteError::Text() const { return QStringLiteral("%1 (%2)").arg(QLatin1String(step), qt_error_string(errorCode)); }

QByteArray TemporaryPrefix(const QByteArray& fileName) { return '.' + fileName.left(200) + ".tmp-"; }

void UseUnnamedTemporaries(bool use) { gUnnamedTemporaries = use; }

void SetAfterReadHook(std::function<void()> hook) { afterReadHook() = std::move(hook); }

TWriteError ResolveLinks(QByteArray& path)
{
    for (int hops = 0;; ++hops) {
        struct stat lst;
        if (::lstat(path.constData(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            return {};
        if (hops == 40)
            return {ELOOP, "cannot resolve the link"};
        QByteArray target(qsizetype(lst.st_size > 0 ? lst.st_size : 4096) + 1, '\0');
        const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size())
            return failure("cannot resolve the link", n < 0 ? errno : ENAMETOOLONG);
        target.truncate(n);
        path = target.startsWith('/') ? target : folderOf(path) + '/' + target;
    }
}

TWriteError CheckWritable(const QByteArray& path)
{
    struct stat st;
    if (::stat(path.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return {S_ISDIR(st.st_mode) ? EISDIR : EINVAL, "not a regular file"};
        if ((st.st_mode & 0222) == 0)
            return {EACCES, "the file is read-only"};
        if (::faccessat(AT_FDCWD, path.constData(), W_OK, AT_EACCESS) != 0)
            return failure("the file is not writable");
    } else if (errno != ENOENT) {
        return failure("cannot reach the file");
    }
    if (::faccessat(AT_FDCWD, folderOf(path).constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return failure("the folder is not writable");
    return {};
}

TWriteError ReplaceFile(const QByteArray& requested, const TComposer& compose)
{
    QByteArray path = requested;
    if (TWriteError e = ResolveLinks(path); !e.Ok())
        return e;
    const QByteArray name = nameOf(path);
    const FileSizeSignalIgnored sizeSignal;

    TFd dir(::open(folderOf(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == EACCES) // a folder we may write but not list: no folder lock there
        dir = TFd(::open(folderOf(path).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return failure("cannot open the folder");
    if (const int err = lockExclusive(dir.Get()))
        return {err, "another save holds the folder"};
    removeStaleTemporaries(dir.Get(), TemporaryPrefix(name));

    for (int attempt = 0;; ++attempt) {
        TFd file;
        struct stat st {};
        if (TWriteError e = openLocked(dir.Get(), name, file, st); !e.Ok())
            return e;
        if (file) {
            if ((st.st_mode & 0222) == 0)
                return {EACCES, "the file is read-only"};
            if (::faccessat(dir.Get(), name.constData(), W_OK, AT_EACCESS) != 0)
                return failure("the file is not writable");
        }
        std::optional<QByteArray> current;
        if (file) {
            current = fileio::ReadWholeFile(file.Get(), TIniDocument::MaxFileSize);
            if (!current)
                return failure("cannot read the file", errno ? errno : EFBIG);
        }
        if (afterReadHook())
            afterReadHook()();

        // The new file is made when the first bytes of the new content come.
        Temporary temp(dir.Get(), TemporaryPrefix(name));
        std::optional<BufferedWriter> out;
        TWriteError created;
        const auto open = [&] {
            if (!out && created.Ok()) {
                created = temp.Create(file ? 0600 : 0666);
                if (created.Ok() && file)
                    created = copyMetadata(file.Get(), st, temp.Fd());
                if (created.Ok())
                    out.emplace(temp.Fd());
            }
            return out.has_value();
        };
        errno = 0;
        const TIniWriteResult composed = compose(current, [&](const char* p, size_t n) { return open() && out->Put(p, n); });
        if (!created.Ok())
            return created;
        if (composed == TIniWriteResult::Written && !open())
            return created; // content without a byte
        if (composed == TIniWriteResult::Failed || (out && !out->Flush()))
            return failure("cannot write the new file");
        if (out && ::fsync(temp.Fd()) != 0)
            return failure("cannot flush the new file");

        // A program that rewrote the file in place meanwhile (an editor) is read again.
        struct stat now;
        const bool undisturbed = ::fstatat(dir.Get(), name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0
                                   ? file && sameVersion(now, st)
                                   : !file && errno == ENOENT;
        if (!undisturbed) {
            if (attempt < 5)
                continue;
            return {EAGAIN, "the file kept changing while it was written"};
        }
        if (!out)
            return {}; // the content stays as it was read
        if (TWriteError e = temp.Replace(name); !e.Ok())
            return e;
        // The rename is made durable too; the file is replaced already, so a folder that cannot
        // be flushed is no failure.
        (void)::fsync(dir.Get());
        return {};
    }
}

} // namespace iniwrite
