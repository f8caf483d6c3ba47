// Icons: the first entry only. A PNG entry goes to our PNG decoder; a bitmap entry to Qt's icon
// reader, on a buffer that holds a one-entry icon made of the directory entry and its bytes, so
// nothing else of the file is read. Qt is never given a file name (it appends extensions and may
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
    const uint32_t size = ReadLE32(head + kDirectory + 8);
    const uint32_t offset = ReadLE32(head + kDirectory + 12);
    if (size < 8 || offset > fileSize || size > fileSize - offset)
        return Damaged("icon");

    // The entry's bytes sit in memory once, behind a new directory.
    QByteArray data;
    data.resize(qsizetype(kDirectory + kEntry + size));
    std::memcpy(data.data(), head, kDirectory + kEntry);
    data[4] = 1; // one entry
    data[5] = 0;
    const uint32_t at = kDirectory + kEntry;
    std::memcpy(data.data() + kDirectory + 12, &at, 4); // little-endian, as the format
    if (fileio::PreadFully(fd, data.data() + at, size, offset) != ssize_t(size))
        return Damaged("icon");
    const auto* entry = reinterpret_cast<const uint8_t*>(data.constData()) + at;
    const uint64_t left = budget > uint64_t(data.size()) ? budget - uint64_t(data.size()) : 0;

    if (std::memcmp(entry, "\x89PNG\r\n\x1A\n", 8) == 0)
        return DecodePngBytes({entry, size}, left);

    // A bitmap entry: its own header gives the size (the height counts the AND mask too). Qt's
    // reader holds the colour image and the mask, then we convert: three frames at most.
    if (size < 12)
        return Damaged("icon");
    uint64_t width = 0, height = 0;
    if (ReadLE32(entry) == 12) {
        width = ReadLE16(entry + 4);
        height = ReadLE16(entry + 6) / 2;
    } else if (size >= 16) {
        width = ReadLE32(entry + 4);
        height = uint64_t(std::llabs(int64_t(int32_t(ReadLE32(entry + 8))))) / 2;
    }
    width = std::max<uint64_t>(width, head[kDirectory] ? head[kDirectory] : 256);
    height = std::max<uint64_t>(height, head[kDirectory + 1] ? head[kDirectory + 1] : 256);
    if (!FitsBudget(MulBytes(FrameBytes(width, height), 3), left))
        return TooLarge(width, height);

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
