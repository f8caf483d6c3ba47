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

// The coded image's own header, which states the size jxrlib decodes: the container's tags are
// only a description of it.
struct TCodestream {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t colorFormat = 0; // Y_ONLY 0, YUV 1-3, CMYK 4, N channels 6, RGB 7, RGBE 8
    uint8_t bitDepth = 0;    // 1 bit 0/15, 8 bits 1, 16 bits 2-4 (4: half), 32 bits 6-7 (7: float), packed 8-10
    bool alpha = false;      // an alpha plane follows the image
};

constexpr uint8_t kSignature[8] = {'W', 'M', 'P', 'H', 'O', 'T', 'O', 0};
constexpr size_t kCodestreamHeaderBytes = 20; // signature, four bytes of flags, two 32-bit sizes

// p: the first bytes of the coded image (kCodestreamHeaderBytes, or fewer when the file ends).
inline bool ParseCodestream(const uint8_t* p, size_t size, TCodestream& c)
{
    if (size < 16)
        return false;
    for (size_t i = 0; i < sizeof kSignature; ++i)
        if (p[i] != kSignature[i])
            return false;
    // jxrlib knows codec version 1 only; reserved bit depths mean garbage, not an image.
    if ((p[8] >> 4) != 1)
        return false;
    const bool shortHeader = (p[10] & 0x80) != 0;
    c.alpha = (p[10] & 0x01) != 0;
    c.colorFormat = uint8_t(p[11] >> 4);
    c.bitDepth = uint8_t(p[11] & 0x0F);
    if (c.bitDepth == 5 || (c.bitDepth >= 11 && c.bitDepth <= 14) || c.colorFormat > 8)
        return false;
    if (shortHeader) {
        c.width = ((uint32_t(p[12]) << 8) | p[13]) + 1u;
        c.height = ((uint32_t(p[14]) << 8) | p[15]) + 1u;
        return true;
    }
    if (size < kCodestreamHeaderBytes)
        return false;
    const uint32_t w = (uint32_t(p[12]) << 24) | (uint32_t(p[13]) << 16) | (uint32_t(p[14]) << 8) | p[15];
    const uint32_t h = (uint32_t(p[16]) << 24) | (uint32_t(p[17]) << 16) | (uint32_t(p[18]) << 8) | p[19];
    if (w == UINT32_MAX || h == UINT32_MAX)
        return false;
    c.width = w + 1;
    c.height = h + 1;
    return true;
}

// The container and the coded image must agree on the size when the container states one:
// jxrlib decodes the coded size, so a container that understates it would slip a huge frame
// past every check made on the tags.
inline bool SizesAgree(const TContainer& container, const TCodestream& code)
{
    return (container.width == 0 || container.width == code.width) &&
           (container.height == 0 || container.height == code.height);
}

// Bytes per pixel of the helper's decode at the coded image's own depth, before narrowing to 8
// bits (0 when it decodes straight into the 32-bit frame): up to four channels (RGB is padded
// to four at 32 bits, alpha is the fourth) of 2 or 4 bytes, or one packed RGB pixel.
inline uint64_t NativeBytesPerPixel(const TCodestream& c)
{
    const bool grey = c.colorFormat == 0;
    if (c.colorFormat == 8) // RGBE: four bytes
        return 4;
    switch (c.bitDepth) {
    case 2: case 3: case 4: // 16-bit integer, fixed point, half float
        return grey ? 2 : 8;
    case 6: case 7:         // 32-bit fixed point, float
        return grey ? 4 : 16;
    case 8: case 10:        // packed 5-5-5, 5-6-5
        return 2;
    case 9:                 // packed 10-10-10
        return 4;
    default:
        return 0;
    }
}

// What the helper holds at its peak for a decode of this coded image: the 32-bit frame it
// hands back, the frame at its own depth when it narrows it, and jxrlib's working rows (two
// rows of 16-pixel macroblocks, each sample a 32-bit coefficient, for up to 4 channels and the
// overlap filter's context), plus the file it maps.
inline uint64_t HelperPeakBytes(const TCodestream& c, uint64_t fileSize)
{
    auto mul = [](uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; };
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const uint64_t pixels = mul(c.width, c.height);
    const uint64_t paddedWidth = (uint64_t(c.width) + 15) / 16 * 16 + 32;
    const uint64_t working = mul(mul(paddedWidth, 16 * 2 * 4 * 4), 3);
    return add(add(add(mul(pixels, 4), mul(pixels, NativeBytesPerPixel(c))), working), fileSize);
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
