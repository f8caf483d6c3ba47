#include "ImageDecoder.h"

#include "CodecCommon.h"
#include "FileNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using codec::TBytes;

TDecodeResult cannotOpen(const QString& path, int error)
{
    return codec::Failure(TDecodeStatus::CannotOpen, QStringLiteral("Cannot open file \"%1\". %2")
                                                         .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

class TFile {
public:
    ~TFile()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    int FFd = -1;
    std::unique_ptr<uint8_t[]> FData;
};

// Reads up to size bytes; a file that shrinks meanwhile just gives fewer (and then fails to
// decode), where a mapping would die of SIGBUS. Returns -1 on a read error.
ssize_t readAll(int fd, uint8_t* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += size_t(n);
    }
    return ssize_t(done);
}

enum class TFormat { Unknown, Bmp, Jpeg, Png, Gif, Tiff, Ico, Jxr };

TFormat sniff(TBytes b)
{
    auto starts = [&](const char* magic, size_t n) { return b.size >= n && std::memcmp(b.data, magic, n) == 0; };
    if (starts("BM", 2))
        return TFormat::Bmp;
    if (starts("\xFF\xD8\xFF", 3))
        return TFormat::Jpeg;
    if (starts("\x89PNG\r\n\x1A\n", 8))
        return TFormat::Png;
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return TFormat::Gif;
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
    if (name.contains('\0'))
        return cannotOpen(path, EINVAL);

    TFile file;
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    file.FFd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.FFd < 0)
        return cannotOpen(path, errno);
    struct stat st;
    if (::fstat(file.FFd, &st) != 0)
        return cannotOpen(path, errno);
    if (S_ISDIR(st.st_mode))
        return cannotOpen(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        return codec::Failure(TDecodeStatus::CannotOpen,
                              QStringLiteral("Cannot open file \"%1\". Not a regular file").arg(path));

    // JPEG streams from the file, so a large photograph never sits in memory twice.
    uint8_t head[3] = {};
    if (::pread(file.FFd, head, sizeof head, 0) == ssize_t(sizeof head) &&
        sniff({head, sizeof head}) == TFormat::Jpeg)
        return codec::DecodeJpeg(file.FFd, codec::ImageByteBudget());

    TBytes bytes;
    if (st.st_size > 0) {
        const size_t size = size_t(st.st_size);
        file.FData.reset(new (std::nothrow) uint8_t[size]);
        if (!file.FData)
            return codec::Failure(TDecodeStatus::TooLarge, QStringLiteral("\"%1\" is too large to read.").arg(path));
        const ssize_t got = readAll(file.FFd, file.FData.get(), size);
        if (got < 0)
            return cannotOpen(path, errno);
        bytes = {file.FData.get(), size_t(got)};
    }

    const TFormat format = sniff(bytes);
    if (format == TFormat::Unknown)
        return codec::Failure(TDecodeStatus::Unrecognised,
                              QStringLiteral("\"%1\" is not an image in a known format.").arg(path));

    const uint64_t budget = codec::ImageByteBudget();
    switch (format) {
    case TFormat::Bmp:
        return codec::DecodeBmp(bytes, budget);
    case TFormat::Jpeg: // a file that became a JPEG since the first look
        return codec::DecodeJpeg(file.FFd, budget);
    case TFormat::Png:
        return codec::DecodePng(bytes, budget);
    case TFormat::Gif:
        return codec::DecodeGif(bytes, budget);
    case TFormat::Tiff:
        return codec::DecodeTiff(bytes, budget);
    case TFormat::Ico:
        return codec::DecodeIco(bytes, budget);
    case TFormat::Jxr:
        return codec::DecodeJxr(file.FFd, uint64_t(st.st_size), budget);
    case TFormat::Unknown:
        break;
    }
    return codec::Failure(TDecodeStatus::Unrecognised, QString());
}
