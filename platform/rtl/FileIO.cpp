/*
 * Implements TFd's closing members and the fileio read and write helpers. ReadFully and PreadFully
 * share one loop that retries EINTR and short reads; they differ only in how each single read is
 * issued. ReadWholeFile sizes its buffer from fstat and the current offset, then reads on in
 * chunks past that size while staying within maxBytes.
 */
#include "FileIO.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

void TFd::Reset(int fd) noexcept
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = fd;
}

bool TFd::Close() noexcept
{
    // Release comes first, so the object holds -1 whether or not close succeeds; an empty object
    // counts as a successful close.
    const int fd = Release();
    return fd < 0 || ::close(fd) == 0;
}

namespace fileio {

namespace {

// Repeats a read until size bytes, end of file or an error; readAt(buffer, count, done) reads once.
template <class Read>
ssize_t readLoop(void* data, size_t size, Read readAt)
{
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        // The third argument, the bytes done so far, lets the positioned read advance its offset
        // without moving the descriptor's own.
        const ssize_t n = readAt(p + done, size - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Zero is end of file: the count returned may be less than size.
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

} // namespace

ssize_t ReadFully(int fd, void* data, size_t size)
{
    return readLoop(data, size, [fd](char* p, size_t n, size_t) { return ::read(fd, p, n); });
}

ssize_t PreadFully(int fd, void* data, size_t size, uint64_t offset)
{
    return readLoop(data, size,
                    [fd, offset](char* p, size_t n, size_t done) { return ::pread(fd, p, n, off_t(offset + done)); });
}

bool WriteFully(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

std::optional<QByteArray> ReadWholeFile(int fd, uint64_t maxBytes)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // An offset at or past the end, or a failed lseek, expects zero bytes, and the chunk loop then
    // reads whatever is there.
    const uint64_t expected = at >= 0 && st.st_size > at ? uint64_t(st.st_size - at) : 0;
    if (expected > maxBytes)
        return std::nullopt;

    QByteArray data;
    data.resize(qsizetype(expected));
    const ssize_t got = ReadFully(fd, data.data(), size_t(expected));
    if (got < 0)
        return std::nullopt;
    data.truncate(qsizetype(got));
    if (size_t(got) < expected)
        return data; // the file shrank meanwhile
    // The file may have grown since fstat: read on in chunks, within the limit.
    char buf[65536];
    for (;;) {
        const ssize_t n = ReadFully(fd, buf, sizeof buf);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // Checked before appending, so the result never exceeds maxBytes: with maxBytes 100, 90
        // bytes held and a chunk of 20, the read gives nullopt.
        if (uint64_t(data.size()) + uint64_t(n) > maxBytes)
            return std::nullopt;
        data.append(buf, n);
        // A short chunk means ReadFully met end of file, so no further read is needed.
        if (size_t(n) < sizeof buf)
            break;
    }
    return data;
}

} // namespace fileio
