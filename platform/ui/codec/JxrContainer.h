// The JPEG XR container (a TIFF-like directory in front of the coded image), read without
// jxrlib. Plain C++: the decoder library and its helper process both use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jxr {

struct TContainer {
    uint32_t imageOffset = 0;
    uint32_t imageByteCount = 0;
    uint32_t alphaOffset = 0; // 0: no planar alpha
    uint32_t alphaByteCount = 0;
    uint32_t width = 0; // as the directory states it, 0 when absent
    uint32_t height = 0;
};

inline uint32_t ReadLE(const uint8_t* p, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// False when the header or its first directory does not lie within the file.
inline bool ParseContainer(const uint8_t* p, size_t size, TContainer& c)
{
    if (size < 8 || p[0] != 'I' || p[1] != 'I' || p[2] != 0xBC || p[3] > 1)
        return false;
    const uint32_t dir = ReadLE(p + 4, 4);
    if (dir > size || size - dir < 2)
        return false;
    const uint32_t count = ReadLE(p + dir, 2);
    if (count == 0 || (size - dir - 2) / 12 < count)
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = p + dir + 2 + 12 * i;
        const uint32_t tag = ReadLE(e, 2);
        const uint32_t type = ReadLE(e + 2, 2);
        const uint32_t value = ReadLE(e + 8, type == 3 ? 2 : 4); // SHORT or LONG
        switch (tag) {
        case 0xBC80: c.width = value; break;
        case 0xBC81: c.height = value; break;
        case 0xBCC0: c.imageOffset = value; break;
        case 0xBCC1: c.imageByteCount = value; break;
        case 0xBCC2: c.alphaOffset = value; break;
        case 0xBCC3: c.alphaByteCount = value; break;
        default: break;
        }
    }
    return true;
}

// The coded image must lie wholly within the file: a truncated one otherwise crashes jxrlib or
// decodes into plausible wrong pixels. The reference encoder writes the alpha plane's byte count
// as its end offset, so that plane only gets a looser check (its start, and that count, within
// the file), which holds under either reading.
inline bool DataWithinFile(const TContainer& c, size_t size)
{
    if (c.imageOffset == 0 || c.imageByteCount == 0)
        return false;
    if (uint64_t(c.imageOffset) + c.imageByteCount > size)
        return false;
    if (c.alphaOffset != 0 && (c.alphaOffset >= size || c.alphaByteCount > size))
        return false;
    return true;
}

// How the helper process (t590-jxrdecode) and the library talk. The helper reads the file from
// descriptor 3 and writes its result into descriptor 4 (a memfd): a 64-byte header, then the
// frame as 32-bit pixels (B, G, R, A bytes, premultiplied, opaque pixels with A = 255), rows of
// width * 4 bytes. argv[1] is the byte budget for the frame.
constexpr int kInputFd = 3;
constexpr int kOutputFd = 4;
constexpr size_t kHeaderSize = 64;
constexpr char kMagic[8] = {'L', 'M', 'J', 'X', 'R', 'P', 'X', '1'};
constexpr uint32_t kFlagAlpha = 1;

struct TResultHeader {
    char magic[8];
    uint32_t width;
    uint32_t height;
    uint32_t flags;
    uint8_t reserved[kHeaderSize - 20];
};
static_assert(sizeof(TResultHeader) == kHeaderSize);

enum TExitCode { kExitOk = 0, kExitDamaged = 1, kExitTooLarge = 2, kExitUsage = 3 };

} // namespace jxr
