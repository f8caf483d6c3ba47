// File descriptors and whole-file reads and writes, shared by the decoders and the settings store.
#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

// Owns one POSIX file descriptor and closes it when it goes.
class TFd {
public:
    explicit TFd(int fd = -1) noexcept : FFd(fd) {}
    ~TFd() { Reset(); }
    TFd(TFd&& other) noexcept : FFd(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;

    int Get() const noexcept { return FFd; }
    bool Valid() const noexcept { return FFd >= 0; }
    explicit operator bool() const noexcept { return Valid(); }
    int Release() noexcept
    {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }
    void Reset(int fd = -1) noexcept;
    // Closes now and reports the outcome: some file systems report a failed write only here.
    bool Close() noexcept;

private:
    int FFd;
};

namespace fileio {

// Reads up to size bytes from the descriptor's offset, retrying short reads and EINTR; stops
// early at end of file. Returns the bytes read, or -1 (errno set) on a read error.
ssize_t ReadFully(int fd, void* data, size_t size);

// As ReadFully, at an absolute offset; the descriptor's own offset does not move.
ssize_t PreadFully(int fd, void* data, size_t size, uint64_t offset);

// Writes all bytes, retrying short writes and EINTR. False (errno set) on failure.
bool WriteFully(int fd, const void* data, size_t size);

// Reads a regular file from its current offset to its end. std::nullopt when the descriptor is
// not a regular file, on a read error, or when the file holds more than maxBytes (nothing of
// such a file is read: its size is checked first). A file that grows or shrinks during the read
// gives what was there when each read ran.
std::optional<QByteArray> ReadWholeFile(int fd, uint64_t maxBytes = UINT64_MAX);

} // namespace fileio
