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
    const TFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) {
        pollfd p{pidfd.Get(), POLLIN, 0};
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
    const TFd out(::memfd_create("lumora-jxr", MFD_CLOEXEC));
    if (!out)
        return helperFailed(QString::fromLocal8Bit(std::strerror(errno)));
    // Copies above the helper's numbers, so neither dup2 in the child clobbers the other source.
    const TFd inCopy(::fcntl(fd, F_DUPFD_CLOEXEC, 10));
    const TFd outCopy(::fcntl(out.Get(), F_DUPFD_CLOEXEC, 10));
    if (!inCopy || !outCopy)
        return helperFailed(QString::fromLocal8Bit(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_adddup2(&actions, inCopy.Get(), jxr::kInputFd);
    ::posix_spawn_file_actions_adddup2(&actions, outCopy.Get(), jxr::kOutputFd);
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
    if (::fstat(out.Get(), &st) != 0 || st.st_size < off_t(jxr::kHeaderSize) ||
        fileio::PreadFully(out.Get(), &header, sizeof header, 0) != ssize_t(sizeof header) ||
        std::memcmp(header.magic, jxr::kMagic, sizeof header.magic) != 0 || header.width == 0 ||
        header.height == 0 || header.width > INT_MAX / 4 || header.height > INT_MAX ||
        !FitsBudget(FrameBytes(header.width, header.height), kMaxImageBytes))
        return helperFailed(QStringLiteral("the decoder's result is incomplete"));
    const size_t bytes = jxr::kHeaderSize + size_t(header.width) * header.height * 4;
    if (uint64_t(st.st_size) != bytes)
        return helperFailed(QStringLiteral("the decoder's result is incomplete"));

    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, out.Get(), 0);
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

int JxrHelperTimeoutMs(const jxr::TCodestream& code, uint64_t fileSize)
{
    const uint64_t nsPerPixel = jxr::NativeBytesPerPixel(code) == 0 ? 30 : 100;
    const uint64_t ns = AddBytes(MulBytes(MulBytes(code.width, code.height), nsPerPixel), MulBytes(fileSize, 40));
    const uint64_t ms = AddBytes(1000, MulBytes(ns / 1000000, 2));
    return int(std::min<uint64_t>(ms, INT_MAX));
}

TDecodeResult DecodeJxr(int fd, uint64_t fileSize, uint64_t budget)
{
    // The container's header and directory sit at the file's start.
    QByteArray head(qsizetype(std::min<uint64_t>(fileSize, 64 * 1024)), '\0');
    const ssize_t got = fileio::PreadFully(fd, head.data(), size_t(head.size()), 0);
    if (got < 0)
        return Damaged("JPEG XR");
    jxr::TContainer container;
    if (!jxr::ParseContainer(reinterpret_cast<const uint8_t*>(head.constData()), size_t(got), container) ||
        !jxr::DataWithinFile(container, fileSize))
        return Damaged("JPEG XR");
    // jxrlib decodes the size that the coded image's own header states: that size, and no tag,
    // sets the budget and the time the helper gets.
    uint8_t codeHead[jxr::kCodestreamHeaderBytes];
    const ssize_t codeGot = fileio::PreadFully(fd, codeHead, std::min<size_t>(sizeof codeHead, container.imageByteCount),
                                               container.imageOffset);
    jxr::TCodestream code;
    if (codeGot < 0 || !jxr::ParseCodestream(codeHead, size_t(codeGot), code))
        return Damaged("JPEG XR");
    // Sizes that disagree are refused (by the helper too), but a claim too large for memory is
    // named as such, whichever of the two makes it.
    jxr::TCodestream largest = code;
    largest.width = std::max(code.width, container.width);
    largest.height = std::max(code.height, container.height);
    if (!FitsBudget(jxr::HelperPeakBytes(largest, fileSize), budget))
        return TooLarge(largest.width, largest.height);
    if (!jxr::SizesAgree(container, code))
        return Damaged("JPEG XR");
    return RunJxrHelper(JxrHelperPath(), fd, budget, JxrHelperTimeoutMs(code, fileSize));
}

} // namespace codec
