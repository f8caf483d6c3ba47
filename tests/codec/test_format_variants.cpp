// BMP, TIFF, PNG, GIF and icon files as other programs write them: ImageMagick's convert writes
// each variant, ImageMagick's own decoder gives the reference pixels, and ours must match them
// within rounding. Hand-made bitmaps cover what convert does not write. A sweep cuts and flips
// bytes of the fixtures and decodes every variant in two child processes whose fresh memory is
// filled differently: a success must carry the same pixels both times, and a cut file that
// decodes must give the whole file's pixels.
#include "CodecCommon.h"
#include "ImageDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits up to 60 s for the tool. A timeout, a crash or a non-zero exit counts as failure and puts
// the command line and the tool's stderr in error. On success, stdout goes to out. Both out and
// error may be null.
bool runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr, QString* error = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error)
            *error = program + ' ' + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

// Smooth colours with detail in every channel; with alpha, a ramp from nearly clear to opaque.
QImage source(bool alpha)
{
    // Uses 37x23 pixels: red runs 0..252 along x, green 0..242 down y, and blue wraps modulo 256.
    // With alpha, it runs from 20 at the top-left to 252 at the bottom-right.
    QImage image(37, 23, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgba(x * 7, y * 11, (x * y * 3) % 256, alpha ? std::min(255, 20 + (x + y) * 4) : 255));
    return image;
}

// ImageMagick's decode of the first frame: straight RGBA.
QImage reference(const QString& path, QString* error)
{
    // identify gives "w h" for frame [0]; convert writes that frame as raw 8-bit RGBA to stdout.
    QByteArray size, rgba;
    if (!runTool("identify", {"-format", "%w %h", path + "[0]"}, &size, error) ||
        !runTool("convert", {path + "[0]", "-depth", "8", "rgba:-"}, &rgba, error))
        return {};
    const QList<QByteArray> wh = size.trimmed().split(' ');
    const int w = wh.value(0).toInt(), h = wh.value(1).toInt();
    // The raw bytes must fill exactly w * h * 4; a 37x23 image gives 3404.
    if (w <= 0 || h <= 0 || rgba.size() != qsizetype(w) * h * 4) {
        *error = "unexpected reference size for " + path;
        return {};
    }
    // The pixels stay straight, not premultiplied; compare premultiplies them.
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto* p = reinterpret_cast<const uchar*>(rgba.constData()) + (qsizetype(y) * w + x) * 4;
            image.setPixel(x, y, qRgba(p[0], p[1], p[2], p[3]));
        }
    return image;
}

// Compares premultiplied values, as the decoder hands them out; empty when within tolerance.
std::string compare(const QImage& got, const QImage& want, int tolerance)
{
    if (got.size() != want.size())
        return "size " + std::to_string(got.width()) + "x" + std::to_string(got.height());
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            // Reads the scanline as 32-bit words, so got must be a 32-bit format. For RGB32 the
            // top byte is forced to 0xFF so that it compares as opaque.
            QRgb g = reinterpret_cast<const QRgb*>(got.constScanLine(y))[x];
            if (got.format() == QImage::Format_RGB32)
                g |= 0xFF000000;
            const QRgb w = qPremultiply(want.pixel(x, y));
            // d is the largest difference over the four channels. With tolerance 1, got 0x80402010
            // against want 0x80402111 gives d = 1 and passes.
            const int d = std::max({std::abs(qRed(g) - qRed(w)), std::abs(qGreen(g) - qGreen(w)),
                                    std::abs(qBlue(g) - qBlue(w)), std::abs(qAlpha(g) - qAlpha(w))});
            if (d > tolerance) {
                char text[160];
                std::snprintf(text, sizeof text, "pixel %d,%d: %08x, reference %08x (premultiplied)", x, y, g, w);
                return text;
            }
        }
    return {};
}

// One row per file that convert writes. By default a pixel may differ by 1 in any channel.
struct TVariant {
    const char* name;
    // The prefix is joined straight to the output path, as in "TIFF:" + dir + "/rgb8.tif".
    const char* output; // convert's output: "FORMAT:" prefix, the name's extension follows
    bool alpha;         // from the source with alpha
    QStringList args;
    int tolerance = 1;
    bool nibbles = false; // the reference widened 4-bit channels by a shift: repeat the bits instead
};

// The static folder lives until the process exits, so all variants, and the two source PNGs they
// share, stay in one place across tests.
const QString& variantsDir()
{
    static TempFolder folder;
    static const QString dir = folder.path();
    return dir;
}

// The source PNG is written only when it is missing, so later variants reuse it. Returns an empty
// path, with error set, when writing or converting fails.
QString writeVariant(const TVariant& v, QString* error)
{
    const QString dir = variantsDir();
    const QString src = dir + (v.alpha ? "/source-alpha.png" : "/source.png");
    if (!QFile::exists(src) && !fixtures::WriteFile(src, fixtures::Png(source(v.alpha)))) {
        *error = "cannot write " + src;
        return {};
    }
    const QString out = dir + '/' + v.name;
    if (!runTool("convert", QStringList{src} + v.args + QStringList{QLatin1String(v.output) + out}, nullptr, error))
        return {};
    return out;
}

// Each parameter is one TVariant from kVariants.
class Variant : public testing::TestWithParam<TVariant> {};

TEST_P(Variant, DecodesToTheReferencePixels)
{
    const TVariant& v = GetParam();
    QString error;
    const QString path = writeVariant(v, &error);
    ASSERT_FALSE(path.isEmpty()) << error.toStdString();
    QImage want = reference(path, &error);
    ASSERT_FALSE(want.isNull()) << error.toStdString();
    // rep repeats the high nibble into the low one: 0xF0 becomes 0xFF and 0xA0 becomes 0xAA,
    // matching what our decoder produces.
    if (v.nibbles)
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x) {
                auto rep = [](int c) { return (c & 0xF0) | (c >> 4); };
                const QRgb p = want.pixel(x, y);
                want.setPixel(x, y, qRgba(rep(qRed(p)), rep(qGreen(p)), rep(qBlue(p)), rep(qAlpha(p))));
            }
    const TDecodeResult r = DecodeImageFile(path);
    ASSERT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString();
    // Variants made from the alpha source must come out premultiplied; the others may be in any
    // 32-bit format that compare accepts.
    if (v.alpha) {
        EXPECT_EQ(r.image.format(), QImage::Format_ARGB32_Premultiplied) << "the alpha is kept";
    }
    const std::string diff = compare(r.image, want, v.tolerance);
    EXPECT_TRUE(diff.empty()) << diff;
}

// The optional fifth field raises the tolerance (2 for associated alpha and CMYK, 16 for JPEG),
// and the sixth turns on the nibble widening.
const TVariant kVariants[] = {
    // TIFF: layouts, depths, sample formats and colour models.
    {"rgb8.tif", "TIFF:", false, {"-compress", "none"}},
    {"rgba8-lzw.tif", "TIFF:", true, {"-compress", "lzw"}},
    {"rgba8-associated.tif", "TIFF:", true, {"-define", "tiff:alpha=associated"}, 2},
    {"planar8.tif", "TIFF:", true, {"-interlace", "Plane"}},
    {"planar16.tif", "TIFF:", true, {"-depth", "16", "-interlace", "Plane"}},
    {"planar-float.tif", "TIFF:", false, {"-define", "quantum:format=floating-point", "-depth", "32", "-interlace", "Plane"}},
    {"rgb16.tif", "TIFF:", false, {"-depth", "16"}},
    {"rgba16.tif", "TIFF:", true, {"-depth", "16"}},
    {"float32.tif", "TIFF:", true, {"-define", "quantum:format=floating-point", "-depth", "32"}},
    {"float16.tif", "TIFF:", false, {"-define", "quantum:format=floating-point", "-depth", "16"}},
    {"uint32.tif", "TIFF:", false, {"-depth", "32"}},
    {"grey8.tif", "TIFF:", false, {"-colorspace", "Gray"}},
    {"grey16.tif", "TIFF:", false, {"-colorspace", "Gray", "-depth", "16"}},
    {"grey4.tif", "TIFF:", false, {"-colorspace", "Gray", "-depth", "4"}},
    {"grey-alpha8.tif", "TIFF:", true, {"-colorspace", "Gray"}},
    {"grey-alpha16.tif", "TIFF:", true, {"-colorspace", "Gray", "-depth", "16"}},
    {"bilevel.tif", "TIFF:", false, {"-type", "Bilevel"}},
    {"miniswhite.tif", "TIFF:", false, {"-type", "Bilevel", "-define", "tiff:photometric=min-is-white"}},
    {"cmyk8.tif", "TIFF:", false, {"-colorspace", "CMYK"}, 2},
    {"cmyk16.tif", "TIFF:", false, {"-colorspace", "CMYK", "-depth", "16"}, 2},
    {"palette.tif", "TIFF:", false, {"-type", "Palette"}},
    {"tiled.tif", "TIFF:", true, {"-define", "tiff:tile-geometry=16x16", "-compress", "zip"}},
    {"tiled-planar16.tif", "TIFF:", false, {"-define", "tiff:tile-geometry=16x16", "-depth", "16", "-interlace", "Plane"}},
    {"jpeg.tif", "TIFF:", false, {"-compress", "jpeg", "-quality", "95"}, 16},
    {"msb.tif", "TIFF:", false, {"-endian", "MSB", "-depth", "16"}},
    // BMP: every bit count, the header generations, bit fields and RLE.
    {"v5-alpha.bmp", "BMP:", true, {}},
    {"v5-24.bmp", "BMP:", false, {"-alpha", "off"}},
    {"info-24.bmp", "BMP3:", false, {"-alpha", "off"}},
    {"os2.bmp", "BMP2:", false, {"-alpha", "off"}},
    {"pal8.bmp", "BMP3:", false, {"-alpha", "off", "-type", "Palette"}},
    {"pal4.bmp", "BMP3:", false, {"-alpha", "off", "-colors", "16"}},
    {"pal1.bmp", "BMP3:", false, {"-type", "Bilevel"}},
    {"rle8.bmp", "BMP3:", false, {"-alpha", "off", "-type", "Palette", "-compress", "RLE"}},
    {"rgb565.bmp", "BMP:", false, {"-alpha", "off", "-define", "bmp:subtype=RGB565"}},
    {"rgb555.bmp", "BMP:", false, {"-alpha", "off", "-define", "bmp:subtype=RGB555"}},
    {"argb1555.bmp", "BMP:", true, {"-define", "bmp:subtype=ARGB1555"}},
    // ImageMagick widens 4-bit channels by a shift (15 gives 240), we repeat the bits (255).
    {"argb4444.bmp", "BMP:", true, {"-define", "bmp:subtype=ARGB4444"}, 1, true},
    // PNG: colour types, depths, transparency and interlacing.
    {"palette.png", "PNG8:", false, {}},
    {"palette-trns.png", "PNG8:", true, {}},
    {"rgb24.png", "PNG24:", false, {}},
    {"rgba32.png", "PNG32:", true, {}},
    {"rgb48.png", "PNG48:", false, {}},
    {"rgba64.png", "PNG64:", true, {}},
    {"grey2.png", "PNG:", false, {"-colorspace", "Gray", "-depth", "2"}},
    {"grey16.png", "PNG:", false, {"-colorspace", "Gray", "-depth", "16"}},
    {"grey-alpha.png", "PNG:", true, {"-colorspace", "Gray"}},
    {"interlaced.png", "PNG:", true, {"-interlace", "PNG"}},
    // GIF and icons.
    {"plain.gif", "GIF:", false, {}},
    {"interlaced.gif", "GIF:", false, {"-interlace", "GIF"}},
    {"transparent.gif", "GIF:", true, {}},
    {"bitmap.ico", "ICO:", true, {}},
};

// Test names allow only letters, digits and underscores, so "rgb8.tif" is reported as "rgb8_tif".
INSTANTIATE_TEST_SUITE_P(Convert, Variant, testing::ValuesIn(kVariants), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
});

// Bitmaps written by hand: layouts that convert does not write, and the faults they once showed.
struct TBmpCase {
    const char* name;
    QImage image;
    fixtures::TBmpLayout layout;
};

QRgb widened(QRgb p, const uint32_t masks[4], bool alpha)
{
    // Example: a 5-bit mask and v = 200 take top = 25 (11001), repeat it to 1100111001 (10 bits)
    // and shift right by 2, giving 206. A one-bit mask turns 128 into 255. Masks of 8 bits or more
    // leave v as it is, since the source has only 8.
    auto widen = [](int v, uint32_t mask) { // the top n bits of v, repeated to fill 8
        const int n = __builtin_popcount(mask);
        if (n == 0)
            return 0; // an absent channel
        if (n >= 8)
            return v;
        const int top = v >> (8 - n);
        int r = 0, filled = 0;
        while (filled < 8) {
            r = (r << n) | top;
            filled += n;
        }
        return r >> (filled - 8);
    };
    // Without an alpha mask the expected pixel is opaque.
    return qRgba(widen(qRed(p), masks[0]), widen(qGreen(p), masks[1]), widen(qBlue(p), masks[2]),
                 alpha ? widen(qAlpha(p), masks[3]) : 255);
}

class HandBmp : public testing::TestWithParam<TBmpCase> {};

// The expected pixels are derived here rather than taken from a reference tool, and the match must
// be exact (tolerance 0).
TEST_P(HandBmp, DecodesEveryPixel)
{
    const TBmpCase& c = GetParam();
    TempFolder folder;
    const QString path = folder.path() + "/" + c.name;
    ASSERT_TRUE(fixtures::WriteFile(path, fixtures::Bmp(c.image, c.layout)));
    const TDecodeResult r = DecodeImageFile(path);
    ASSERT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString();
    const uint32_t* m = c.layout.masks;
    // Any non-zero mask means the layout writes bit fields.
    const bool fields = m[0] | m[1] | m[2] | m[3];
    const uint32_t defaults16[4] = {0x7C00, 0x03E0, 0x001F, 0};
    const uint32_t full[4] = {0xFF0000, 0xFF00, 0xFF, 0};
    // Without fields, 16-bit pixels use the 5-5-5 masks and the other depths use full 8-bit
    // channels.
    const uint32_t* masks = fields ? m : c.layout.bitCount == 16 ? defaults16 : full;
    QImage want(c.image.size(), QImage::Format_ARGB32);
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x)
            want.setPixel(x, y, c.layout.bitCount <= 8 || c.layout.bitCount == 24 ? c.image.pixel(x, y)
                                                                                   : widened(c.image.pixel(x, y), masks, masks[3] != 0));
    const std::string diff = compare(r.image, want, 0);
    EXPECT_TRUE(diff.empty()) << diff;
}

const QImage kOpaque = source(false);
const QImage kAlpha = source(true);
const QImage kWhite = fixtures::Solid(5, 3, qRgb(255, 255, 255));
// (x * 3 + y) % n picks one of n levels, so the image has at most n colours and fits a palette of
// 2, 16 or 256 entries. Red is level * 255 / (n - 1), so n must be at least 2; n = 2 gives red 0
// or 255 and green 0 or 40.
QImage fewColours(int n)
{
    QImage image(19, 7, QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, qRgb((x * 3 + y) % n * 255 / (n - 1), (x * 3 + y) % n * 40 % 256, 90));
    return image;
}

// Names swap '-' for '_', for the same naming rule as above.
INSTANTIATE_TEST_SUITE_P(
    Layouts, HandBmp,
    testing::Values(TBmpCase{"ten-ten-ten-two", kOpaque, {32, 56, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}}},
                    TBmpCase{"ten-ten-ten-two-after-header", kOpaque, {32, 40, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}}},
                    TBmpCase{"white-555", kWhite, {16, 40}},
                    TBmpCase{"white-565", kWhite, {16, 40, {0xF800, 0x07E0, 0x001F, 0}}},
                    TBmpCase{"one-bit-fields", fewColours(2), {16, 56, {0x8000, 0x4000, 0x2000, 0x1}}},
                    TBmpCase{"rgb555-opaque", kOpaque, {16, 40}},
                    TBmpCase{"alpha-4444-v4", kAlpha, {16, 108, {0x0F00, 0x00F0, 0x000F, 0xF000}}},
                    TBmpCase{"alpha-8888-v5", kAlpha, {32, 124, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}}},
                    TBmpCase{"wide-masks-v5", kOpaque, {32, 124, {0xFFF00000, 0x000FFC00, 0x000003FF, 0}}},
                    TBmpCase{"no-red-mask", kOpaque, {32, 56, {0, 0x0000FF00, 0x000000FF, 0}}},
                    TBmpCase{"top-down-24", kOpaque, {24, 40, {}, true}},
                    TBmpCase{"top-down-8", fewColours(6), {8, 40, {}, true}},
                    TBmpCase{"os2-8", fewColours(6), {8, 12}},
                    TBmpCase{"os2-24", kOpaque, {24, 12}},
                    TBmpCase{"pal4", fewColours(5), {4, 40}},
                    TBmpCase{"pal1", fewColours(2), {1, 40}},
                    TBmpCase{"zero-offset-24", kOpaque, {24, 40, {}, false, true}},
                    TBmpCase{"zero-offset-8", fewColours(6), {8, 40, {}, false, true}}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// RLE: a delta and an early end of bitmap leave pixels that no code paints: transparent black.
TEST(BmpRle, SkippedPixelsAreTransparentBlack)
{
    // The palette is {red, blue}, so index 0 paints red and index 1 paints blue.
    const QRgb red = qRgb(200, 0, 0), blue = qRgb(0, 0, 200);
    struct TCase {
        const char* name;
        int bits;
        QByteArray stream;
        QStringList rows; // top row first: r red, b blue, . skipped
    };
    // Streams run bottom row first. In rle4-delta, 06 01 paints six pixels alternating nibbles 0
    // and 1 (red, blue), 00 00 ends the line, 00 02 02 00 moves two right, and 02 00 paints red at
    // x 2 and 3. In absolute, 00 03 lists three indices, 01 00 01, plus one pad byte.
    const TCase cases[] = {
        {"delta", 8,
         QByteArray("\x06\x00\x00\x00"           // bottom row: six red, end of line
                    "\x02\x01\x00\x02\x03\x01" // two blue, then 3 right and 1 up
                    "\x01\x00\x00\x00"         // one red (top row, x 5), end of line
                    "\x00\x01",                // end of bitmap
                    16),
         {".....r", "bb....", "rrrrrr"}},
        {"early-end", 8, QByteArray("\x06\x01\x00\x00\x03\x00\x00\x01", 8), {"......", "rrr...", "bbbbbb"}},
        {"rle4-delta", 4, QByteArray("\x06\x01\x00\x00\x00\x02\x02\x00\x02\x00\x00\x00\x00\x01", 14),
         {"......", "..rr..", "rbrbrb"}},
        {"absolute", 8, QByteArray("\x00\x03\x01\x00\x01\x00\x00\x00\x00\x01", 10), {"......", "......", "brb..."}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const QString path = folder.path() + "/rle.bmp";
        ASSERT_TRUE(fixtures::WriteFile(path, fixtures::BmpRle(6, 3, c.bits, {red, blue}, c.stream)));
        const TDecodeResult r = DecodeImageFile(path);
        ASSERT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString();
        // Skipped pixels are transparent, so the image must carry alpha.
        ASSERT_EQ(r.image.format(), QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 6; ++x) {
                const char k = c.rows[y][x].toLatin1();
                // Any pixel no code paints must read as 0, and a painted one as its opaque colour.
                const QRgb want = k == 'r' ? red : k == 'b' ? blue : 0;
                EXPECT_EQ(reinterpret_cast<const QRgb*>(r.image.constScanLine(y))[x], want) << x << "," << y;
            }
    }
}

// Cuts of every length: a bitmap fails wherever its pixels end early (with an offset of 0 too,
// where the pixels follow the palette); a palette TIFF whose colour table is cut off fails rather
// than showing grey, and any cut that still loads gives exactly the whole file's pixels.
TEST(Truncation, CutsFailOrGiveTheWholeImage)
{
    QString error;
    // Palette, no compression, so cuts fall inside the raw colour table and the pixel data.
    const TVariant palette{"cut-palette.tif", "TIFF:", false, {"-type", "Palette", "-compress", "none"}};
    const QString palettePath = writeVariant(palette, &error);
    ASSERT_FALSE(palettePath.isEmpty()) << error.toStdString();
    QFile paletteFile(palettePath);
    ASSERT_TRUE(paletteFile.open(QIODevice::ReadOnly));
    const struct {
        const char* name;
        QByteArray file;
        bool anyCutFails; // false: a cut may load when it leaves everything the pixels need
    } files[] = {
        {"zero-offset-24.bmp", fixtures::Bmp(kOpaque, {24, 40, {}, false, true}), true},
        {"zero-offset-8.bmp", fixtures::Bmp(fewColours(6), {8, 40, {}, false, true}), true},
        {"os2-8.bmp", fixtures::Bmp(fewColours(6), {8, 12}), true},
        {"palette.tif", paletteFile.readAll(), false},
    };
    TempFolder folder;
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const QString path = folder.path() + "/" + f.name;
        ASSERT_TRUE(fixtures::WriteFile(path, f.file));
        const TDecodeResult whole = DecodeImageFile(path);
        ASSERT_EQ(int(whole.status), int(TDecodeStatus::Ok)) << whole.message.toStdString();
        // The last row's padding is not needed.
        const qsizetype needed = f.anyCutFails ? f.file.size() - 1 : f.file.size();
        int loaded = 0, failed = 0;
        for (qsizetype cut = 0; cut < needed; ++cut) {
            ::unlink(QFile::encodeName(path).constData()); // rewriting in place would wait for the disk
            ASSERT_TRUE(fixtures::WriteFile(path, f.file.left(cut)));
            const TDecodeResult r = DecodeImageFile(path);
            // A failure must hand out no image at all.
            if (r.status != TDecodeStatus::Ok) {
                ++failed;
                EXPECT_TRUE(r.image.isNull());
                continue;
            }
            ++loaded;
            // A cut file that loads must match the whole file pixel for pixel.
            EXPECT_EQ(r.image, whole.image) << "cut at " << cut;
        }
        // Only the bitmaps require every cut to fail; the TIFF needs at least one cut to fail,
        // checked below.
        if (f.anyCutFails) {
            EXPECT_EQ(loaded, 0);
        }
        EXPECT_GT(failed, 0);
    }
}

// The sweep's variants of one fixture: cuts spread over the file and single bytes changed.
QList<QPair<QString, QByteArray>> damagedVariants(const QString& name, const QByteArray& file)
{
    QList<QPair<QString, QByteArray>> out;
    const qsizetype n = file.size();
    // Below byte 64 the cuts advance by at most 4 to cover the headers densely, then by about n /
    // 48. Example: n = 4800 gives step 100 and cuts 0, 4, ..., 64, then 164, 264 and so on.
    const qsizetype step = std::max<qsizetype>(1, n / 48);
    for (qsizetype cut = 0; cut < n; cut += (cut < 64 ? std::max<qsizetype>(1, std::min<qsizetype>(step, 4)) : step))
        out.append({QStringLiteral("%1.cut%2").arg(name).arg(cut), file.left(cut)});
    std::mt19937 random(qHash(name));
    for (int i = 0; i < 64; ++i) {
        QByteArray flipped = file;
        // The first 24 flips are evenly spaced through the file; the other 40 fall at random
        // offsets.
        const qsizetype at = i < 24 ? qsizetype(i * n / 24) : qsizetype(random() % uint32_t(n));
        // Odd i inverts the whole byte, and even i flips one random bit.
        flipped[at] = char(flipped[at] ^ (i % 2 ? 0xFF : char(1 << (random() % 8))));
        out.append({QStringLiteral("%1.flip%2").arg(name).arg(i), flipped});
    }
    return out;
}

// The child's side: decodes every file of a folder and writes "name status hash" lines.
TEST(SweepChild, DecodesTheFolder)
{
    // The variable is set only by runChild, so a normal test run skips this test.
    const QString dir = qEnvironmentVariable("LUMORA_SWEEP_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "runs only as the sweep's child process";
    // A changed size field can make a valid, huge and mostly empty frame: keep those quick.
    codec::SetImageByteCeiling(uint64_t(64) << 20);
    QFile out(qEnvironmentVariable("LUMORA_SWEEP_OUT"));
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    QTextStream text(&out);
    // Files are taken in name order, and each gives one output line.
    const QStringList names = QDir(dir).entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const TDecodeResult r = DecodeImageFile(dir + '/' + name);
        // "-" marks a failed decode, so two failures compare as equal.
        QByteArray hash = "-";
        if (r.status == TDecodeStatus::Ok) {
            QCryptographicHash h(QCryptographicHash::Sha1);
            // The hash covers the size and format, then width * 4 bytes of each row, so two runs
            // match only if every pixel byte matches.
            h.addData(QByteArray::number(r.image.width()) + 'x' + QByteArray::number(r.image.height()) + ':' +
                      QByteArray::number(int(r.image.format())));
            for (int y = 0; y < r.image.height(); ++y)
                h.addData(QByteArrayView(reinterpret_cast<const char*>(r.image.constScanLine(y)), r.image.width() * 4));
            hash = h.result().toHex();
        }
        text << name << ' ' << int(r.status) << ' ' << hash << '\n';
    }
}

QMap<QString, QPair<int, QByteArray>> runChild(const QString& dir, int fill, QString* error)
{
    // The output goes beside dir, not inside it, so the child does not decode its own output file.
    // A fill of 0x55 gives "sweep-85.txt".
    const QString outPath = dir + QStringLiteral("/../sweep-%1.txt").arg(fill);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LUMORA_SWEEP_DIR", dir);
    env.insert("LUMORA_SWEEP_OUT", outPath);
    // glibc fills each fresh allocation with the complement of this value, so with fills 0x55 and
    // 0xAA the two children start from opposite bytes, and any pixel left unwritten differs
    // between them.
    env.insert("MALLOC_PERTURB_", QString::number(fill));
    // Under AddressSanitizer its allocator fills fresh memory instead.
    const QString asan = env.value("ASAN_OPTIONS");
    // By default ASan fills only the first bytes of a block; the 256 MiB cap makes whole frame
    // buffers get the fill.
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? QString() : asan + ':') +
                                   QStringLiteral("malloc_fill_byte=%1:max_malloc_fill_size=268435456").arg(fill));
    p.setProcessEnvironment(env);
    // Runs this same test binary again, filtered down to the child test.
    p.start(QFile::decodeName("/proc/self/exe"), {"--gtest_filter=SweepChild.DecodesTheFolder"});
    QMap<QString, QPair<int, QByteArray>> results;
    // Waits up to 4 minutes. A timeout or a non-zero exit sets error, with the child's output, and
    // returns an empty map.
    if (!p.waitForFinished(240000) || p.exitCode() != 0) {
        *error = "child with fill " + QString::number(fill) + " failed: " + QString::fromLocal8Bit(p.readAll());
        return results;
    }
    QFile in(outPath);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = "no child output";
        return results;
    }
    // Only lines with exactly three fields count, so the final empty line is skipped.
    for (const QByteArray& line : in.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3)
            results.insert(QString::fromUtf8(parts[0]), {parts[1].toInt(), parts[2]});
    }
    return results;
}

TEST(Sweep, DamagedFilesFailOrCarryDefinedPixels)
{
    QString error;
    QList<QPair<QString, QByteArray>> fixturesToSweep = {
        {"b24.bmp", fixtures::Bmp(kOpaque, {24, 40})},
        {"b8zero.bmp", fixtures::Bmp(fewColours(6), {8, 40, {}, false, true})},
        {"b4.bmp", fixtures::Bmp(fewColours(5), {4, 40})},
        {"b16.bmp", fixtures::Bmp(kOpaque, {16, 56, {0xF800, 0x07E0, 0x001F, 0}})},
        {"b32.bmp", fixtures::Bmp(kAlpha, {32, 124, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}})},
        {"os2.bmp", fixtures::Bmp(fewColours(6), {8, 12})},
        {"rle8.bmp", fixtures::BmpRle8(fewColours(6))},
    };
    const TVariant converted[] = {
        {"s-rle4.bmp", "BMP3:", false, {"-alpha", "off", "-colors", "16", "-compress", "RLE"}},
        {"s-planar16.tif", "TIFF:", true, {"-depth", "16", "-interlace", "Plane", "-compress", "none"}},
        {"s-palette.tif", "TIFF:", false, {"-type", "Palette"}},
        {"s-grey-alpha.tif", "TIFF:", true, {"-colorspace", "Gray", "-compress", "lzw"}},
        {"s-cmyk16.tif", "TIFF:", false, {"-colorspace", "CMYK", "-depth", "16", "-compress", "zip"}},
        {"s-tiled.tif", "TIFF:", false, {"-define", "tiff:tile-geometry=16x16"}},
        {"s-rgba64.png", "PNG64:", true, {}},
        {"s-interlaced.png", "PNG:", false, {"-interlace", "PNG"}},
        {"s-plain.gif", "GIF:", false, {}},
        {"s-icon.ico", "ICO:", true, {}},
    };
    for (const TVariant& v : converted) {
        const QString path = writeVariant(v, &error);
        ASSERT_FALSE(path.isEmpty()) << error.toStdString();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // mid(2) drops the "s-" prefix, so "s-plain.gif" is swept as "plain.gif".
        fixturesToSweep.append({QString::fromLatin1(v.name).mid(2), f.readAll()});
    }

    TempFolder folder;
    const QString dir = folder.path() + "/files";
    ASSERT_TRUE(QDir().mkpath(dir));
    // Maps each damaged file name to its fixture, so a loaded cut can be checked against the whole
    // file's hash.
    QMap<QString, QString> wholeOf; // variant -> its whole file
    for (const auto& [name, file] : fixturesToSweep) {
        ASSERT_TRUE(fixtures::WriteFile(dir + '/' + name, file));
        for (const auto& [variant, bytes] : damagedVariants(name, file)) {
            ASSERT_TRUE(fixtures::WriteFile(dir + '/' + variant, bytes));
            wholeOf.insert(variant, name);
        }
    }
    // The two fills are each other's complement, so the children's fresh memory differs in every
    // bit.
    const auto first = runChild(dir, 0x55, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const auto second = runChild(dir, 0xAA, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // Both children must report the same set of files.
    ASSERT_EQ(first.size(), second.size());
    // Every undamaged fixture must decode in the first child.
    for (const auto& [name, file] : fixturesToSweep)
        EXPECT_EQ(first.value(name).first, int(TDecodeStatus::Ok)) << name.toStdString();
    int loadedDamaged = 0;
    for (auto it = first.constBegin(); it != first.constEnd(); ++it) {
        const auto& a = it.value();
        const auto& b = second.value(it.key());
        // Equal status and hash across the two fills show that a result does not depend on
        // uninitialised memory.
        EXPECT_EQ(a.first, b.first) << it.key().toStdString();
        EXPECT_EQ(a.second, b.second) << it.key().toStdString() << ": pixels differ between runs";
        // Only cuts are compared with the whole file; a flipped byte may load with different
        // pixels, as long as both runs agree.
        if (it.key().contains(".cut") && a.first == int(TDecodeStatus::Ok)) {
            ++loadedDamaged;
            EXPECT_EQ(a.second, first.value(wholeOf.value(it.key())).second)
                << it.key().toStdString() << ": a cut file loaded other pixels than the whole file";
        }
    }
    // Records how many cuts loaded as a property of this test in the test report.
    RecordProperty("cut files that loaded", loadedDamaged);
}

} // namespace
