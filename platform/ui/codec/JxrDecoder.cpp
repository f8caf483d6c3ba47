// JPEG XR: jxrlib crashes on damaged data, so it runs in a helper process. The helper writes the
// frame into a memfd, which becomes the QImage's own pixels through a shared mapping: no copy.
#include "JxrDecoder.h"

#include "CodecCommon.h"
#include "JxrContainer.h"
#include "FileIO.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace codec {

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the helper's BGRA bytes are Format_ARGB32 only on little-endian");

namespace {

struct TFd {
    int fd = -1;
    explicit TFd(int f) : fd(f) {}
    ~TFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
};

struct TMapping {
    void* base;
    size_t size;
};

void unmapPixels(void* info)
{
    auto* mapping = static_cast<TMapping*>(info);
    ::munmap(mapping->base, mapping->size);
    delete mapping;
}

TDecodeResult helperFailed(const QString& why)
{
    return Failure(TDecodeStatus::Damaged, QStringLiteral("The JPEG XR data cannot be decoded: %1.").arg(why));
}

void reap(pid_t pid, int& status)
{
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the child to end, at most timeoutMs; false when it is still running.
bool waitFor(pid_t pid, int timeoutMs, int& status)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto remainingMs = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return int(std::clamp<long long>(left, 0, INT_MAX));
    };
    TFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.fd >= 0) {
        pollfd p{pidfd.fd, POLLIN, 0};
        for (;;) {
            const int n = ::poll(&p, 1, remainingMs());
            if (n > 0) {
                reap(pid, status);
                return true;
            }
            if (n == 0)
                return false;
            if (errno != EINTR)
                break; // poll itself failed: watch the child's state instead
        }
    }
    // Kernels before 5.3 have no pidfd: poll the child's state.
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (remainingMs() == 0)
            return false;
        ::usleep(2000);
    }
}

} // namespace

QByteArray JxrHelperPath()
{
    static const QByteArray path = [] {
        QByteArray exe(PATH_MAX, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", exe.data(), size_t(exe.size()));
        exe.resize(n > 0 ? qsizetype(n) : 0);
        const qsizetype slash = exe.lastIndexOf('/');
        return (slash >= 0 ? exe.left(slash + 1) : QByteArray()) + "t590-jxrdecode";
    }();
    return path;
}

TDecodeResult RunJxrHelper(const QByteArray& helper, int fd, uint64_t budget, int timeoutMs)
{
    TFd out(::memfd_create("lumora-jxr", MFD_CLOEXEC));
    if (out.fd < 0)
        return helperFailed(QString::fromLocal8Bit(std::strerror(errno)));
    // Copies above the helper's numbers, so neither dup2 in the child clobbers the other source.
    TFd inCopy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    TFd outCopy(::fcntl(out.fd, F_DUPFD_CLOEXEC, 10));
    if (inCopy.fd < 0 || outCopy.fd < 0)
        return helperFailed(QString::fromLocal8Bit(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, inCopy.fd, jxr::kInputFd);
    ::posix_spawn_file_actions_adddup2(&actions, outCopy.fd, jxr::kOutputFd);
    // jxrlib chatters on stdout and stderr about tags it does not know.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Signals the viewer ignores or blocks must not be ignored or blocked in the helper.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGCHLD, SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGXCPU, SIGXFSZ})
        sigaddset(&defaults, sig);
    sigemptyset(&mask);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setsigmask(&attributes, &mask);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    QByteArray program = helper;
    std::string budgetText = std::to_string(budget);
    char* argv[] = {program.data(), budgetText.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return helperFailed(QStringLiteral("%1 cannot be started (%2)")
                                .arg(QString::fromLocal8Bit(helper), QString::fromLocal8Bit(std::strerror(spawned))));

    int status = 0;
    if (!waitFor(pid, timeoutMs, status)) {
        ::kill(pid, SIGKILL);
        reap(pid, status);
        return helperFailed(QStringLiteral("the decoder took too long"));
    }
    if (!WIFEXITED(status))
        return helperFailed(QStringLiteral("the decoder crashed"));
    if (WEXITSTATUS(status) == jxr::kExitTooLarge)
        return Failure(TDecodeStatus::TooLarge, QStringLiteral("The JPEG XR image does not fit in memory."));
    if (WEXITSTATUS(status) != jxr::kExitOk)
        return helperFailed(QStringLiteral("the decoder failed"));

    struct stat st;
    jxr::TResultHeader header;
    if (::fstat(out.fd, &st) != 0 || st.st_size < off_t(jxr::kHeaderSize) ||
        ::pread(out.fd, &header, sizeof header, 0) != ssize_t(sizeof header) ||
        std::memcmp(header.magic, jxr::kMagic, sizeof header.magic) != 0 || header.width == 0 ||
        header.height == 0 || header.width > INT_MAX / 4 || header.height > INT_MAX ||
        !FitsBudget(header.width, header.height, kMaxImageBytes))
        return helperFailed(QStringLiteral("the decoder's result is incomplete"));
    const size_t bytes = jxr::kHeaderSize + size_t(header.width) * header.height * 4;
    if (uint64_t(st.st_size) != bytes)
        return helperFailed(QStringLiteral("the decoder's result is incomplete"));

    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out.fd, 0);
    if (map == MAP_FAILED)
        return TooLarge(header.width, header.height);
    auto* mapping = new TMapping{map, bytes};
    QImage image(static_cast<uchar*>(map) + jxr::kHeaderSize, int(header.width), int(header.height),
                 qsizetype(header.width) * 4,
                 (header.flags & jxr::kFlagAlpha) ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32,
                 unmapPixels, mapping);
    if (image.isNull()) {
        unmapPixels(mapping);
        return TooLarge(header.width, header.height);
    }
    return Success(std::move(image));
}

TDecodeResult DecodeJxr(int fd, uint64_t fileSize, uint64_t budget)
{
    // The container's header and directory sit at the file's start.
    QByteArray head(qsizetype(std::min<uint64_t>(fileSize, 64 * 1024)), '\0');
    const ssize_t got = fileio::PreadFully(fd, head.data(), size_t(head.size()), 0);
    if (got < 0)
        return Damaged("JPEG XR");
    const TBytes bytes{reinterpret_cast<const uint8_t*>(head.constData()), size_t(got)};
    jxr::TContainer container;
    if (!jxr::ParseContainer(bytes.data, bytes.size, container) || !jxr::DataWithinFile(container, fileSize))
        return Damaged("JPEG XR");
    if (!FitsBudget(container.width, container.height, budget))
        return TooLarge(container.width, container.height);
    // Generous: half a minute, plus a second for every two megapixels (or, without a stated
    // size, for every 128 KB of file).
    const uint64_t pixels = container.width && container.height ? uint64_t(container.width) * container.height
                                                                 : fileSize * 16;
    const int timeoutMs = int(std::min<uint64_t>(30000 + pixels / 2000, INT_MAX));
    return RunJxrHelper(JxrHelperPath(), fd, budget, timeoutMs);
}

} // namespace codec
