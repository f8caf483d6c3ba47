// What a decode costs and says besides its pixels: the libraries' messages never reach stderr,
// a file's header decides before the rest is read (a huge sparse file is refused with a few MB),
// and the budget counts the decoders' real peak.
#include "CodecCommon.h"
#include "ImageDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QFile>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs decode with stderr sent to a file; returns what was written there.
QByteArray stderrOf(const std::function<void()>& decode)
{
    TempFolder folder;
    const QString path = folder.path() + "/stderr.txt";
    const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int saved = ::dup(2);
    ::fflush(stderr);
    ::dup2(file, 2);
    decode();
    ::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    return readAll(path);
}

void putBE32(QByteArray& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(char((v >> shift) & 0xFF));
}

// A PNG with a text chunk whose checksum is wrong: libpng warns, drops the chunk, and the pixels
// are whole.
QByteArray pngWithBadTextChunk()
{
    const QByteArray png = fixtures::Png(fixtures::Solid(6, 4, qRgb(10, 20, 30)));
    QByteArray chunk;
    putBE32(chunk, 7);
    chunk += QByteArray("tEXtTitle\0x", 11);
    putBE32(chunk, 0x12345678);
    return png.left(8 + 25) + chunk + png.mid(8 + 25);
}

// A TIFF whose orientation entry became an unknown private tag, out of order: libtiff warns twice.
QByteArray tiffWithUnknownTag()
{
    QByteArray tiff = fixtures::Tiff({fixtures::Solid(6, 4, qRgb(10, 20, 30))}, false, 1);
    const qsizetype entry = 8 + 2 + 6 * 12; // the seventh entry: Orientation
    tiff[entry] = char(0xE8);
    tiff[entry + 1] = char(0xFD);
    return tiff;
}

TEST(LibraryMessages, NeverReachStderr)
{
    const struct {
        const char* name;
        QByteArray file;
        TDecodeStatus status;
    } cases[] = {
        {"warned.png", pngWithBadTextChunk(), TDecodeStatus::Ok},
        {"corrupt.png",
         [] {
             const QByteArray png = fixtures::Png(fixtures::Pattern(64, 48));
             return fixtures::Corrupted(png, png.size() / 2);
         }(),
         TDecodeStatus::Damaged},
        {"warned.tif", tiffWithUnknownTag(), TDecodeStatus::Ok},
        {"truncated.tif", fixtures::Truncated(fixtures::Tiff({fixtures::Pattern(64, 48)}), 0.7), TDecodeStatus::Damaged},
        {"corrupt.tif",
         [] {
             const QByteArray tiff = fixtures::Tiff({fixtures::Pattern(64, 48)}, true);
             return fixtures::Corrupted(tiff, tiff.size() * 7 / 10);
         }(),
         TDecodeStatus::Damaged},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.path() + "/" + c.name;
        ASSERT_TRUE(fixtures::WriteFile(path, c.file));
        TDecodeResult r;
        const QByteArray printed = stderrOf([&] { r = DecodeImageFile(path); });
        EXPECT_EQ(int(r.status), int(c.status)) << r.message.toStdString();
        EXPECT_EQ(printed.toStdString(), "");
        if (c.status == TDecodeStatus::Damaged) {
            EXPECT_FALSE(r.message.isEmpty()) << "the library's reason is in the failure text";
        }
    }
}

// Peak resident memory since the last reset, in KiB.
long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A 6 GB file: the given bytes, then a hole (zeros, stored nowhere).
bool writeSparse(const QString& path, const QByteArray& head)
{
    if (!fixtures::WriteFile(path, head))
        return false;
    return ::truncate(QFile::encodeName(path).constData(), off_t(6) << 30) == 0;
}

QByteArray le32(uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); }

TEST(HeaderFirst, HugeSparseFilesCostAFewMegabytes)
{
    QByteArray bmp("BM");
    bmp += le32(0) + le32(0) + le32(54) + le32(40) + le32(60000) + le32(60000) + QByteArray("\1\0\x18\0", 4);
    QByteArray ico = QByteArray("\0\0\1\0\1\0", 6) + QByteArray(8, '\0') + le32(0xF0000000u) + le32(22);
    const struct {
        const char* name;
        QByteArray head;
    } cases[] = {
        {"x.png", {}}, // nothing but zeros: no format at all
        {"header.png", fixtures::Png(fixtures::Solid(100, 100, qRgb(1, 2, 3))).left(33)},
        {"header.gif", fixtures::Gif(100, 100, {{fixtures::Solid(100, 100, qRgb(1, 2, 3)), 0, 0}}).left(13 + 6)},
        {"header.tif", QByteArray("II*\0", 4) + le32(1u << 31)},
        {"rows.bmp", bmp},
        {"entry.ico", ico},
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.path() + "/" + c.name;
        ASSERT_TRUE(writeSparse(path, c.head));
        resetPeak();
        const long before = peakKiB();
        const TDecodeResult r = DecodeImageFile(path);
        const long grown = peakKiB() - before;
        EXPECT_NE(int(r.status), int(TDecodeStatus::Ok));
        EXPECT_LT(grown, 32 * 1024) << "KiB beyond the process's size before the decode";
        ::unlink(QFile::encodeName(path).constData());
    }
}

// The budget counts what a decode really holds: a frame's worth of budget is not enough, while
// the frame, the bytes the decoder keeps and 2 MB are, whatever the depth (a 16-bit PNG never
// passes through a 64-bit buffer).
TEST(Budget, CountsTheDecodersPeakAndNoMore)
{
    const int w = 1200, h = 900;
    const QImage deep = fixtures::Pattern(w, h).convertToFormat(QImage::Format_RGBA64);
    const struct {
        const char* name;
        QByteArray file;
        TDecodeResult (*decode)(int, uint64_t, uint64_t);
        bool keepsFile; // libtiff holds a compressed strip whole while it decodes it
    } cases[] = {
        {"deep.png", fixtures::Png(deep), codec::DecodePng, false},
        {"deflate.tif", fixtures::Tiff({fixtures::Pattern(w, h)}, true), codec::DecodeTiff, true},
        {"plain.tif", fixtures::Tiff({fixtures::Pattern(w, h)}), codec::DecodeTiff, false},
        {"rows.bmp", fixtures::Bmp24(fixtures::Pattern(w, h)), codec::DecodeBmp, false},
        {"frame.gif", fixtures::Gif(w, h, {{fixtures::Pattern(w, h), 0, 0}}), codec::DecodeGif, false},
    };
    const uint64_t frame = codec::FrameBytes(w, h);
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.path() + "/" + c.name;
        ASSERT_TRUE(fixtures::WriteFile(path, c.file));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const uint64_t size = uint64_t(c.file.size());
        EXPECT_EQ(int(c.decode(fd, size, frame).status), int(TDecodeStatus::TooLarge));
        const TDecodeResult r = c.decode(fd, size, frame + (c.keepsFile ? size : 0) + (2 << 20));
        EXPECT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString();
        ::close(fd);
    }
    EXPECT_EQ(codec::FrameBytes(UINT64_MAX, 2), UINT64_MAX) << "sizes from headers saturate";
}

} // namespace
