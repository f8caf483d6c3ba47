/*
 * Opens a path, checks that it names a regular file, and reads up to eight leading bytes. Their
 * magic picks one codec decoder, which gets the open descriptor, the file size from fstat and a
 * budget taken once from ImageByteBudget. Failures before that return CannotOpen with the system's
 * reason, or Unrecognised.
 */
#include "ImageDecoder.h"

#include "CodecCommon.h"
#include "FileIO.h"
#include "FileNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using codec::TBytes;

TDecodeResult cannotOpen(const QString& path, int error)
{
    return codec::Failure(TDecodeStatus::CannotOpen, QStringLiteral("Cannot open file \"%1\". %2")
                                                         .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

enum class TFormat { Unknown, Bmp, Jpeg, Png, Gif, Tiff, Ico, Jxr };

TFormat sniff(TBytes b)
{
    // A prefix matches only when that many bytes were read, so a 3-byte file can still match JPEG,
    // and that decoder then reports the damage.
    auto starts = [&](const char* magic, size_t n) { return b.size >= n && std::memcmp(b.data, magic, n) == 0; };
    if (starts("BM", 2))
        return TFormat::Bmp;
    if (starts("\xFF\xD8\xFF", 3))
        return TFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n", 8))
        return TFormat::Png;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return TFormat::Gif;
    // TIFF and JPEG XR share the "II" prefix but differ in the third byte (* versus 0xBC), so the
    // order of these two tests does not matter.
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return TFormat::Tiff;
    if (starts("\0\0\1\0", 4))
        return TFormat::Ico;
    if (starts("II\xBC\0", 4) || starts("II\xBC\1", 4))
        return TFormat::Jxr;
    return TFormat::Unknown;
}

} // namespace

TDecodeResult DecodeImageFile(const QString& path)
{
    const QByteArray name = EncodeFileName(path);
    // A NUL inside the encoded name would cut the path short at open, so it is refused as EINVAL.
    if (name.contains('\0'))
        return cannotOpen(path, EINVAL);

    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    TFd file(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file)
        return cannotOpen(path, errno);
    struct stat st;
    if (::fstat(file.Get(), &st) != 0)
        return cannotOpen(path, errno);
    if (S_ISDIR(st.st_mode))
        return cannotOpen(path, EISDIR);
    // FIFOs, sockets and devices are refused here, after O_NONBLOCK has let the open itself
    // return.
    if (!S_ISREG(st.st_mode))
        return codec::Failure(TDecodeStatus::CannotOpen,
                              QStringLiteral("Cannot open file \"%1\". Not a regular file").arg(path));

    // Only the magic bytes are read here: each decoder reads its header next and refuses what the
    // budget cannot hold before it reads the rest.
    uint8_t head[8] = {};
    const ssize_t got = fileio::PreadFully(file.Get(), head, sizeof head, 0);
    // Only a read error fails; a short read leaves got below 8, and sniff sees just those bytes.
    if (got < 0)
        return cannotOpen(path, errno);
    const TFormat format = sniff({head, size_t(got)});
    if (format == TFormat::Unknown)
        return codec::Failure(TDecodeStatus::Unrecognised,
                              QStringLiteral("\"%1\" is not an image in a known format.").arg(path));

    const int fd = file.Get();
    const uint64_t size = uint64_t(st.st_size);
    // Computed once per file; each decoder checks the peak it derives from its header against this
    // value.
    const uint64_t budget = codec::ImageByteBudget();
    switch (format) {
    case TFormat::Bmp:
        return codec::DecodeBmp(fd, size, budget);
    case TFormat::Jpeg:
        // The JPEG decoder takes the file size from its own fstat.
        return codec::DecodeJpeg(fd, budget);
    case TFormat::Png:
        return codec::DecodePng(fd, size, budget);
    case TFormat::Gif:
        return codec::DecodeGif(fd, size, budget);
    case TFormat::Tiff:
        return codec::DecodeTiff(fd, size, budget);
    case TFormat::Ico:
        return codec::DecodeIco(fd, size, budget);
    case TFormat::Jxr:
        return codec::DecodeJxr(fd, size, budget);
    case TFormat::Unknown:
        break;
    }
    // Unknown has already returned above; this closes the function for that remaining enum value.
    return codec::Failure(TDecodeStatus::Unrecognised, QString());
}
