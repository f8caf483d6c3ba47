// Icons: the first entry only. A PNG entry goes to our PNG decoder; a bitmap entry to Qt's icon
// reader, on a buffer that holds a one-entry icon made of the directory entry and the bytes its
// bitmap can need, so nothing else of the file is read. Qt is never given a file name (it appends extensions and may
// load another file), never guesses the format (other plugins claim the data), and decodes into
// a temporary that is used only when read() succeeded, since a failed read can leave partial
// pixels behind.
#include "CodecCommon.h"

#include "FileIO.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>

#include <algorithm>
#include <cstdlib>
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

constexpr size_t kDirectory = 6;
constexpr size_t kEntry = 16;

} // namespace

TDecodeResult DecodeIco(int fd, uint64_t fileSize, uint64_t budget)
{
    uint8_t head[kDirectory + kEntry];
    if (fileio::PreadFully(fd, head, sizeof head, 0) != ssize_t(sizeof head) || ReadLE16(head + 4) == 0)
        return Damaged("icon");
    const uint32_t declared = ReadLE32(head + kDirectory + 8);
    const uint32_t offset = ReadLE32(head + kDirectory + 12);
    if (declared < 16 || offset > fileSize || declared > fileSize - offset)
        return Damaged("icon");
    uint8_t dib[16];
    if (fileio::PreadFully(fd, dib, sizeof dib, offset) != ssize_t(sizeof dib))
        return Damaged("icon");
    if (std::memcmp(dib, "\x89PNG\r\n\x1A\n", 8) == 0)
        return DecodePngAt(fd, offset, budget); // streamed from the file like any PNG

    // A bitmap entry: its own header gives the size (the height counts the AND mask too) and so
    // the bytes it can need: the header, a palette, the colour rows and the mask rows. Only those
    // are read, whatever the directory says.
    uint64_t width = 0, height = 0, bits = 0, headerSize = ReadLE32(dib);
    if (headerSize == 12) {
        width = ReadLE16(dib + 4);
        height = ReadLE16(dib + 6) / 2;
        bits = ReadLE16(dib + 10);
    } else {
        width = uint64_t(std::llabs(int64_t(int32_t(ReadLE32(dib + 4)))));
        height = uint64_t(std::llabs(int64_t(int32_t(ReadLE32(dib + 8))))) / 2;
        bits = ReadLE16(dib + 14);
    }
    const uint64_t rows = AddBytes(MulBytes(AddBytes(MulBytes(width, bits), 31) / 32 * 4, height),
                                   MulBytes(AddBytes(width, 31) / 32 * 4, height));
    const uint64_t size = std::min<uint64_t>(declared, AddBytes(AddBytes(std::min<uint64_t>(headerSize, 1024), 1024), rows));
    width = std::max<uint64_t>(width, head[kDirectory] ? head[kDirectory] : 256);
    height = std::max<uint64_t>(height, head[kDirectory + 1] ? head[kDirectory + 1] : 256);
    // Qt's reader holds the bytes, the colour image and the mask, then we convert.
    if (!FitsBudget(AddBytes(size, MulBytes(FrameBytes(width, height), 3)), budget))
        return TooLarge(width, height);

    // The entry's bytes behind a new one-entry directory.
    QByteArray data;
    data.resize(qsizetype(kDirectory + kEntry + size));
    std::memcpy(data.data(), head, kDirectory + kEntry);
    data[4] = 1;
    data[5] = 0;
    const uint32_t at = kDirectory + kEntry;
    const uint32_t stored = uint32_t(size);
    std::memcpy(data.data() + kDirectory + 8, &stored, 4); // little-endian, as the format
    std::memcpy(data.data() + kDirectory + 12, &at, 4);
    if (fileio::PreadFully(fd, data.data() + at, size_t(size), offset) != ssize_t(size))
        return Damaged("icon");

    LiftQtAllocationLimit();
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return Damaged("icon");
    QImageReader reader(&buffer, "ico");
    reader.setAutoDetectImageFormat(false);
    reader.setAutoTransform(false);
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return Damaged("icon");
    image = toOutputFormat(std::move(image));
    if (image.isNull())
        return TooLarge(width, height);
    return Success(std::move(image));
}

} // namespace codec
