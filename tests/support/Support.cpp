/*
 * Gives tests file-system helpers that work on raw, encoded names, so names that are not valid
 * UTF-8 still survive. It runs a check in a forked child that drops to an unprivileged user. It
 * provides a temporary folder that deletes itself even after a test took its entries' permissions
 * away. It also reads and writes whole files.
 */
#include "Support.h"

#include "FileNames.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int RunAsUnprivileged(const std::function<int()>& check)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    // Forking keeps the privilege drop out of the test process. The child exits with 125 when the
    // drop fails.
    if (pid == 0) {
        if (::geteuid() == 0) {
            // Supplementary groups first: root's group 0 would still open group-readable files.
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(125);
        }
        ::_exit(check());
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error returns -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempFolder::TempFolder()
{
    const char* base = std::getenv("TMPDIR");
    QByteArray pattern = QByteArray(base && base[0] == '/' ? base : "/tmp") + "/lumora-test-XXXXXX";
    // FPath stays empty, so isValid is false, when the folder cannot be created or opened up to
    // mode 0755.
    if (::mkdtemp(pattern.data()) && ::chmod(pattern.constData(), 0755) == 0)
        FPath = DecodeFileName(pattern);
}

namespace {

// By raw bytes, giving each folder back its permissions before entering it.
void removeTree(const QByteArray& path)
{
    struct stat st;
    // lstat does not follow links, so a link to a folder is unlinked rather than entered.
    if (::lstat(path.constData(), &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.constData());
        return;
    }
    ::chmod(path.constData(), 0700);
    if (DIR* dir = ::opendir(path.constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                removeTree(path + '/' + name);
        }
        ::closedir(dir);
    }
    ::rmdir(path.constData());
}

} // namespace

TempFolder::~TempFolder()
{
    if (!FPath.isEmpty())
        removeTree(EncodeFileName(FPath));
}

QByteArray ReadRawFile(const QString& path)
{
    QByteArray data;
    const int fd = ::open(EncodeFileName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return data;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, n);
    ::close(fd);
    return data;
}

bool WriteRawFile(const QString& path, const QByteArray& data, mode_t mode)
{
    const QByteArray name = EncodeFileName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    // A short write counts as a failure. chmod after close applies mode even to a file that
    // already existed, because open's mode only affects a new file and is reduced by the umask.
    return ::close(fd) == 0 && written && ::chmod(name.constData(), mode) == 0;
}
