// Windows and OS/2 bitmaps, our own reader: Qt's fills missing rows with garbage, drops bit
// fields wider than 8 bits and widens narrow ones by a shift. The header is read first from the
// file; uncompressed rows must all lie within the file before any pixel is allocated, and an RLE
// stream must reach its end-of-bitmap code or move past the last row. Pixels that an RLE stream
// skips (by a delta, an early end of line or an early end of bitmap) are transparent black.
#include "CodecCommon.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace codec {

namespace {

enum : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6 };

// One channel of a bit-field pixel: its bits, right-aligned by shift, widened to 8 bits.
struct TChannel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0; // 0: the channel is absent

    explicit TChannel(uint32_t m = 0) : mask(m)
    {
        if (m == 0)
            return;
        shift = std::countr_zero(m);
        bits = 32 - std::countl_zero(m >> shift);
    }

    // Narrow channels repeat their top bits (5-bit 31 gives 255); wide ones keep their top 8.
    uint8_t operator()(uint32_t pixel) const
    {
        if (bits == 0)
            return 0;
        const uint32_t v = (pixel & mask) >> shift;
        if (bits >= 8)
            return uint8_t(v >> (bits - 8));
        uint32_t r = 0;
        int filled = 0;
        while (filled < 8) {
            r = (r << bits) | v;
            filled += bits;
        }
        return uint8_t(r >> (filled - 8));
    }
};

struct THeader {
    uint64_t width = 0;
    uint64_t height = 0;
    bool topDown = false;
    int bitCount = 0;
    uint32_t compression = kRgb;
    TChannel red, green, blue, alpha;
    std::vector<QRgb> palette; // 256 entries for indexed images; those the file lacks are black
    uint64_t pixelsAt = 0;     // where the pixel data starts
};

TDecodeResult damaged() { return Damaged("BMP"); }

// Reads the file header, the info header, the masks and the palette; false when they are cut
// short or describe nothing this reader can decode.
bool readHeader(TFileReader& in, THeader& h)
{
    uint8_t file[14 + 4];
    if (!in.ReadExactly(file, sizeof file))
        return false;
    const uint32_t offBits = ReadLE32(file + 10);
    const uint32_t headerSize = ReadLE32(file + 14);
    if (headerSize < 12)
        return false;
    const bool core = headerSize == 12; // OS/2 1.x: 16-bit sizes, 3-byte palette entries
    // OS/2 2.x headers (16 to 64 bytes, but not Windows' 40, 52 and 56) give compression 3 and 4
    // other meanings (Huffman, RLE24), which are not read here.
    const bool os2v2 = headerSize >= 16 && headerSize <= 64 && headerSize != 40 && headerSize != 52 && headerSize != 56;

    uint8_t info[124] = {};
    const size_t infoLength = std::min<size_t>(headerSize, sizeof info) - 4;
    if (!in.ReadExactly(info + 4, infoLength))
        return false;
    int64_t width = 0, height = 0;
    uint32_t colours = 0;
    if (core) {
        width = ReadLE16(info + 4);
        height = int16_t(ReadLE16(info + 6));
        h.bitCount = ReadLE16(info + 10);
    } else {
        width = int32_t(ReadLE32(info + 4));
        height = int32_t(ReadLE32(info + 8));
        h.bitCount = ReadLE16(info + 14);
        h.compression = ReadLE32(info + 16);
        colours = ReadLE32(info + 32);
    }
    if (width <= 0 || height == 0)
        return false;
    h.width = uint64_t(width);
    h.topDown = height < 0;
    h.height = uint64_t(height < 0 ? -height : height);

    switch (h.bitCount) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
        break;
    default:
        return false;
    }
    switch (h.compression) {
    case kRgb:
        break;
    case kRle8:
        if (h.bitCount != 8)
            return false;
        break;
    case kRle4:
        if (h.bitCount != 4)
            return false;
        break;
    case kBitfields:
    case kAlphaBitfields:
        if (os2v2 || (h.bitCount != 16 && h.bitCount != 32))
            return false;
        break;
    default:
        return false;
    }

    uint64_t paletteAt = 14 + uint64_t(headerSize);
    if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
        uint8_t masks[16] = {};
        if (headerSize >= 52) { // in the header: R, G, B, then A from 56 bytes on
            std::memcpy(masks, info + 40, headerSize >= 56 ? 16 : 12);
        } else { // after the header
            const size_t n = h.compression == kAlphaBitfields ? 16 : 12;
            in.Seek(paletteAt);
            if (!in.ReadExactly(masks, n))
                return false;
            paletteAt += n;
        }
        h.red = TChannel(ReadLE32(masks));
        h.green = TChannel(ReadLE32(masks + 4));
        h.blue = TChannel(ReadLE32(masks + 8));
        h.alpha = TChannel(ReadLE32(masks + 12));
    } else if (h.bitCount == 16) {
        h.red = TChannel(0x7C00);
        h.green = TChannel(0x03E0);
        h.blue = TChannel(0x001F);
    } else if (h.bitCount == 32) {
        h.red = TChannel(0x00FF0000);
        h.green = TChannel(0x0000FF00);
        h.blue = TChannel(0x000000FF);
    }

    uint64_t paletteEnd = paletteAt;
    if (h.bitCount <= 8) {
        const size_t entrySize = core ? 3 : 4;
        uint64_t count = uint64_t(1) << h.bitCount;
        if (colours != 0)
            count = std::min<uint64_t>(count, colours);
        if (offBits > paletteAt) // the table never runs into the pixels
            count = std::min<uint64_t>(count, (offBits - paletteAt) / entrySize);
        std::vector<uint8_t> table(size_t(count) * entrySize);
        in.Seek(paletteAt);
        if (!in.ReadExactly(table.data(), table.size()))
            return false;
        h.palette.assign(256, qRgb(0, 0, 0));
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* e = table.data() + i * entrySize;
            h.palette[i] = qRgb(e[2], e[1], e[0]);
        }
        paletteEnd = paletteAt + table.size();
    }
    // An offset of 0 means the pixels follow the palette.
    h.pixelsAt = offBits != 0 ? offBits : paletteEnd;
    return true;
}

// Uncompressed rows: one unpacker per bit count, each writing width opaque or straight-alpha
// pixels.
using TUnpack = void (*)(const THeader&, const uint8_t*, QRgb*, uint64_t);

void unpackIndexed(const THeader& h, const uint8_t* in, QRgb* out, uint64_t width)
{
    const int bits = h.bitCount;
    const int perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (uint64_t x = 0; x < width; ++x) {
        const int shift = 8 - bits * int(x % uint64_t(perByte) + 1);
        out[x] = h.palette[(in[x / uint64_t(perByte)] >> shift) & mask];
    }
}

void unpack24(const THeader&, const uint8_t* in, QRgb* out, uint64_t width)
{
    for (uint64_t x = 0; x < width; ++x, in += 3)
        out[x] = qRgb(in[2], in[1], in[0]);
}

template <int Bytes>
void unpackFields(const THeader& h, const uint8_t* in, QRgb* out, uint64_t width)
{
    const bool alpha = h.alpha.bits != 0;
    for (uint64_t x = 0; x < width; ++x, in += Bytes) {
        const uint32_t p = Bytes == 2 ? ReadLE16(in) : ReadLE32(in);
        out[x] = qRgba(h.red(p), h.green(p), h.blue(p), alpha ? h.alpha(p) : 255);
    }
}

struct TRowFormat {
    int bitCount;
    TUnpack unpack;
};

constexpr TRowFormat kRowFormats[] = {
    {1, unpackIndexed}, {4, unpackIndexed}, {8, unpackIndexed},
    {16, unpackFields<2>}, {24, unpack24}, {32, unpackFields<4>},
};

TDecodeResult decodeRows(TFileReader& in, const THeader& h, uint64_t fileSize, uint64_t budget)
{
    const uint64_t rowBytes = MulBytes(AddBytes(MulBytes(h.width, uint64_t(h.bitCount)), 31) / 32, 4);
    const uint64_t lastRowBytes = AddBytes(MulBytes(h.width, uint64_t(h.bitCount)), 7) / 8;
    // Every pixel must be in the file; the last row's padding may be missing.
    const uint64_t end = AddBytes(AddBytes(h.pixelsAt, MulBytes(rowBytes, h.height - 1)), lastRowBytes);
    if (end > fileSize)
        return damaged();
    if (!FitsBudget(AddBytes(FrameBytes(h.width, h.height), rowBytes), budget))
        return TooLarge(h.width, h.height);

    TUnpack unpack = nullptr;
    for (const TRowFormat& f : kRowFormats)
        if (f.bitCount == h.bitCount)
            unpack = f.unpack;
    const bool alpha = h.alpha.bits != 0;
    QImage image(int(h.width), int(h.height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (image.isNull())
        return TooLarge(h.width, h.height);
    std::vector<uint8_t> row(static_cast<size_t>(rowBytes));
    in.Seek(h.pixelsAt);
    for (uint64_t i = 0; i < h.height; ++i) {
        const size_t want = size_t(i + 1 == h.height ? lastRowBytes : rowBytes);
        if (!in.ReadExactly(row.data(), want)) // the file shrank since its size was taken
            return damaged();
        const int y = int(h.topDown ? i : h.height - 1 - i);
        unpack(h, row.data(), reinterpret_cast<QRgb*>(image.scanLine(y)), h.width);
    }
    if (alpha)
        image.convertTo(QImage::Format_ARGB32_Premultiplied); // in place: same depth
    return Success(std::move(image));
}

// RLE8 and RLE4. The image starts transparent; runs paint opaque pixels, clipped to the frame.
TDecodeResult decodeRle(TFileReader& in, const THeader& h, uint64_t budget)
{
    if (!FitsBudget(FrameBytes(h.width, h.height), budget))
        return TooLarge(h.width, h.height);
    QImage image(int(h.width), int(h.height), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return TooLarge(h.width, h.height);
    image.fill(0);

    const bool rle4 = h.compression == kRle4;
    uint64_t x = 0, row = 0; // row counts from the first row stored
    // The position only moves forward, so no pixel is painted twice: a count tells whether any
    // was skipped.
    uint64_t painted = 0;
    auto put = [&](unsigned index) {
        if (x < h.width && row < h.height) {
            const int y = int(h.topDown ? row : h.height - 1 - row);
            reinterpret_cast<QRgb*>(image.scanLine(y))[x] = h.palette[index & 0xFF];
            ++painted;
        }
        ++x;
    };
    in.Seek(h.pixelsAt);
    uint8_t code[2];
    for (;;) {
        if (!in.ReadExactly(code, 2))
            return damaged(); // the stream ends before its end-of-bitmap code
        if (code[0] != 0) { // a run of code[0] pixels
            for (unsigned i = 0; i < code[0]; ++i)
                put(rle4 ? (i & 1 ? code[1] & 0x0F : code[1] >> 4) : code[1]);
            continue;
        }
        if (code[1] == 0) { // end of line
            x = 0;
            if (++row >= h.height)
                break; // past the last row: nothing more can be painted
        } else if (code[1] == 1) { // end of bitmap
            break;
        } else if (code[1] == 2) { // delta: move right and up, leaving the pixels between
            uint8_t delta[2];
            if (!in.ReadExactly(delta, 2))
                return damaged();
            x += delta[0];
            row += delta[1];
            if (row >= h.height)
                break;
        } else { // an absolute run of code[1] pixels, padded to 16 bits
            const unsigned count = code[1];
            const unsigned bytes = rle4 ? (count + 1) / 2 : count;
            uint8_t data[256];
            if (!in.ReadExactly(data, bytes + (bytes & 1)))
                return damaged();
            for (unsigned i = 0; i < count; ++i)
                put(rle4 ? (i & 1 ? data[i / 2] & 0x0F : data[i / 2] >> 4) : data[i]);
        }
    }
    if (painted == h.width * h.height)
        image.reinterpretAsFormat(QImage::Format_RGB32); // every pixel painted, all opaque
    return Success(std::move(image));
}

} // namespace

TDecodeResult DecodeBmp(int fd, uint64_t fileSize, uint64_t budget)
{
    TFileReader in(fd);
    THeader h;
    if (!readHeader(in, h))
        return damaged();
    if (h.width > INT32_MAX || h.height > INT32_MAX)
        return TooLarge(h.width, h.height);
    if (h.compression == kRle8 || h.compression == kRle4)
        return decodeRle(in, h, budget);
    return decodeRows(in, h, fileSize, budget);
}

} // namespace codec
