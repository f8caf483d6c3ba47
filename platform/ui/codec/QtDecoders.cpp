// PNG, TIFF, ICO and BMP through Qt's readers, on a buffer over the mapped file. Qt is never
// given a file name (it appends extensions and may load another file), never guesses the format
// (other plugins claim the data), and decodes into a temporary that is used only when read()
// succeeded, since a failed read can leave partial pixels behind.
#include "CodecCommon.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <cstring>

namespace codec {

namespace {

// Our two output formats. A format with alpha keeps its alpha even when every pixel is opaque.
QImage toOutputFormat(QImage image)
{
    image.setColorSpace(QColorSpace()); // pixels as stored: the profile is dropped, not applied
    const QImage::Format target =
        image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != target)
        image.convertTo(target); // in place where the depth allows
    return image;
}

// The reader's header size is checked before any pixel is decoded.
TDecodeResult readWithQt(TBytes bytes, const char* format, const char* name, uint64_t budget)
{
    LiftQtAllocationLimit();
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data), qsizetype(bytes.size));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return Damaged(name);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(false);

    const QSize declared = reader.size();
    if (declared.isValid() && !FitsBudget(uint64_t(declared.width()), uint64_t(declared.height()), budget))
        return TooLarge(uint64_t(declared.width()), uint64_t(declared.height()));

    QImage image;
    if (!reader.read(&image) || image.isNull())
        return Damaged(name);
    const uint64_t width = uint64_t(image.width()), height = uint64_t(image.height());
    if (!FitsBudget(width, height, budget))
        return TooLarge(width, height);
    image = toOutputFormat(std::move(image));
    if (image.isNull())
        return TooLarge(width, height);
    return Success(std::move(image));
}

// PNG's frame size from its IHDR chunk; false when the chunk is not where it must be.
bool pngSize(const uint8_t* p, size_t size, uint32_t& width, uint32_t& height)
{
    if (size < 24 || std::memcmp(p + 12, "IHDR", 4) != 0)
        return false;
    width = ReadBE32(p + 16);
    height = ReadBE32(p + 20);
    return true;
}

// BMP: Qt's reader fills missing rows with garbage and calls it success, so the data must be
// known complete first. Uncompressed and bit-field rows must lie within the file; an RLE stream
// must reach its end-of-bitmap code inside the file.
enum class TBmpCheck { Complete, Incomplete, TooLarge };

bool rleReachesEnd(TBytes b, size_t pos, bool rle8)
{
    for (;;) {
        if (pos + 2 > b.size)
            return false;
        const uint8_t count = b.data[pos];
        const uint8_t code = b.data[pos + 1];
        pos += 2;
        if (count != 0)
            continue; // an encoded run
        if (code == 0)
            continue; // end of line
        if (code == 1)
            return true; // end of bitmap
        if (code == 2) {
            pos += 2; // delta
            continue;
        }
        size_t run = rle8 ? code : (size_t(code) + 1) / 2; // absolute run, padded to 16 bits
        pos += run + (run & 1);
    }
}

TBmpCheck checkBmp(TBytes b, uint64_t budget, uint64_t& width, uint64_t& height)
{
    if (b.size < 14 + 16)
        return TBmpCheck::Incomplete;
    const uint32_t offBits = ReadLE32(b.data + 10);
    const uint32_t headerSize = ReadLE32(b.data + 14);
    const uint8_t* h = b.data + 18;
    int64_t w = 0, ht = 0;
    uint32_t bitCount = 0, compression = 0;
    if (headerSize == 12) { // OS/2 core header
        w = ReadLE16(h);
        ht = ReadLE16(h + 2);
        bitCount = ReadLE16(h + 6);
    } else {
        if (headerSize < 16 || b.size < 14 + std::min<size_t>(headerSize, 40))
            return TBmpCheck::Incomplete;
        w = int32_t(ReadLE32(h));
        ht = int32_t(ReadLE32(h + 4));
        bitCount = ReadLE16(h + 10);
        compression = headerSize >= 20 ? ReadLE32(h + 12) : 0;
    }
    if (w <= 0 || ht == 0)
        return TBmpCheck::Incomplete;
    width = uint64_t(w);
    height = uint64_t(ht < 0 ? -ht : ht);
    if (!FitsBudget(width, height, budget))
        return TBmpCheck::TooLarge;

    switch (compression) {
    case 0: // BI_RGB
    case 3: // BI_BITFIELDS
    case 6: { // BI_ALPHABITFIELDS
        const uint64_t rowBytes = (width * bitCount + 31) / 32 * 4;
        return uint64_t(offBits) + rowBytes * height <= b.size ? TBmpCheck::Complete : TBmpCheck::Incomplete;
    }
    case 1: // BI_RLE8
    case 2: // BI_RLE4
        return rleReachesEnd(b, offBits, compression == 1) ? TBmpCheck::Complete : TBmpCheck::Incomplete;
    default:
        return TBmpCheck::Complete; // left to Qt's reader, which refuses what it cannot read
    }
}

} // namespace

TDecodeResult DecodePng(TBytes bytes, uint64_t budget)
{
    uint32_t width = 0, height = 0;
    if (pngSize(bytes.data, bytes.size, width, height) && !FitsBudget(width, height, budget))
        return TooLarge(width, height);
    return readWithQt(bytes, "png", "PNG", budget);
}

TDecodeResult DecodeTiff(TBytes bytes, uint64_t budget)
{
    return readWithQt(bytes, "tiff", "TIFF", budget);
}

TDecodeResult DecodeIco(TBytes bytes, uint64_t budget)
{
    // The reader reports the directory's size (at most 256), but an entry may hold a PNG of any
    // size: check that one's own header.
    if (bytes.size >= 6 + 16 && ReadLE16(bytes.data + 4) > 0) {
        const uint32_t offset = ReadLE32(bytes.data + 6 + 12);
        uint32_t width = 0, height = 0;
        if (offset < bytes.size && bytes.size - offset >= 8 &&
            std::memcmp(bytes.data + offset, "\x89PNG\r\n\x1A\n", 8) == 0 &&
            pngSize(bytes.data + offset, bytes.size - offset, width, height) && !FitsBudget(width, height, budget))
            return TooLarge(width, height);
    }
    return readWithQt(bytes, "ico", "icon", budget);
}

TDecodeResult DecodeBmp(TBytes bytes, uint64_t budget)
{
    uint64_t width = 0, height = 0;
    switch (checkBmp(bytes, budget, width, height)) {
    case TBmpCheck::TooLarge:
        return TooLarge(width, height);
    case TBmpCheck::Incomplete:
        return Damaged("BMP");
    case TBmpCheck::Complete:
        break;
    }
    return readWithQt(bytes, "bmp", "BMP", budget);
}

} // namespace codec
