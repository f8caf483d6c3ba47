/*
 * Builds image files byte by byte for the decoder tests. It has encoders for BMP in several
 * layouts, JPEG, PNG, GIF, TIFF and ICO, helpers that cut or scramble a file, and helpers that
 * patch a valid file's header (including JPEG XR files made by Jxr) to claim huge dimensions.
 * Private helpers write little- and big-endian integers, the BMP headers and a first-appearance
 * palette that the BMP and GIF paths share. ImageFixtures gathers them into a table built once;
 * each entry holds a name, a kind, a function that makes the bytes on demand and, for complete
 * images, the expected size and pixel probes. MakeImageFixtures writes every entry into a
 * directory through WriteFile.
 */
#include "ImageFixtures.h"

#include "FileNames.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QMap>
#include <QtEndian>

#include <fcntl.h>
#include <gif_lib.h>
#include <random>
#include <turbojpeg.h>
#include <unistd.h>

namespace fixtures {

namespace {

// Writes the low 16 bits of v, low byte first; higher bits are dropped, so a caller may pass a
// 32-bit value such as a negated height and get its low half.
void putLE16(QByteArray& out, uint32_t v)
{
    out.append(char(v & 0xFF));
    out.append(char((v >> 8) & 0xFF));
}

// Low half first, each half little-endian: 0x11223344 becomes the bytes 44 33 22 11.
void putLE32(QByteArray& out, uint32_t v)
{
    putLE16(out, v & 0xFFFF);
    putLE16(out, v >> 16);
}

// Most significant byte first, as PNG chunk fields need: 60000 (0x0000EA60) becomes 00 00 EA 60.
void putBE32(QByteArray& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xFF));
}

// Overwrites four bytes in place, little-endian; the array must already hold at least at + 4
// bytes, because nothing here grows it.
void setLE32(QByteArray& out, qsizetype at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = char((v >> (8 * i)) & 0xFF);
}

// Every encoder reads pixels through this, so qRed, qAlpha and the like see non-premultiplied ARGB
// whatever the source format was.
QImage argb(const QImage& image) { return image.convertToFormat(QImage::Format_ARGB32); }

// Any pixel with alpha below 255 makes the image count as transparent; an image with no pixels
// counts as opaque.
bool opaque(const QImage& image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) < 255)
                return false;
    return true;
}

// A directory entry's value in a JPEG XR container, 0 when absent.
uint32_t jxrTag(const QByteArray& jxr, uint16_t wanted, qsizetype* at = nullptr)
{
    // Anything shorter than the 8-byte header yields 0, the same as a missing tag.
    if (jxr.size() < 8)
        return 0;
    // The directory's offset is the 32-bit value at byte 4 and its entry count the 16-bit value
    // there; entries are 12 bytes each, with the tag id in their first two bytes and the value at
    // offset 8.
    const uint32_t dir = qFromLittleEndian<quint32>(jxr.constData() + 4);
    const uint32_t count = qFromLittleEndian<quint16>(jxr.constData() + dir);
    for (uint32_t i = 0; i < count; ++i) {
        const qsizetype entry = dir + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(jxr.constData() + entry) == wanted) {
            // Gets the file offset of the value so callers can rewrite it with setLE32; it is left
            // untouched when the tag is missing.
            if (at)
                *at = entry + 8;
            return qFromLittleEndian<quint32>(jxr.constData() + entry + 8);
        }
    }
    return 0;
}

// BITMAPFILEHEADER for a file of the given size whose pixels start at offBits.
QByteArray bmpFileHeader(uint32_t fileSize, uint32_t offBits)
{
    // 14 bytes: the signature, the file size, two reserved 16-bit zeros written as one 32-bit
    // zero, then the pixel offset.
    QByteArray out("BM");
    putLE32(out, fileSize);
    putLE32(out, 0);
    putLE32(out, offBits);
    return out;
}

// The first 40 bytes of a BITMAPINFOHEADER (or of a larger one, headerSize naming it).
QByteArray bmpInfoHeader(uint32_t headerSize, int width, int height, int bitCount, uint32_t compression,
                         uint32_t imageSize, uint32_t colours = 0)
{
    QByteArray out;
    putLE32(out, headerSize);
    // Width and height are stored as two's complement, so a negative height (a top-down bitmap)
    // passes through unchanged.
    putLE32(out, uint32_t(width));
    putLE32(out, uint32_t(height));
    // One plane; compression, image size, resolution, colours used and a final zero follow, 40
    // bytes in all.
    putLE16(out, 1);
    putLE16(out, uint32_t(bitCount));
    putLE32(out, compression);
    putLE32(out, imageSize);
    putLE32(out, 2835); // 72 dpi
    putLE32(out, 2835);
    putLE32(out, colours);
    putLE32(out, 0);
    return out;
}

// Distinct opaque colours of an image, in order of first appearance, and each pixel's index.
QList<QRgb> paletteOf(const QImage& image, QList<int>* indices = nullptr, int* transparent = nullptr)
{
    QList<QRgb> colours;
    QMap<QRgb, int> index;
    bool anyTransparent = false;
    // Alpha is forced to 255 for both the key and the stored colour, so a half-transparent red and
    // an opaque red share one entry; only alpha 0 counts as transparent.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) == 0) {
                anyTransparent = true;
                continue;
            }
            if (!index.contains(p | 0xFF000000)) {
                index.insert(p | 0xFF000000, int(colours.size()));
                colours.append(p | 0xFF000000);
            }
        }
    // Transparent pixels share one extra black entry placed after all opaque colours. Example:
    // Halves(6, 4, 0, blue) yields the colours {blue, black} with transparent index 1.
    const int transparentIndex = anyTransparent ? int(colours.size()) : -1;
    if (anyTransparent)
        colours.append(qRgb(0, 0, 0));
    if (transparent)
        *transparent = transparentIndex;
    // A second pass, so indices point into the finished list in row-major order (y * width + x);
    // transparent pixels take transparentIndex and others their colour's first-appearance index.
    if (indices) {
        indices->clear();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                indices->append(qAlpha(p) == 0 ? transparentIndex : index.value(p | 0xFF000000));
            }
    }
    return colours;
}

QByteArray encodeJpeg(const unsigned char* pixels, int width, int pitch, int height, int format, int quality)
{
    // TJSAMP_444 keeps chroma at full resolution. The result is empty if compression fails, and
    // the output buffer is freed either way.
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    QByteArray result;
    if (tjCompress2(tj, pixels, width, pitch, height, format, &out, &size, TJSAMP_444, quality, 0) == 0)
        result = QByteArray(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(tj);
    return result;
}

// giflib output callback: EGifOpen receives the QByteArray as user data, and each write is
// appended to it; returning the full length tells giflib every byte was taken.
int appendToArray(GifFileType* gif, const GifByteType* data, int length)
{
    static_cast<QByteArray*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
    return length;
}

// giflib wants colour tables of 2, 4, ... 256 entries.
ColorMapObject* makeMap(const QList<QRgb>& colours)
{
    // Picks the smallest power of two, at least 2, that holds every colour: 3 colours give 4
    // entries and 1 colour gives 2; the unused entries stay black.
    int size = 2;
    while (size < colours.size())
        size *= 2;
    QList<GifColorType> entries(size, GifColorType{0, 0, 0});
    for (int i = 0; i < colours.size(); ++i)
        entries[i] = GifColorType{GifByteType(qRed(colours[i])), GifByteType(qGreen(colours[i])),
                                  GifByteType(qBlue(colours[i]))};
    return GifMakeMapObject(size, entries.data());
}

// Lists rows in the order of the four GIF interlace passes. For a height of 20 that is 0, 8, 16,
// then 4, 12, then 2, 6, 10, 14, 18, then the odd rows 1 to 19.
QList<int> interlacedRows(int height)
{
    QList<int> rows;
    const int start[4] = {0, 4, 2, 1};
    const int step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < height; y += step[pass])
            rows.append(y);
    return rows;
}

// One TIFF directory entry.
struct TTag {
    uint16_t tag;
    uint16_t type; // 3 SHORT, 4 LONG
    uint32_t count;
    uint32_t value; // the value, or the offset of the values
};

} // namespace

QImage Solid(int width, int height, QRgb argb)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(argb);
    return image;
}

// Columns below width / 2 take left: at width 13 that is columns 0 to 5, and the other 7 take
// right.
QImage Halves(int width, int height, QRgb left, QRgb right)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, x < width / 2 ? left : right);
    return image;
}

// A fixed seed gives the same image on every run. Each pixel draws one of 216 colours whose three
// base-6 digits are scaled by 51, so v = 37 gives (51, 0, 51).
QImage Pattern(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32);
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned v = random() % 216;
            image.setPixel(x, y, qRgb(int(v / 36) * 51, int(v / 6 % 6) * 51, int(v % 6) * 51));
        }
    return image;
}

QByteArray Bmp24(const QImage& source)
{
    const QImage image = argb(source);
    // Rows of 3 bytes per pixel are padded to a multiple of 4: width 13 needs 39 bytes and is
    // stored as 40.
    const int rowBytes = (image.width() * 3 + 3) & ~3;
    const uint32_t dataSize = uint32_t(rowBytes * image.height());
    // The two headers total 54 bytes (14 + 40), so the pixels start at 54.
    QByteArray out = bmpFileHeader(54 + dataSize, 54);
    out += bmpInfoHeader(40, image.width(), image.height(), 24, 0, dataSize);
    // Bottom-up, as the positive height in the header says: the last image row is written first,
    // in blue, green, red order.
    for (int y = image.height() - 1; y >= 0; --y) {
        QByteArray row;
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            row.append(char(qBlue(p)));
            row.append(char(qGreen(p)));
            row.append(char(qRed(p)));
        }
        row.append(QByteArray(rowBytes - row.size(), '\0'));
        out += row;
    }
    return out;
}

QByteArray Bmp32Bitfields(const QImage& source)
{
    const QImage image = argb(source);
    const uint32_t dataSize = uint32_t(image.width() * image.height() * 4);
    // The 108-byte header is the 40-byte base, four masks, the colour-space type and 48 bytes of
    // end points and gamma; 32-bit rows need no padding.
    const uint32_t offBits = 14 + 108;
    QByteArray out = bmpFileHeader(offBits + dataSize, offBits);
    out += bmpInfoHeader(108, image.width(), image.height(), 32, 3, dataSize);
    // The red, green, blue and alpha masks match the ARGB32 value written little-endian below, so
    // each pixel is stored as its QRgb: blue, green, red, alpha in memory.
    putLE32(out, 0x00FF0000);
    putLE32(out, 0x0000FF00);
    putLE32(out, 0x000000FF);
    putLE32(out, 0xFF000000);
    putLE32(out, 0x73524742); // 'sRGB'
    out.append(QByteArray(36 + 12, '\0')); // end points, gamma
    for (int y = image.height() - 1; y >= 0; --y)
        for (int x = 0; x < image.width(); ++x)
            putLE32(out, image.pixel(x, y));
    return out;
}

QByteArray BmpRle8(const QImage& source)
{
    const QImage image = argb(source);
    QList<int> indices;
    // Transparent pixels land in the palette's extra black entry, so this format drops
    // transparency.
    const QList<QRgb> colours = paletteOf(image, &indices);
    QByteArray data;
    const int w = image.width();
    for (int y = image.height() - 1; y >= 0; --y) {
        int x = 0;
        // Only encoded runs are written, each at most 255 pixels and never crossing a row: a
        // 16-wide row of 8 red then 8 blue becomes 8, 0, 8, 1, then the end-of-line pair.
        while (x < w) {
            const int value = indices[y * w + x];
            int run = 1;
            while (x + run < w && run < 255 && indices[y * w + x + run] == value)
                ++run;
            data.append(char(run));
            data.append(char(value));
            x += run;
        }
        data.append('\0');
        // Rows go bottom-up, so y == 0 is the last row written, and its pair ends the data rather
        // than the line.
        data.append(char(y == 0 ? 1 : 0)); // end of line, end of bitmap after the top row
    }
    // Palette entries take 4 bytes each: blue, green, red and a zero.
    const uint32_t offBits = uint32_t(14 + 40 + 4 * colours.size());
    QByteArray out = bmpFileHeader(offBits + uint32_t(data.size()), offBits);
    out += bmpInfoHeader(40, w, image.height(), 8, 1, uint32_t(data.size()), uint32_t(colours.size()));
    for (const QRgb c : colours) {
        out.append(char(qBlue(c)));
        out.append(char(qGreen(c)));
        out.append(char(qRed(c)));
        out.append('\0');
    }
    return out + data;
}

// Scales an 8-bit value to n bits by repeating its byte until n bits are filled, then keeping the
// top n. So 255 at 5 bits gives 31, and 0xAB at 10 bits builds 0xABAB and shifts it right by 6,
// giving 686, whose top 8 bits are 0xAB again.
uint32_t ChannelBits(uint8_t v, int n)
{
    uint64_t r = 0;
    int filled = 0;
    while (filled < n) {
        r = (r << 8) | v;
        filled += 8;
    }
    return uint32_t(r >> (filled - n));
}

QByteArray Bmp(const QImage& source, const TBmpLayout& layout)
{
    const QImage image = argb(source);
    const int w = image.width(), h = image.height(), bits = layout.bitCount;
    // A 12-byte header is the core form, with 16-bit fields and 3-byte palette entries.
    const bool core = layout.headerSize == 12;
    // Any non-zero mask turns on bit fields (compression 3); all-zero masks select the default
    // layouts below.
    const bool fields = layout.masks[0] | layout.masks[1] | layout.masks[2] | layout.masks[3];
    QList<int> indices;
    QList<QRgb> colours;
    if (bits <= 8)
        colours = paletteOf(image, &indices);
    // Rows are padded to whole 32-bit words: 13 pixels at 4 bits take 52 bits, rounded up to 64,
    // so 8 bytes.
    const int rowBytes = (w * bits + 31) / 32 * 4;
    QByteArray pixels;
    for (int i = 0; i < h; ++i) {
        // topDown writes image row 0 first and gives the header a negative height; otherwise the
        // bottom row comes first.
        const int y = layout.topDown ? i : h - 1 - i;
        QByteArray row(rowBytes, '\0');
        for (int x = 0; x < w; ++x) {
            const QRgb p = image.pixel(x, y);
            if (bits <= 8) {
                const int index = indices[y * w + x];
                const int bit = x * bits;
                // Packs indices from the most significant bit: at 4 bits, x = 3 starts at bit 12,
                // so it goes in byte 1 with shift 0, the low nibble. The image needs at most
                // 2^bits distinct colours for every index to fit its slot.
                row[bit / 8] = char(uchar(row[bit / 8]) | (index << (8 - bits - bit % 8)));
            } else if (bits == 24) {
                row[x * 3] = char(qBlue(p));
                row[x * 3 + 1] = char(qGreen(p));
                row[x * 3 + 2] = char(qRed(p));
            } else {
                uint32_t v = 0;
                const uint8_t channel[4] = {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p)), uint8_t(qAlpha(p))};
                const uint32_t defaults16[4] = {0x7C00, 0x03E0, 0x001F, 0};
                const uint32_t defaults32[4] = {0xFF0000, 0xFF00, 0xFF, 0};
                for (int c = 0; c < 4; ++c) {
                    // With no masks given, 16-bit uses 5-5-5 and 32-bit uses 8-8-8, both without
                    // alpha.
                    const uint32_t mask = fields ? layout.masks[c] : bits == 16 ? defaults16[c] : defaults32[c];
                    if (!mask)
                        continue;
                    // The mask's lowest set bit gives the shift and its run of ones the width:
                    // 0x7C00 gives shift 10 and 5 bits.
                    const int shift = __builtin_ctz(mask);
                    const int n = 32 - __builtin_clz(mask >> shift);
                    v |= ChannelBits(channel[c], n) << shift;
                }
                // The value is stored little-endian in bits / 8 bytes.
                for (int b = 0; b < bits / 8; ++b)
                    row[x * (bits / 8) + b] = char((v >> (8 * b)) & 0xFF);
            }
        }
        pixels += row;
    }
    QByteArray masks;
    // With a 40-byte header, the three masks follow it as a separate 12-byte block; larger headers
    // carry them inside, below.
    if (fields && layout.headerSize == 40)
        for (int c = 0; c < 3; ++c)
            putLE32(masks, layout.masks[c]);
    QByteArray palette;
    for (const QRgb c : colours) {
        palette.append(char(qBlue(c)));
        palette.append(char(qGreen(c)));
        palette.append(char(qRed(c)));
        if (!core)
            palette.append('\0');
    }
    QByteArray header;
    if (core) {
        putLE32(header, 12);
        putLE16(header, uint32_t(w));
        putLE16(header, uint32_t(layout.topDown ? -h : h));
        putLE16(header, 1);
        putLE16(header, uint32_t(bits));
    } else {
        header = bmpInfoHeader(layout.headerSize, w, layout.topDown ? -h : h, bits, fields ? 3 : 0,
                               uint32_t(pixels.size()), uint32_t(colours.size()));
        // A 52-byte header holds three masks, and headers of 56 bytes or more also hold alpha's.
        if (layout.headerSize >= 52)
            for (int c = 0; c < (layout.headerSize >= 56 ? 4 : 3); ++c)
                putLE32(header, layout.masks[c]);
        if (layout.headerSize >= 108) {
            putLE32(header, 0x73524742); // 'sRGB'
            header.append(QByteArray(48, '\0'));
        }
        // Zero-pads to the declared size, such as 124, beyond the fields written above.
        header.append(QByteArray(int(layout.headerSize) - int(header.size()), '\0'));
    }
    // offBits counts the 14-byte file header and everything before the pixels; zeroOffset writes 0
    // in its place while the file size stays correct.
    const uint32_t offBits = uint32_t(14 + header.size() + masks.size() + palette.size());
    return bmpFileHeader(offBits + uint32_t(pixels.size()), layout.zeroOffset ? 0 : offBits) + header + masks +
           palette + pixels;
}

// Wraps a stream the caller has already run-length coded, unchanged. 8 bits gets compression 1 and
// any other bit count gets 2, with a 40-byte header and 4-byte palette entries.
QByteArray BmpRle(int width, int height, int bits, const QList<QRgb>& palette, const QByteArray& stream)
{
    const uint32_t offBits = uint32_t(14 + 40 + 4 * palette.size());
    QByteArray out = bmpFileHeader(offBits + uint32_t(stream.size()), offBits);
    out += bmpInfoHeader(40, width, height, bits, bits == 8 ? 1 : 2, uint32_t(stream.size()),
                         uint32_t(palette.size()));
    for (const QRgb c : palette) {
        out.append(char(qBlue(c)));
        out.append(char(qGreen(c)));
        out.append(char(qRed(c)));
        out.append('\0');
    }
    return out + stream;
}

QByteArray Jpeg(const QImage& source, int quality)
{
    // RGB32 pixels sit in memory as B, G, R, X on little-endian hosts and X, R, G, B on big-endian
    // ones, hence the pixel-format choice below.
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    return encodeJpeg(image.constBits(), image.width(), int(image.bytesPerLine()), image.height(),
                      Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB, quality);
}

QByteArray JpegWithOrientation(const QImage& image, int orientation)
{
    // APP1 "Exif": a little-endian TIFF header and one directory holding Orientation (0x0112).
    QByteArray tiff("II*\0", 4);
    // Offset 8: the directory follows the 8-byte TIFF header directly, with one entry.
    putLE32(tiff, 8);
    putLE16(tiff, 1);
    putLE16(tiff, 0x0112);
    putLE16(tiff, 3);
    putLE32(tiff, 1);
    // A SHORT with count 1 sits in the first two bytes of the 4-byte value field, then two padding
    // bytes; the zero after that ends the directory chain.
    putLE16(tiff, uint32_t(orientation));
    putLE16(tiff, 0);
    putLE32(tiff, 0);
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray app1("\xFF\xE1", 2);
    // The segment length is big-endian and counts its own two bytes but not the marker.
    app1.append(char((payload.size() + 2) >> 8));
    app1.append(char((payload.size() + 2) & 0xFF));
    app1 += payload;
    QByteArray jpeg = Jpeg(image);
    // Inserted at offset 2, right after the start-of-image marker and ahead of everything the
    // encoder wrote.
    return jpeg.insert(2, app1);
}

QByteArray CmykJpeg(int width, int height, int c, int m, int y, int k)
{
    QByteArray pixels;
    // Every pixel gets the same four bytes in C, M, Y, K order, with a row pitch of width * 4;
    // quality 100.
    for (int i = 0; i < width * height; ++i) {
        pixels.append(char(c));
        pixels.append(char(m));
        pixels.append(char(y));
        pixels.append(char(k));
    }
    return encodeJpeg(reinterpret_cast<const unsigned char*>(pixels.constData()), width, width * 4, height, TJPF_CMYK,
                      100);
}

QByteArray Png(const QImage& image)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Opaque images are converted to RGB32 so the file is written without an alpha channel; others
    // keep theirs.
    writer.write(opaque(image) ? image.convertToFormat(QImage::Format_RGB32) : image);
    return out;
}

QByteArray Gif(int screenWidth, int screenHeight, const QList<TGifFrame>& frames, bool interlaced, bool globalPalette)
{
    QByteArray out;
    int error = 0;
    // Every write goes to out through appendToArray; if giflib cannot open, the result is an empty
    // array.
    GifFileType* gif = EGifOpen(&out, appendToArray, &error);
    if (!gif)
        return {};
    // Marks the file as GIF89a, the version that has the graphics control blocks written below.
    EGifSetGifVersion(gif, true);

    QList<QRgb> shared;
    int sharedTransparent = -1;
    if (globalPalette) {
        // All frames side by side, so one palette covers them.
        int width = 0, height = 0;
        for (const TGifFrame& f : frames) {
            width += f.image.width();
            height = std::max(height, f.image.height());
        }
        QImage strip(width, height, QImage::Format_ARGB32);
        // Where a frame is shorter than the tallest, the strip's gap is filled with the first
        // frame's top-left pixel so it adds no colour of its own.
        strip.fill(frames.isEmpty() ? 0u : frames.first().image.pixel(0, 0));
        int x = 0;
        for (const TGifFrame& f : frames) {
            for (int fy = 0; fy < f.image.height(); ++fy)
                for (int fx = 0; fx < f.image.width(); ++fx)
                    strip.setPixel(x + fx, fy, f.image.pixel(fx, fy));
            x += f.image.width();
        }
        shared = paletteOf(strip, nullptr, &sharedTransparent);
    }
    // The screen carries a colour table only with a shared palette; otherwise each frame carries
    // its own table below.
    ColorMapObject* screenMap = globalPalette ? makeMap(shared) : nullptr;
    EGifPutScreenDesc(gif, screenWidth, screenHeight, 8, 0, screenMap);
    GifFreeMapObject(screenMap);

    for (const TGifFrame& frame : frames) {
        const QImage image = argb(frame.image);
        QList<int> indices;
        int transparent = -1;
        QList<QRgb> colours = paletteOf(image, &indices, &transparent);
        if (globalPalette) {
            // Re-index against the shared table.
            for (int& i : indices)
                i = i == transparent ? sharedTransparent : int(shared.indexOf(colours[i]));
            transparent = sharedTransparent;
        }
        // Graphics control block: the transparency flag, a delay of 10 hundredths of a second
        // stored low byte first, then the transparent index.
        const GifByteType control[4] = {GifByteType(transparent >= 0 ? 1 : 0), 10, 0,
                                        GifByteType(transparent >= 0 ? transparent : 0)};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
        ColorMapObject* map = globalPalette ? nullptr : makeMap(colours);
        EGifPutImageDesc(gif, frame.left, frame.top, image.width(), image.height(), interlaced, map);
        GifFreeMapObject(map);
        QList<int> rows;
        if (interlaced)
            rows = interlacedRows(image.height());
        else
            for (int y = 0; y < image.height(); ++y)
                rows.append(y);
        // Rows are written in stored order: the interlace pass order, or top to bottom.
        QList<GifPixelType> line(image.width());
        for (const int y : rows) {
            for (int x = 0; x < image.width(); ++x)
                line[x] = GifPixelType(indices[y * image.width() + x]);
            EGifPutLine(gif, line.data(), image.width());
        }
    }
    EGifCloseFile(gif, &error);
    return out;
}

QByteArray Tiff(const QList<QImage>& pages, bool deflate, int orientation)
{
    // Little-endian header, with the first directory at offset 8.
    QByteArray out("II*\0", 4);
    putLE32(out, 8);
    for (qsizetype page = 0; page < pages.size(); ++page) {
        const QImage image = argb(pages[page]);
        // Four samples per pixel only for pages with some transparency; those also get tag 338
        // below.
        const bool alpha = !opaque(image);
        const int samples = alpha ? 4 : 3;
        QByteArray strip;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = image.pixel(x, y);
                strip.append(char(qRed(p)));
                strip.append(char(qGreen(p)));
                strip.append(char(qBlue(p)));
                if (alpha)
                    strip.append(char(qAlpha(p)));
            }
        if (deflate)
            strip = qCompress(strip).mid(4); // a zlib stream without Qt's length prefix

        // The directory first, then its values, then the strip: a cut file loses pixels first.
        QList<TTag> tags = {
            {256, 4, 1, uint32_t(image.width())},
            {257, 4, 1, uint32_t(image.height())},
            {258, 3, uint32_t(samples), 0}, // offset filled in below
            {259, 3, 1, deflate ? 8u : 1u},
            {262, 3, 1, 2},
            {273, 4, 1, 0}, // strip offset, below
            {274, 3, 1, uint32_t(orientation)},
            {277, 3, 1, uint32_t(samples)},
            {278, 4, 1, uint32_t(image.height())},
            {279, 4, 1, uint32_t(strip.size())},
            {284, 3, 1, 1},
        };
        if (orientation == 0)
            tags.removeIf([](const TTag& t) { return t.tag == 274; });
        // Appended last, which keeps the tags in ascending order, since 338 is larger than every
        // tag above.
        if (alpha)
            tags.append({338, 3, 1, 2}); // unassociated alpha
        // Worked layout for a first page with 10 tags: the directory at 8 takes 2 + 120 + 4 = 126
        // bytes, the sample sizes start at 134, and with 3 samples the strip starts at 140.
        const uint32_t dirAt = uint32_t(out.size());
        const uint32_t dirSize = uint32_t(2 + 12 * tags.size() + 4);
        const uint32_t bitsAt = dirAt + dirSize;
        const uint32_t stripAt = bitsAt + uint32_t(2 * samples);
        // The next page starts after the strip, rounded up to an even offset; the last page writes
        // 0, which ends the chain.
        const uint32_t nextAt = page + 1 < pages.size() ? uint32_t(stripAt + strip.size() + (strip.size() & 1)) : 0;
        putLE16(out, uint32_t(tags.size()));
        for (TTag t : tags) {
            if (t.tag == 258)
                t.value = bitsAt;
            if (t.tag == 273)
                t.value = stripAt;
            putLE16(out, t.tag);
            putLE16(out, t.type);
            putLE32(out, t.count);
            // A SHORT with count 1 goes in the first two bytes of the value field; other entries
            // hold a 32-bit value or, for tag 258 and its several sizes, an offset.
            if (t.type == 3 && t.count == 1) {
                putLE16(out, t.value);
                putLE16(out, 0);
            } else {
                putLE32(out, t.value);
            }
        }
        putLE32(out, nextAt);
        // The sample sizes that tag 258 points to: 8 bits for each channel.
        for (int s = 0; s < samples; ++s)
            putLE16(out, 8);
        out += strip;
        if (strip.size() & 1)
            out.append('\0');
    }
    return out;
}

QByteArray Ico(const QList<TIcoEntry>& entries)
{
    QList<QByteArray> blobs;
    for (const TIcoEntry& e : entries) {
        const QImage image = argb(e.image);
        if (e.png) {
            blobs.append(Png(image));
            continue;
        }
        // Rows of the 1-bit AND mask are padded to 32-bit words: width 16 needs 4 bytes per row.
        const int maskRow = (image.width() + 31) / 32 * 4;
        const uint32_t size = uint32_t(image.width() * image.height() * 4 + maskRow * image.height());
        // The DIB header gives twice the height, to cover both the colour image and the mask that
        // follows it.
        QByteArray dib = bmpInfoHeader(40, image.width(), image.height() * 2, 32, 0, size);
        for (int y = image.height() - 1; y >= 0; --y)
            for (int x = 0; x < image.width(); ++x)
                putLE32(dib, image.pixel(x, y));
        dib.append(QByteArray(maskRow * image.height(), '\0')); // AND mask: everything shows
        blobs.append(dib);
    }
    QByteArray out;
    putLE16(out, 0);
    putLE16(out, 1);
    putLE16(out, uint32_t(entries.size()));
    // Image data starts after the 6-byte header and one 16-byte entry per image, in entry order.
    uint32_t offset = uint32_t(6 + 16 * entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const QImage& image = entries[i].image;
        // A width or height of 256 or more is written as 0.
        out.append(char(image.width() < 256 ? image.width() : 0));
        out.append(char(image.height() < 256 ? image.height() : 0));
        out.append('\0'); // colour count
        out.append('\0');
        putLE16(out, 1);
        putLE16(out, 32);
        putLE32(out, uint32_t(blobs[i].size()));
        putLE32(out, offset);
        offset += uint32_t(blobs[i].size());
    }
    for (const QByteArray& blob : blobs)
        out += blob;
    return out;
}

// Keeps the first size × keep bytes, rounded down: a 1000-byte file at 0.6 keeps 600.
QByteArray Truncated(const QByteArray& file, double keep) { return file.left(qsizetype(file.size() * keep)); }

// Replaces count bytes from start with values from a seeded generator, the same for the same seed;
// positions past the end are skipped, so the size never changes.
QByteArray Corrupted(const QByteArray& file, qsizetype start, int count, unsigned seed)
{
    QByteArray out = file;
    std::mt19937 random(seed);
    for (qsizetype i = start; i < start + count && i < out.size(); ++i)
        out[i] = char(random() & 0xFF);
    return out;
}

QByteArray PngBomb()
{
    // A real PNG: one IDAT holding a few rows of zeros; the decoder must refuse at the header.
    QByteArray png = Png(Solid(8, 8, qRgb(0, 0, 0)));
    // IHDR is the first chunk: width at 16, height at 20, its CRC at 29.
    QByteArray ihdr = png.mid(12, 17);
    // Width and height both become 60000 inside the copy of the chunk.
    QByteArray size;
    putBE32(size, 60000);
    putBE32(size, 60000);
    ihdr.replace(4, 8, size);
    png.replace(12, 17, ihdr);
    // The standard CRC-32 that PNG uses, taken over the chunk type and data (the 17 bytes copied
    // above), so the forged header still passes its checksum and the decoder has to judge the size
    // itself.
    const quint32 crc = ~[](const QByteArray& d) {
        quint32 c = 0xFFFFFFFFu;
        for (const char ch : d) {
            c ^= quint8(ch);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c;
    }(ihdr);
    QByteArray crcBytes;
    putBE32(crcBytes, crc);
    png.replace(29, 4, crcBytes);
    return png;
}

QByteArray GifBomb()
{
    // Hand-built: a 65535 × 65535 screen and one frame of the same size, a two-entry colour table
    // and a single LZW sub-block.
    QByteArray out("GIF89a");
    putLE16(out, 65535);
    putLE16(out, 65535);
    out.append(char(0x80)); // global table of 2 colours
    out.append('\0');
    out.append('\0');
    out.append(QByteArray("\0\0\0\xFF\xFF\xFF", 6));
    out.append(',');
    putLE16(out, 0);
    putLE16(out, 0);
    putLE16(out, 65535);
    putLE16(out, 65535);
    out.append('\0');
    out.append('\2');                        // LZW minimum code size
    out.append(QByteArray("\1\x2C\0", 3)); // clear, then end of information
    out.append(';');
    return out;
}

QByteArray JpegBomb()
{
    QByteArray jpeg = Jpeg(Solid(8, 8, qRgb(10, 20, 30)));
    // The SOF0 segment: FF C0, length, precision, then height and width.
    const qsizetype sof = jpeg.indexOf(QByteArray("\xFF\xC0", 2));
    // If the encoder wrote no baseline frame marker, an empty array is returned.
    if (sof < 0)
        return {};
    // After the marker (2 bytes), the length (2) and the precision (1), the height and width are
    // big-endian 16-bit values at offsets 5 and 7; both become 65000.
    jpeg[sof + 5] = char(65000 >> 8);
    jpeg[sof + 6] = char(65000 & 0xFF);
    jpeg[sof + 7] = char(65000 >> 8);
    jpeg[sof + 8] = char(65000 & 0xFF);
    return jpeg;
}

QByteArray BmpBomb()
{
    // A 60000 × 60000 RLE8 bitmap with two 4-byte palette entries (hence the 8) and a two-byte
    // stream that ends at once.
    const uint32_t offBits = 14 + 40 + 8;
    QByteArray out = bmpFileHeader(offBits + 2, offBits);
    out += bmpInfoHeader(40, 60000, 60000, 8, 1, 2, 2);
    out.append(QByteArray("\0\0\0\0\xFF\xFF\xFF\0", 8));
    out.append(QByteArray("\0\1", 2)); // end of bitmap
    return out;
}

QByteArray TiffBomb()
{
    QByteArray out = Tiff({Solid(4, 4, qRgb(1, 2, 3))});
    // The first directory's width and height entries, right after the entry count at 8.
    setLE32(out, 8 + 2 + 8, 65536);
    // Entry 1's value, the height.
    setLE32(out, 8 + 2 + 12 + 8, 32768);
    // Rows per strip follows the height.
    setLE32(out, 8 + 2 + 7 * 12 + 8, 32768);
    return out;
}

QByteArray IcoBomb()
{
    const QByteArray png = PngBomb();
    // Keeps the ICO header and the single entry of a PNG icon, 22 bytes; that entry's offset
    // already points at byte 22, where the bomb is appended.
    QByteArray out = Ico({TIcoEntry{Solid(8, 8, qRgb(0, 0, 0)), true}}).left(6 + 16);
    // Bytes 8 to 11 of the entry hold the image size, set here to the bomb's length.
    setLE32(out, 6 + 8, uint32_t(png.size()));
    return out + png;
}

QByteArray JxrWithOrientation(const QImage& image, int orientation)
{
    QByteArray jxr = Jxr(image, TJxrPixels::Bgr24);
    qsizetype at = 0;
    jxrTag(jxr, 0xBC02, &at);
    // at stays 0 when the tag is missing, and then the file is returned as Jxr made it.
    if (at)
        setLE32(jxr, at, uint32_t(orientation));
    return jxr;
}

QByteArray JxrBomb()
{
    QByteArray jxr = Jxr(Solid(16, 16, qRgb(10, 20, 30)), TJxrPixels::Bgr24);
    // Each of the two tags is overwritten with 60000 when present; a missing one is skipped.
    for (const uint16_t tag : {0xBC80, 0xBC81}) {
        qsizetype at = 0;
        if (jxrTag(jxr, tag, &at))
            setLE32(jxr, at, 60000);
    }
    return jxr;
}
bool WriteFile(const QString& path, const QByteArray& bytes)
{
    // Creates the file or truncates it, with mode 0644.
    const int fd = ::open(EncodeFileName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    // Keeps writing until every byte is out, and stops on an error or a zero-byte write. An empty
    // array just leaves an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    // True only if every byte went out and the close succeeded.
    return ::close(fd) == 0 && done == bytes.size();
}

const QList<TImageFixture>& ImageFixtures()
{
    using K = TFixtureKind;
    // The table is built once, on the first call, and then shared; each fixture's bytes come from
    // a function run on demand rather than being stored.
    static const QList<TImageFixture> table = [] {
        const QRgb red = qRgb(200, 30, 60), green = qRgb(30, 180, 60), blue = qRgb(20, 40, 220);
        const QRgb halfRed = qRgba(255, 0, 0, 128);
        const QImage pattern = Pattern(64, 48);
        // Rows of an interlaced GIF, each its own colour, so a row in the wrong place shows.
        QImage rows(8, 20, QImage::Format_ARGB32);
        QList<TPixelProbe> rowProbes;
        for (int y = 0; y < rows.height(); ++y) {
            const QRgb c = qRgb(y * 12, 255 - y * 12, (y * 40) % 256);
            for (int x = 0; x < rows.width(); ++x)
                rows.setPixel(x, y, c);
            // Each row is probed at column 3 for its own colour.
            rowProbes.append({3, y, c});
        }
        QImage transparentGif = Halves(6, 4, 0, blue);
        // Failing fixtures set only the name, kind and generator; the size and probe fields keep
        // their defaults.
        auto failing = [](const char* name, TFixtureKind kind, std::function<QByteArray()> bytes) {
            TImageFixture f;
            f.name = QString::fromLatin1(name);
            f.kind = kind;
            f.bytes = std::move(bytes);
            return f;
        };

        QList<TImageFixture> t = {
            // Complete images of every format, solid or split colours that the probes check.
            {"red.bmp", K::Image, [=] { return Bmp24(Solid(13, 7, red)); }, 13, 7, false, 0, {{0, 0, red}, {12, 6, red}}},
            {"bitfields.bmp", K::Image, [=] { return Bmp32Bitfields(Halves(12, 8, halfRed, green)); }, 12, 8, true, 2,
             {{0, 0, halfRed}, {11, 7, green}}},
            {"rle8.bmp", K::Image, [=] { return BmpRle8(Halves(16, 12, red, blue)); }, 16, 12, false, 0,
             {{0, 0, red}, {7, 11, red}, {8, 0, blue}, {15, 11, blue}}},
            {"green.jpg", K::Image, [=] { return Jpeg(Solid(24, 16, green)); }, 24, 16, false, 6,
             {{0, 0, green}, {23, 15, green}}},
            {"exif6.jpg", K::Image, [=] { return JpegWithOrientation(Halves(48, 16, red, blue), 6); }, 48, 16, false, 8,
             {{4, 8, red}, {44, 8, blue}}},
            {"cmyk.jpg", K::Image, [] { return CmykJpeg(16, 16, 255, 128, 0, 200); }, 16, 16, false, 4,
             {{0, 0, qRgb(200, 100, 0)}, {15, 15, qRgb(200, 100, 0)}}},
            {"blue.png", K::Image, [=] { return Png(Solid(10, 6, blue)); }, 10, 6, false, 0, {{0, 0, blue}, {9, 5, blue}}},
            {"alpha.png", K::Image, [=] { return Png(Halves(8, 8, halfRed, 0)); }, 8, 8, true, 2,
             {{0, 0, halfRed}, {7, 7, 0}}},
            // Carries an Adobe RGB profile: pixels come back as stored, the profile dropped.
            {"profile.png", K::Image,
             [=] {
                 QImage image = Solid(6, 4, red);
                 image.setColorSpace(QColorSpace(QColorSpace::AdobeRgb));
                 return Png(image);
             },
             6, 4, false, 0, {{5, 3, red}}},
            {"png-named.jpg", K::Image, [=] { return Png(Solid(5, 3, green)); }, 5, 3, false, 0, {{4, 2, green}}},
            // The first frame (50 x 40 at +10,+10) of a 100 x 80 animation, not the screen.
            {"animated.gif", K::Image,
             [=] {
                 return Gif(100, 80, {{Solid(50, 40, red), 10, 10}, {Solid(100, 80, green), 0, 0}, {Solid(20, 20, blue), 5, 5}});
             },
             50, 40, false, 0, {{0, 0, red}, {49, 39, red}}},
            {"interlaced.gif", K::Image, [=] { return Gif(8, 20, {{rows, 0, 0}}, true); }, 8, 20, false, 0, rowProbes},
            {"transparent.gif", K::Image, [=] { return Gif(6, 4, {{transparentGif, 0, 0}}); }, 6, 4, true, 0,
             {{0, 0, 0}, {5, 3, blue}}},
            {"global.gif", K::Image, [=] { return Gif(7, 5, {{Solid(7, 5, green), 0, 0}}, false, true); }, 7, 5, false, 0,
             {{6, 4, green}}},
            // A tiny frame on a huge logical screen: only the frame is allocated.
            {"huge-screen.gif", K::Image, [=] { return Gif(65535, 65535, {{Solid(4, 4, blue), 100, 100}}); }, 4, 4, false,
             0, {{3, 3, blue}}},
            {"pages.tif", K::Image, [=] { return Tiff({Solid(40, 30, red), Solid(20, 60, blue)}); }, 40, 30, false, 0,
             {{0, 0, red}, {39, 29, red}}},
            {"rotated.tif", K::Image, [=] { return Tiff({Halves(30, 10, red, blue)}, false, 6); }, 30, 10, false, 0,
             {{2, 5, red}, {27, 5, blue}}},
            {"deflate.tif", K::Image, [=] { return Tiff({Solid(24, 12, green)}, true); }, 24, 12, false, 0, {{23, 11, green}}},
            // The first entry, the smaller of the two.
            {"icon.ico", K::Image, [=] { return Ico({{Solid(16, 16, green), false}, {Solid(32, 32, red), true}}); }, 16,
             16, true, 0, {{0, 0, green}, {15, 15, green}}},
            {"photo.wmp", K::Image, [=] { return Jxr(Solid(37, 21, blue), TJxrPixels::Bgr24); }, 37, 21, false, 0,
             {{0, 0, blue}, {36, 20, blue}}},
            {"rotated.wmp", K::Image, [=] { return JxrWithOrientation(Halves(32, 16, red, blue), 4); }, 32, 16,
             false, 0, {{2, 8, red}, {29, 8, blue}}},
            {"alpha.wmp", K::Image, [=] { return Jxr(Halves(18, 10, halfRed, green), TJxrPixels::Bgra32); }, 18, 10, true,
             2, {{0, 0, halfRed}, {17, 9, green}}},
            {"gray.wmp", K::Image, [] { return Jxr(Solid(9, 9, qRgb(77, 77, 77)), TJxrPixels::Gray8); }, 9, 9, false, 0,
             {{8, 8, qRgb(77, 77, 77)}}},
            {"deep.wmp", K::Image, [=] { return Jxr(Solid(11, 5, red), TJxrPixels::Rgb48); }, 11, 5, false, 0,
             {{10, 4, red}}},

            // Truncated (cut at 60 %) and corrupt files: never a partly decoded image.
            failing("truncated.bmp", K::Damaged, [=] { return Truncated(Bmp24(pattern)); }),
            failing("truncated-bitfields.bmp", K::Damaged, [=] { return Truncated(Bmp32Bitfields(pattern)); }),
            failing("truncated-rle8.bmp", K::Damaged, [=] { return Truncated(BmpRle8(pattern)); }),
            failing("truncated.jpg", K::Damaged, [=] { return Truncated(Jpeg(pattern)); }),
            failing("corrupt.jpg", K::Damaged,
                    [=] {
                        const QByteArray file = Jpeg(pattern);
                        return Corrupted(file, file.size() / 2);
                    }),
            failing("truncated.png", K::Damaged, [=] { return Truncated(Png(pattern)); }),
            failing("corrupt.png", K::Damaged,
                    [=] {
                        const QByteArray file = Png(pattern);
                        return Corrupted(file, file.size() / 2);
                    }),
            failing("truncated.gif", K::Damaged, [=] { return Truncated(Gif(64, 48, {{pattern, 0, 0}})); }),
            // The frame claims 96 rows, its LZW data holds 48; the sub-blocks stay intact.
            failing("short-data.gif", K::Damaged,
                    [=] {
                        QByteArray gif = Gif(64, 48, {{pattern, 0, 0}});
                        // The search starts past the 13-byte header and screen descriptor and the
                        // 8-byte control block, so the ',' it finds is the image separator. The
                        // frame height's low byte sits 7 bytes after it and goes from 48 to 96.
                        const qsizetype descriptor = gif.indexOf(',', 13 + 8); // after the control block
                        gif[descriptor + 7] = 96;
                        return gif;
                    }),
            failing("noframe.gif", K::Damaged, [] { return Gif(10, 10, {}); }),
            failing("truncated.tif", K::Damaged, [=] { return Truncated(Tiff({pattern})); }),
            failing("corrupt.tif", K::Damaged,
                    [=] {
                        const QByteArray tiff = Tiff({pattern}, true);
                        return Corrupted(tiff, tiff.size() * 7 / 10);
                    }),
            failing("truncated.ico", K::Damaged, [=] { return Truncated(Ico({{pattern, false}})); }),
            failing("truncated.wmp", K::Damaged, [=] { return Truncated(Jxr(pattern, TJxrPixels::Bgr24)); }),
            failing("truncated-alpha.wmp", K::Damaged,
                    [=] { return Truncated(Jxr(Halves(64, 48, halfRed, green), TJxrPixels::Bgra32), 0.9); }),
            // Garbage in the coded image's header. (Garbage in its coefficients decodes into
            // wrong pixels: jxrlib has no checksum that could tell.)
            failing("corrupt.wmp", K::Damaged,
                    [=] {
                        const QByteArray jxr = Jxr(pattern, TJxrPixels::Bgr24);
                        // Scrambles 16 bytes, starting 8 bytes past the value that tag holds.
                        return Corrupted(jxr, jxrTag(jxr, 0xBCC0) + 8, 16);
                    }),

            failing("notes.png", K::Unrecognised, [] { return QByteArray("Shopping list:\n- milk\n- bread\n"); }),
            failing("empty.bmp", K::Unrecognised, [] { return QByteArray(); }),

            failing("bomb.png", K::TooLarge, PngBomb),
            failing("bomb.gif", K::TooLarge, GifBomb),
            failing("bomb.jpg", K::TooLarge, JpegBomb),
            failing("bomb.bmp", K::TooLarge, BmpBomb),
            failing("bomb.tif", K::TooLarge, TiffBomb),
            failing("bomb.ico", K::TooLarge, IcoBomb),
            failing("bomb.wmp", K::TooLarge, JxrBomb),
        };
        return t;
    }();
    return table;
}

QString MakeImageFixtures(const QString& dir)
{
    // Write failures are not reported; dir is returned unchanged.
    for (const TImageFixture& f : ImageFixtures())
        WriteFile(dir + QLatin1Char('/') + f.name, f.bytes());
    return dir;
}

} // namespace fixtures
