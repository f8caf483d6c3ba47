// What the decoders behind DecodeImageFile share.
#pragma once

#include "ImageDecoder.h"

#include <cstddef>
#include <cstdint>

namespace codec {

// The file's content, mapped read-only for the duration of one decode.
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

// Hard ceiling on one decoded frame: 4 GiB of 32-bit pixels (2^30 pixels, 32768 x 32768). Far
// above any photograph, yet it turns away headers that merely claim tens of gigapixels.
constexpr uint64_t kMaxImageBytes = uint64_t(4) << 30;

// Lowers the ceiling for this process, for Qt's readers too (the fuzzer keeps every decode
// within its own memory limit). Never above kMaxImageBytes.
void SetImageByteCeiling(uint64_t bytes);

// Bytes a decoded frame may take now: the ceiling, lowered to the memory the system can still
// give (MemAvailable, and the cgroup's remaining allowance when one is set).
uint64_t ImageByteBudget();

// True when a width x height frame at 4 bytes per pixel fits within budget bytes.
bool FitsBudget(uint64_t width, uint64_t height, uint64_t budget);

TDecodeResult Failure(TDecodeStatus status, const QString& message);
TDecodeResult Damaged(const char* format);
TDecodeResult TooLarge(uint64_t width, uint64_t height);
TDecodeResult Success(QImage image);

// Qt's default allocation cap (128 MB) refuses ordinary 40-megapixel photographs and reports it
// as corrupt data; it becomes our own ceiling, which the header checks enforce first.
void LiftQtAllocationLimit();

// Streams the file from its start; fd stays open and its offset is not used.
TDecodeResult DecodeJpeg(int fd, uint64_t budget);
TDecodeResult DecodeGif(TBytes bytes, uint64_t budget);
TDecodeResult DecodeBmp(TBytes bytes, uint64_t budget);
TDecodeResult DecodePng(TBytes bytes, uint64_t budget);
TDecodeResult DecodeTiff(TBytes bytes, uint64_t budget);
TDecodeResult DecodeIco(TBytes bytes, uint64_t budget);
// fd: the open file, read from its start by pread and handed to the helper process.
TDecodeResult DecodeJxr(int fd, uint64_t fileSize, uint64_t budget);

} // namespace codec
