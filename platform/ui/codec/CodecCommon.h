// What the decoders behind DecodeImageFile share.
#pragma once

#include "ImageDecoder.h"

#include <cstddef>
#include <cstdint>

namespace codec {

// Bytes held in memory (a file's header, or a whole small file read by the caller); the caller
// keeps them alive for the duration of one decode.
struct TBytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

inline uint16_t ReadLE16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t ReadBE32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Hard ceiling on what one decode may hold at its peak: 4 GiB (the frame's 32-bit pixels, the
// decoder's own buffers and the file bytes it keeps). Far above any photograph, yet it turns away
// headers that merely claim tens of gigapixels.
constexpr uint64_t kMaxImageBytes = uint64_t(4) << 30;

// Byte counts that stop at UINT64_MAX instead of wrapping, for sizes taken from headers.
constexpr uint64_t AddBytes(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
constexpr uint64_t MulBytes(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }
// The output frame: width x height at 4 bytes per pixel.
constexpr uint64_t FrameBytes(uint64_t width, uint64_t height) { return MulBytes(MulBytes(width, height), 4); }

// Lowers the ceiling for this process, for Qt's readers too (the fuzzer keeps every decode
// within its own memory limit). Never above kMaxImageBytes.
void SetImageByteCeiling(uint64_t bytes);

// Bytes a decode may hold at its peak now: the ceiling, lowered to the memory the system can
// still give (MemAvailable, and the cgroup's remaining allowance when one is set).
uint64_t ImageByteBudget();

// True when a decode that holds peakBytes at its peak fits within budget bytes. Each decoder
// counts its real peak from the header before it reads the rest: the frame, its own buffers,
// the library's buffers and the file bytes it keeps in memory.
bool FitsBudget(uint64_t peakBytes, uint64_t budget);

TDecodeResult Failure(TDecodeStatus status, const QString& message);
TDecodeResult Damaged(const char* format);
TDecodeResult TooLarge(uint64_t width, uint64_t height);
TDecodeResult Success(QImage image);

// Qt's default allocation cap (128 MB) refuses ordinary 40-megapixel photographs and reports it
// as corrupt data; it becomes our own ceiling, which the header checks enforce first.
void LiftQtAllocationLimit();

// Reads a file front to back through a small buffer with pread: a file that shrinks meanwhile
// gives fewer bytes (and then fails to decode), never a signal. The descriptor's own offset is
// not used.
class TFileReader {
public:
    TFileReader(int fd, uint64_t offset = 0) : FFd(fd), FPos(offset) {}
    // Copies up to n bytes; fewer at the end of the file or on a read error.
    size_t Read(void* out, size_t n);
    bool ReadExactly(void* out, size_t n) { return Read(out, n) == n; }
    // Moves to an absolute offset, forward or back.
    void Seek(uint64_t offset);
    uint64_t Position() const { return FPos; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;
    int FFd;
    uint64_t FPos;            // the offset of the next byte handed out
    uint64_t FBufferAt = 0;   // the file offset of FBuffer[0]
    size_t FBufferLength = 0; // valid bytes in FBuffer
    uint8_t FBuffer[kBufferSize];
};

// Every decoder reads the file itself from fd, header first, and refuses what the budget cannot
// hold before it reads the rest; fileSize is the size when the decode began. fd stays open and
// its offset is not used.
TDecodeResult DecodeJpeg(int fd, uint64_t budget);
TDecodeResult DecodeGif(int fd, uint64_t fileSize, uint64_t budget);
TDecodeResult DecodeBmp(int fd, uint64_t fileSize, uint64_t budget);
TDecodeResult DecodePng(int fd, uint64_t fileSize, uint64_t budget);
// A PNG that starts at offset within the file (an icon's entry).
TDecodeResult DecodePngAt(int fd, uint64_t offset, uint64_t budget);
TDecodeResult DecodeTiff(int fd, uint64_t fileSize, uint64_t budget);
TDecodeResult DecodeIco(int fd, uint64_t fileSize, uint64_t budget);
// fd: the open file, read from its start by pread and handed to the helper process.
TDecodeResult DecodeJxr(int fd, uint64_t fileSize, uint64_t budget);

} // namespace codec
