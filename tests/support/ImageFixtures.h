// Image files for the tests, made by the real encoders (libjpeg-turbo, giflib, jxrlib, Qt) or
// written byte by byte where the layout is the point (BMP variants, TIFF pages, icons, bombs).
#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>

namespace fixtures {

// Sources. Format_ARGB32 (not premultiplied).
QImage Solid(int width, int height, QRgb argb);
QImage Halves(int width, int height, QRgb left, QRgb right); // left and right halves
QImage Pattern(int width, int height); // opaque, up to 216 colours, poorly compressible

// Encoders, each returning a whole file.
QByteArray Bmp24(const QImage& image);
QByteArray Bmp32Bitfields(const QImage& image); // BITMAPV4HEADER, masks for R, G, B and A
QByteArray BmpRle8(const QImage& image);        // at most 256 colours

// Any uncompressed layout: indexed (1, 4, 8 bits: at most 2^bits colours), 16 and 32 bits with
// bit fields (masks R, G, B, A; all zero: the format's default layout, no alpha), or 24 bits.
// headerSize 12 writes an OS/2 core header; 40 puts bit fields after the header; 56 and more in it.
struct TBmpLayout {
    int bitCount = 24;
    uint32_t headerSize = 40;
    uint32_t masks[4] = {0, 0, 0, 0};
    bool topDown = false;
    bool zeroOffset = false; // pixel-data offset 0: the pixels follow the palette
};
QByteArray Bmp(const QImage& image, const TBmpLayout& layout);
// A channel of n bits (1 to 32) holding the 8-bit value v, its bits repeated from the top.
uint32_t ChannelBits(uint8_t v, int n);
// An RLE8 (bits 8) or RLE4 (bits 4) bitmap around a hand-written stream of codes.
QByteArray BmpRle(int width, int height, int bits, const QList<QRgb>& palette, const QByteArray& stream);
QByteArray Jpeg(const QImage& image, int quality = 95);
QByteArray JpegWithOrientation(const QImage& image, int orientation); // EXIF Orientation tag
// Adobe-style CMYK (stored inverted: 255 = no ink); every pixel the same stored c, m, y, k.
QByteArray CmykJpeg(int width, int height, int c, int m, int y, int k);
QByteArray Png(const QImage& image); // RGB when every pixel is opaque, else RGBA

struct TGifFrame {
    QImage image; // pixels with alpha 0 become the frame's transparent index
    int left = 0;
    int top = 0;
};
// globalPalette: one colour table for all frames in the screen descriptor, none in the frames.
QByteArray Gif(int screenWidth, int screenHeight, const QList<TGifFrame>& frames, bool interlaced = false,
               bool globalPalette = false);

// One IFD per page, RGB(A) 8-bit; orientation: the Orientation tag (274) when not 0.
QByteArray Tiff(const QList<QImage>& pages, bool deflate = false, int orientation = 0);

struct TIcoEntry {
    QImage image;
    bool png = false; // PNG-compressed entry instead of a 32-bit DIB
};
QByteArray Ico(const QList<TIcoEntry>& entries);

enum class TJxrPixels { Bgr24, Bgra32, Gray8, Rgb48 };
QByteArray Jxr(const QImage& image, TJxrPixels pixels); // lossless; Rgb48 widens c to c * 257
// With the container's orientation tag (0xBC02) set: 4 turns the frame 90 degrees clockwise.
QByteArray JxrWithOrientation(const QImage& image, int orientation);

// Damage.
QByteArray Truncated(const QByteArray& file, double keep = 0.6);
// count bytes from a fixed-seed generator written over the file from offset on.
QByteArray Corrupted(const QByteArray& file, qsizetype offset, int count = 64, unsigned seed = 1);

// Decompression bombs: files of a few hundred bytes whose headers claim tens of gigabytes.
QByteArray PngBomb();  // 60000 x 60000
QByteArray GifBomb();  // screen and first frame 65535 x 65535
QByteArray JpegBomb(); // 65000 x 65000
QByteArray BmpBomb();  // RLE8, 60000 x 60000, nothing but end-of-bitmap
QByteArray TiffBomb(); // 65536 x 32768 = 2^31 pixels
QByteArray IcoBomb();  // first entry a PngBomb
QByteArray JxrBomb();  // container claims 60000 x 60000

// Writes bytes to the file by its raw name (names may carry non-UTF-8 bytes). False on failure.
bool WriteFile(const QString& path, const QByteArray& bytes);

// The standard set, written by MakeImageFixtures.
enum class TFixtureKind {
    Image,        // decodes: the first frame, width x height, probes hold
    Damaged,      // truncated or corrupt
    Unrecognised, // not an image format
    TooLarge,     // header promises more than memory can hold
};

struct TPixelProbe {
    int x;
    int y;
    QRgb argb; // not premultiplied
};

struct TImageFixture {
    QString name;
    TFixtureKind kind = TFixtureKind::Image;
    std::function<QByteArray()> bytes;
    int width = 0;
    int height = 0;
    bool alpha = false;  // decodes with an alpha channel
    int tolerance = 0;   // per channel, for lossy formats and premultiplication
    QList<TPixelProbe> probes;
};

const QList<TImageFixture>& ImageFixtures();

// Writes every file of ImageFixtures() into dir (which must exist); returns dir.
QString MakeImageFixtures(const QString& dir);

} // namespace fixtures
