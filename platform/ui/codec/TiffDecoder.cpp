// TIFF through libtiff, read from the file by pread: the first directory only, pixels as stored
// (no orientation applied). Rows or tiles are read one at a time and each sample is reduced to
// 8 bits straight into the frame's bytes, so separate planes, 16-bit, 32-bit and float samples,
// grey with alpha, CMYK and palettes all cost the frame and one row or tile. Photometric
// interpretations without a direct reader here (YCbCr outside JPEG, CIE L*a*b*, LogLuv) go
// through libtiff's own RGBA reader. Every libtiff error fails the decode; warnings are kept for
// the failure text, never printed, and a warning while pixels are read fails it too.
#include "CodecCommon.h"

#include "FileIO.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace codec {

namespace {

struct TIo {
    int fd;
    uint64_t size;
    uint64_t pos = 0;
    QString message;    // the first error, else the first warning
    bool failed = false;
    bool readingPixels = false;
};

tmsize_t ioRead(thandle_t h, void* buf, tmsize_t n)
{
    auto* io = static_cast<TIo*>(h);
    if (n <= 0)
        return 0;
    const ssize_t got = fileio::PreadFully(io->fd, buf, size_t(n), io->pos);
    if (got < 0)
        return -1;
    io->pos += uint64_t(got);
    return got;
}

tmsize_t ioWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t ioSeek(thandle_t h, toff_t off, int whence)
{
    auto* io = static_cast<TIo*>(h);
    switch (whence) {
    case SEEK_SET:
        io->pos = off;
        break;
    case SEEK_CUR:
        io->pos += off;
        break;
    case SEEK_END:
        io->pos = io->size + off;
        break;
    default:
        return toff_t(-1);
    }
    return io->pos;
}

int ioClose(thandle_t) { return 0; }
toff_t ioSize(thandle_t h) { return static_cast<TIo*>(h)->size; }
int ioMap(thandle_t, void**, toff_t*) { return 0; } // never mapped: a shrinking file must not kill us
void ioUnmap(thandle_t, void*, toff_t) {}

QString format(const char* module, const char* fmt, va_list ap)
{
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return module && *module ? QStringLiteral("%1: %2").arg(QLatin1String(module), QLatin1String(text))
                             : QLatin1String(text);
}

int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* io = static_cast<TIo*>(user);
    if (!io->failed || io->message.isEmpty())
        io->message = format(module, fmt, ap);
    io->failed = true;
    return 1; // handled: nothing printed
}

int onWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap)
{
    auto* io = static_cast<TIo*>(user);
    if (io->message.isEmpty())
        io->message = format(module, fmt, ap);
    if (io->readingPixels) // said about the pixel data: it cannot be trusted
        io->failed = true;
    return 1;
}

struct TTiff {
    TIFF* FTif = nullptr;
    ~TTiff()
    {
        if (FTif)
            TIFFClose(FTif);
    }
};

// The tags that define the pixels must lie within the file: libtiff drops a value it cannot
// read with a warning (a colour table cut off at the file's end turns a palette image into grey).
// Also gives the first directory's width and height (0 when absent), read before libtiff reads
// anything else.
bool pixelTagsWithinFile(int fd, uint64_t fileSize, uint64_t& width, uint64_t& height)
{
    uint8_t head[16];
    if (fileio::PreadFully(fd, head, sizeof head, 0) < 8)
        return false;
    const bool big = head[0] == 'M';
    auto u16 = [&](const uint8_t* p) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); };
    auto u32 = [&](const uint8_t* p) { return big ? ReadBE32(p) : ReadLE32(p); };
    auto u64 = [&](const uint8_t* p) {
        return big ? uint64_t(u32(p)) << 32 | u32(p + 4) : uint64_t(u32(p + 4)) << 32 | u32(p);
    };
    const bool bigTiff = u16(head + 2) == 43;
    const uint64_t ifd = bigTiff ? u64(head + 8) : u32(head + 4);
    const size_t countSize = bigTiff ? 8 : 2, entrySize = bigTiff ? 20 : 12, inline_ = bigTiff ? 8 : 4;
    uint8_t countBytes[8];
    if (fileio::PreadFully(fd, countBytes, countSize, ifd) != ssize_t(countSize))
        return false;
    const uint64_t count = bigTiff ? u64(countBytes) : u16(countBytes);
    if (count > 65535)
        return false;
    std::vector<uint8_t> entries(size_t(count) * entrySize);
    if (fileio::PreadFully(fd, entries.data(), entries.size(), ifd + countSize) != ssize_t(entries.size()))
        return false;
    static const uint16_t kPixelTags[] = {256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 284, 317, 320,
                                          322, 323, 324, 325, 332, 338, 339, 340, 341, 347, 530};
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* e = entries.data() + i * entrySize;
        if (std::find(std::begin(kPixelTags), std::end(kPixelTags), u16(e)) == std::end(kPixelTags))
            continue;
        uint64_t typeSize = 0;
        switch (u16(e + 2)) {
        case 1: case 2: case 6: case 7: typeSize = 1; break;
        case 3: case 8: typeSize = 2; break;
        case 4: case 9: case 11: case 13: typeSize = 4; break;
        case 5: case 10: case 12: case 16: case 17: case 18: typeSize = 8; break;
        default: continue; // libtiff ignores it too
        }
        const uint64_t n = bigTiff ? u64(e + 4) : u32(e + 4);
        const uint64_t bytes = MulBytes(n, typeSize);
        if ((u16(e) == 256 || u16(e) == 257) && n == 1 && (typeSize == 2 || typeSize == 4))
            (u16(e) == 256 ? width : height) = typeSize == 2 ? u16(e + (bigTiff ? 12 : 8)) : u32(e + (bigTiff ? 12 : 8));
        if (bytes <= inline_)
            continue;
        const uint64_t at = bigTiff ? u64(e + 12) : u32(e + 8);
        if (AddBytes(at, bytes) > fileSize)
            return false;
    }
    return true;
}

float halfToFloat(uint16_t h)
{
    const int sign = h >> 15, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(float(mantissa | 0x400), exponent - 25);
    return sign ? -v : v;
}

uint8_t fromUnit(double v) // 0..1 to 0..255; NaN and below 0 give 0
{
    if (!(v > 0))
        return 0;
    return v >= 1 ? 255 : uint8_t(v * 255 + 0.5);
}

// How the samples of one pixel are laid out and what they mean.
struct TLayout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, photometric = 0;
    int alphaSample = -1;     // the extra sample that holds alpha, or -1
    bool premultiplied = false;
    bool separate = false;    // one plane per sample
    uint16_t* map[3] = {};    // palette: red, green, blue
    bool map8 = false;        // an old-style palette with 8-bit entries
};

// Sample s of count pixels from a row of packed samples (stride: samples per pixel in the row),
// reduced to 8 bits; palette indices come out whole.
void extract(const TLayout& l, const uint8_t* row, int stride, int s, uint32_t count, uint32_t* out, bool index)
{
    const int bits = l.bits;
    if (bits == 8 && !index && l.format == SAMPLEFORMAT_UINT) { // the common case, kept tight
        for (uint32_t x = 0; x < count; ++x)
            out[x] = row[size_t(x) * size_t(stride) + size_t(s)];
        return;
    }
    for (uint32_t x = 0; x < count; ++x) {
        const uint64_t i = uint64_t(x) * uint64_t(stride) + uint64_t(s);
        uint64_t raw = 0;
        switch (bits) {
        case 8: raw = row[i]; break;
        case 16: { uint16_t v; std::memcpy(&v, row + i * 2, 2); raw = v; break; }
        case 32: { uint32_t v; std::memcpy(&v, row + i * 4, 4); raw = v; break; }
        case 64: { uint64_t v; std::memcpy(&v, row + i * 8, 8); raw = v; break; }
        default: { // packed, most significant bit first
            const uint64_t bit = i * uint64_t(bits);
            for (int b = 0; b < bits; ++b) {
                const uint64_t at = bit + uint64_t(b);
                raw = raw << 1 | ((row[at >> 3] >> (7 - (at & 7))) & 1);
            }
        }
        }
        if (index) {
            out[x] = uint32_t(raw);
            continue;
        }
        switch (l.format) {
        case SAMPLEFORMAT_IEEEFP: {
            double v = 0;
            if (bits == 16)
                v = halfToFloat(uint16_t(raw));
            else if (bits == 32) {
                float f;
                const uint32_t r32 = uint32_t(raw);
                std::memcpy(&f, &r32, 4);
                v = f;
            } else {
                std::memcpy(&v, &raw, 8);
            }
            out[x] = fromUnit(v);
            break;
        }
        case SAMPLEFORMAT_INT: { // negative values show as 0
            const uint64_t signBit = uint64_t(1) << (bits - 1);
            if (raw & signBit) {
                out[x] = 0;
            } else {
                const uint64_t max = signBit - 1;
                out[x] = max ? uint32_t((raw * 255 + max / 2) / max) : 0;
            }
            break;
        }
        default: {
            if (bits == 8) {
                out[x] = uint32_t(raw);
            } else {
                const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
                out[x] = bits > 32 ? uint32_t(raw >> 56) : uint32_t((raw * 255 + max / 2) / max);
            }
        }
        }
    }
}

// Writes sample s of count pixels, at x0 of row y, into the frame's B, G, R, A bytes.
class TComposer {
public:
    TComposer(const TLayout& l, QImage& image) : FL(l), FImage(image) {}

    void Apply(int s, uint32_t y, uint32_t x0, uint32_t count, const uint32_t* v)
    {
        uint8_t* px = FImage.scanLine(int(y)) + size_t(x0) * 4;
        if (s == FL.alphaSample) {
            for (uint32_t x = 0; x < count; ++x, px += 4)
                px[3] = uint8_t(v[x]);
            return;
        }
        switch (FL.photometric) {
        case PHOTOMETRIC_MINISWHITE:
        case PHOTOMETRIC_MINISBLACK: {
            const uint32_t flip = FL.photometric == PHOTOMETRIC_MINISWHITE ? 255 : 0;
            for (uint32_t x = 0; x < count; ++x, px += 4) {
                px[0] = px[1] = px[2] = uint8_t(v[x] ^ flip);
                px[3] = 255;
            }
            break;
        }
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR: // JPEG data, converted to RGB by libtiff
            for (uint32_t x = 0; x < count; ++x)
                px[x * 4 + uint32_t(2 - s)] = uint8_t(v[x]);
            if (s == 0)
                for (uint32_t x = 0; x < count; ++x)
                    px[x * 4 + 3] = 255;
            break;
        case PHOTOMETRIC_SEPARATED: // C, M, Y as their complements, then K scales all three
            if (s < 3) {
                for (uint32_t x = 0; x < count; ++x, px += 4) {
                    px[2 - s] = uint8_t(255 - v[x]);
                    if (s == 0)
                        px[3] = 255;
                }
            } else {
                for (uint32_t x = 0; x < count; ++x, px += 4) {
                    const unsigned k = 255 - v[x];
                    for (int c = 0; c < 3; ++c)
                        px[c] = uint8_t((px[c] * k + 127) / 255);
                }
            }
            break;
        case PHOTOMETRIC_PALETTE:
            for (uint32_t x = 0; x < count; ++x, px += 4) {
                const uint32_t i = v[x];
                auto entry = [&](int c) { return FL.map8 ? uint8_t(FL.map[c][i]) : uint8_t((FL.map[c][i] + 128) / 257); };
                px[2] = entry(0);
                px[1] = entry(1);
                px[0] = entry(2);
                px[3] = 255;
            }
            break;
        }
    }

    // The samples that carry colour or alpha; others are skipped.
    bool Needed(int s) const
    {
        if (s == FL.alphaSample)
            return true;
        switch (FL.photometric) {
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:
            return s < 3;
        case PHOTOMETRIC_SEPARATED:
            return s < 4;
        default:
            return s < 1;
        }
    }

private:
    const TLayout& FL;
    QImage& FImage;
};

TDecodeResult damaged(const TIo& io)
{
    return Failure(TDecodeStatus::Damaged,
                   io.message.isEmpty() ? QStringLiteral("The TIFF data is truncated or corrupt.")
                                        : QStringLiteral("The TIFF data is truncated or corrupt: %1").arg(io.message));
}

// The largest raw (compressed) strip or tile, which libtiff holds while it decodes one; never more
// than the file.
uint64_t largestRawChunk(TIFF* tif, uint64_t fileSize)
{
    uint64_t largest = 0;
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t* counts = nullptr;
    if (TIFFGetField(tif, TIFFIsTiled(tif) ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) && counts)
        for (uint32_t i = 0; i < n; ++i)
            largest = std::max(largest, counts[i]);
    return std::min(largest, fileSize);
}

// Our own reader: rows or tiles, sample by sample, into the frame.
bool readSamples(TIFF* tif, TIo& io, const TLayout& l, QImage& image)
{
    TComposer composer(l, image);
    const bool index = l.photometric == PHOTOMETRIC_PALETTE;
    const int stride = l.separate ? 1 : l.samples;
    const int planes = l.separate ? l.samples : 1;
    std::vector<uint32_t> values;
    if (TIFFIsTiled(tif)) {
        uint32_t tw = 0, th = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
        const tmsize_t tileSize = TIFFTileSize(tif);
        if (tw == 0 || th == 0 || tileSize <= 0)
            return false;
        const uint64_t tileRow = uint64_t(tileSize) / th;
        std::vector<uint8_t> tile(static_cast<size_t>(tileSize));
        values.resize(tw);
        for (int plane = 0; plane < planes; ++plane) {
            if (l.separate && !composer.Needed(plane))
                continue;
            for (uint32_t ty = 0; ty < l.height; ty += th)
                for (uint32_t tx = 0; tx < l.width; tx += tw) {
                    if (TIFFReadTile(tif, tile.data(), tx, ty, 0, uint16_t(plane)) < 0 || io.failed)
                        return false;
                    const uint32_t w = std::min(tw, l.width - tx), h = std::min(th, l.height - ty);
                    for (uint32_t r = 0; r < h; ++r)
                        for (int s = 0; s < (l.separate ? 1 : l.samples); ++s) {
                            const int sample = l.separate ? plane : s;
                            if (!composer.Needed(sample))
                                continue;
                            extract(l, tile.data() + r * tileRow, stride, l.separate ? 0 : s, w, values.data(), index);
                            composer.Apply(sample, ty + r, tx, w, values.data());
                        }
                }
        }
        return true;
    }
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    if (lineSize <= 0)
        return false;
    std::vector<uint8_t> line(static_cast<size_t>(lineSize));
    values.resize(l.width);
    for (int plane = 0; plane < planes; ++plane) {
        if (l.separate && !composer.Needed(plane))
            continue;
        for (uint32_t y = 0; y < l.height; ++y) {
            if (TIFFReadScanline(tif, line.data(), y, uint16_t(plane)) < 0 || io.failed)
                return false;
            for (int s = 0; s < (l.separate ? 1 : l.samples); ++s) {
                const int sample = l.separate ? plane : s;
                if (!composer.Needed(sample))
                    continue;
                extract(l, line.data(), stride, l.separate ? 0 : s, l.width, values.data(), index);
                composer.Apply(sample, y, 0, l.width, values.data());
            }
        }
    }
    return true;
}

// libtiff's RGBA reader into the frame itself, rows in stored order.
bool readRgba(TIFF* tif, TIo& io, QImage& image, bool& alpha)
{
    char error[1024] = {};
    TIFFRGBAImage rgba;
    if (!TIFFRGBAImageOK(tif, error) || !TIFFRGBAImageBegin(&rgba, tif, 1, error)) {
        if (io.message.isEmpty())
            io.message = QLatin1String(error);
        return false;
    }
    rgba.req_orientation = rgba.orientation; // no flip: the rows as stored
    alpha = rgba.alpha != 0;
    auto* raster = reinterpret_cast<uint32_t*>(image.bits());
    const bool ok = TIFFRGBAImageGet(&rgba, raster, rgba.width, rgba.height) && !io.failed;
    TIFFRGBAImageEnd(&rgba);
    if (!ok)
        return false;
    // ABGR (R in the low byte) to QImage's ARGB, premultiplied as libtiff gives it.
    const size_t n = size_t(image.width()) * size_t(image.height());
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = raster[i];
        raster[i] = (p & 0xFF00FF00u) | ((p & 0xFF) << 16) | ((p >> 16) & 0xFF);
    }
    return true;
}

} // namespace

TDecodeResult DecodeTiff(int fd, uint64_t fileSize, uint64_t budget)
{
    // Messages reach the handlers given at open; the process-wide ones, which print, stay silent.
    static const bool silenced = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)silenced;
    TIo io{fd, fileSize, 0, {}, false, false};
    uint64_t width = 0, height = 0;
    if (!pixelTagsWithinFile(fd, fileSize, width, height))
        return Damaged("TIFF");
    if (!FitsBudget(FrameBytes(width, height), budget)) // before libtiff reads the directory's tables
        return TooLarge(width, height);

    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &io);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &io);
    // No single allocation beyond what the whole decode may hold.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(std::min<uint64_t>(budget, INT64_MAX)));
    TTiff file;
    // "m": never mapped. The first directory is read, nothing else.
    file.FTif = TIFFClientOpenExt("image.tif", "rm", &io, ioRead, ioWrite, ioSeek, ioClose, ioSize, ioMap, ioUnmap,
                                  options);
    TIFFOpenOptionsFree(options);
    TIFF* tif = file.FTif;
    if (!tif || io.failed)
        return damaged(io);

    TLayout l;
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height) ||
        !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        return damaged(io);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    l.separate = planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    if (l.width == 0 || l.height == 0 || l.samples == 0)
        return damaged(io);
    if (l.width > INT32_MAX || l.height > INT32_MAX)
        return TooLarge(l.width, l.height);

    uint16_t extraCount = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extra);
    int colourSamples = 0;
    switch (l.photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
        colourSamples = 1;
        break;
    case PHOTOMETRIC_RGB:
        colourSamples = 3;
        break;
    case PHOTOMETRIC_SEPARATED: {
        uint16_t inks = INKSET_CMYK;
        TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
        colourSamples = inks == INKSET_CMYK ? 4 : 0;
        break;
    }
    case PHOTOMETRIC_YCBCR:
        if (compression == COMPRESSION_JPEG && TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
            colourSamples = 3;
        break;
    default:
        break;
    }
    if (colourSamples > 0 && l.samples > colourSamples && extra && extraCount <= l.samples - colourSamples) {
        const int first = l.samples - extraCount; // the extra samples come last
        for (int i = 0; i < extraCount; ++i)
            if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
                l.alphaSample = first + i;
                l.premultiplied = extra[i] == EXTRASAMPLE_ASSOCALPHA;
                break;
            }
    }
    // Old writers left out the extra-samples tag on RGBA: libtiff reads that as premultiplied too.
    if (l.photometric == PHOTOMETRIC_RGB && l.samples == 4 && extraCount == 0) {
        l.alphaSample = 3;
        l.premultiplied = true;
    }
    bool ours = colourSamples > 0 && l.samples >= colourSamples && l.alphaSample < l.samples;
    switch (l.format) {
    case SAMPLEFORMAT_UINT:
        ours = ours && l.bits >= 1 && l.bits <= 32;
        break;
    case SAMPLEFORMAT_INT:
        ours = ours && (l.bits == 8 || l.bits == 16 || l.bits == 32);
        break;
    case SAMPLEFORMAT_IEEEFP:
        ours = ours && (l.bits == 16 || l.bits == 32 || l.bits == 64);
        break;
    default:
        ours = false;
    }
    if (l.photometric == PHOTOMETRIC_PALETTE) {
        if (l.bits > 16 || l.format != SAMPLEFORMAT_UINT || !TIFFGetField(tif, TIFFTAG_COLORMAP, &l.map[0], &l.map[1], &l.map[2]))
            return damaged(io);
        const size_t entries = size_t(1) << l.bits;
        l.map8 = true;
        for (int c = 0; c < 3; ++c)
            for (size_t i = 0; i < entries; ++i)
                l.map8 = l.map8 && l.map[c][i] < 256;
    }

    // The peak: the frame, one row or tile (per plane for the RGBA reader), the raw strip or tile
    // that libtiff holds while decoding it, the strip tables and a margin for the codecs' state
    // (a JPEG strip's decoder, a deflate window).
    const uint64_t chunk = uint64_t(std::max<tmsize_t>(TIFFIsTiled(tif) ? TIFFTileSize(tif)
                                                       : ours ? TIFFScanlineSize(tif) : TIFFStripSize(tif), 0));
    const uint32_t chunks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t peak = AddBytes(FrameBytes(l.width, l.height), MulBytes(chunk, ours ? 1 : l.samples));
    peak = AddBytes(peak, largestRawChunk(tif, fileSize));
    peak = AddBytes(peak, AddBytes(MulBytes(l.width, 4), MulBytes(chunks, 16)));
    peak = AddBytes(peak, compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG
                              ? AddBytes(MulBytes(chunk, 3), 4 << 20) : 1 << 20);
    if (!FitsBudget(peak, budget))
        return TooLarge(l.width, l.height);

    const bool alpha = ours ? l.alphaSample >= 0 : true;
    QImage image(int(l.width), int(l.height),
                 !alpha ? QImage::Format_RGB32
                        : (!ours || l.premultiplied) ? QImage::Format_ARGB32_Premultiplied : QImage::Format_ARGB32);
    if (image.isNull())
        return TooLarge(l.width, l.height);
    io.readingPixels = true;
    bool rgbaAlpha = true;
    if (!(ours ? readSamples(tif, io, l, image) : readRgba(tif, io, image, rgbaAlpha)) || io.failed)
        return damaged(io);
    if (!rgbaAlpha)
        image.reinterpretAsFormat(QImage::Format_RGB32); // libtiff wrote alpha 255 throughout
    if (image.format() == QImage::Format_ARGB32)
        image.convertTo(QImage::Format_ARGB32_Premultiplied); // in place: same depth
    return Success(std::move(image));
}

} // namespace codec
