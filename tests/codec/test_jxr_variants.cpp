// JPEG XR pixel formats as the reference encoder (JxrEncApp) writes them, each decoding to the
// pixels of the reference decoder (JxrDecApp, at the file's own depth, narrowed to 8-bit sRGB
// here); and the coded image's own size, which decides what the parent allows.
#include "ImageDecoder.h"
#include "JxrDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QtEndian>
#include <QtNumeric>
#include <qfloat16.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

bool run(const QString& program, const QStringList& args, QString* error)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        *error = program + ' ' + args.join(' ') + ": exit " + QString::number(p.exitCode()) + ' ' +
                 QString::fromLocal8Bit(p.readAll().right(500));
    return ok;
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Fixed16 and Fixed32: signed, 13 and 24 fraction bits. Rgbe: 8-bit mantissas and a shared
// exponent, in a Radiance file instead of a TIFF.
enum class TSample { U8, U16, Half, Float, Fixed16, Fixed32, Rgbe };

size_t sampleBytes(TSample s)
{
    return s == TSample::U8 ? 1 : s == TSample::Float || s == TSample::Fixed32 ? 4 : 2;
}

bool linearLight(TSample s) { return s != TSample::U8 && s != TSample::U16; }

// A source value for channel c of pixel (x, y) in 0..1 (linear for the float kinds): ramps, a
// fine pattern, values above 1 and below 0 for the float kinds, which the decoder clamps.
double sourceValue(int x, int y, int c, int width, int height, bool wide)
{
    switch (c) {
    case 0: return double(x) / (width - 1) * (wide ? 1.3 : 1.0) - (wide ? 0.1 : 0.0);
    case 1: return double(y) / (height - 1);
    case 2: return ((x * 7 + y * 3) % 11) / 10.0;
    default: return 0.25 + 0.5 * double((x + y) % 3) / 2.0; // alpha
    }
}

double srgbLevel(double linear)
{
    if (!(linear > 0))
        return 0;
    if (linear >= 1)
        return 255;
    const double s = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return std::floor(s * 255 + 0.5);
}

// A Radiance picture, flat (not run-length coded), as JxrEncApp reads it for RGBE output.
QByteArray radiance(int width, int height)
{
    QByteArray out = QStringLiteral("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y %1 +X %2\n").arg(height).arg(width).toLatin1();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = std::max(0.0, sourceValue(x, y, c, width, height, true));
            const double largest = std::max({v[0], v[1], v[2]});
            int exponent = 0;
            const double scale = largest < 1e-30 ? 0 : std::frexp(largest, &exponent) * 256 / largest;
            for (int c = 0; c < 3; ++c)
                out.append(char(int(v[c] * scale)));
            out.append(char(largest < 1e-30 ? 0 : exponent + 128));
        }
    return out;
}

// The pixels of a flat Radiance picture as 8-bit sRGB.
QImage radiancePixels(const QByteArray& hdr)
{
    const qsizetype size = hdr.indexOf("\n-Y ");
    const qsizetype data = hdr.indexOf('\n', size + 1) + 1;
    if (size < 0 || data <= 0)
        return {};
    const QList<QByteArray> words = hdr.mid(size + 1, data - size - 2).split(' ');
    if (words.size() != 4)
        return {};
    const int height = words[1].toInt(), width = words[3].toInt();
    if (hdr.size() - data != qsizetype(width) * height * 4)
        return {};
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const auto* p = reinterpret_cast<const uchar*>(hdr.constData() + data + (qsizetype(y) * width + x) * 4);
            auto level = [&](int c) { return p[3] == 0 ? 0 : int(srgbLevel(std::ldexp(double(p[c]), p[3] - 136))); };
            image.setPixel(x, y, qRgb(level(0), level(1), level(2)));
        }
    return image;
}

// An uncompressed single-strip TIFF, the input JxrEncApp reads.
QByteArray tiff(int width, int height, int spp, TSample sample, bool alpha)
{
    const int bps = int(sampleBytes(sample) * 8);
    const int format = sample == TSample::Half || sample == TSample::Float ? 3
                       : sample == TSample::Fixed16 || sample == TSample::Fixed32 ? 2
                                                                                   : 1;
    QByteArray pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < spp; ++c) {
                const int channel = spp == 1 ? 1 : (alpha && c == spp - 1 ? 3 : c);
                const double v = sourceValue(x, y, channel, width, height, linearLight(sample) && channel != 3);
                char bytes[4];
                switch (sample) {
                case TSample::U8: bytes[0] = char(std::lround(std::clamp(v, 0.0, 1.0) * 255)); break;
                case TSample::U16: qToLittleEndian<quint16>(quint16(std::lround(std::clamp(v, 0.0, 1.0) * 65535)), bytes); break;
                case TSample::Half: {
                    const qfloat16 h = qfloat16(float(v));
                    std::memcpy(bytes, &h, 2);
                    break;
                }
                case TSample::Float: {
                    const float f = float(v);
                    std::memcpy(bytes, &f, 4);
                    break;
                }
                case TSample::Fixed16: qToLittleEndian<qint16>(qint16(std::lround(v * 8192)), bytes); break;
                case TSample::Fixed32: qToLittleEndian<qint32>(qint32(std::lround(v * 16777216)), bytes); break;
                case TSample::Rgbe: break; // written as a Radiance picture instead
                }
                pixels.append(bytes, qsizetype(sampleBytes(sample)));
            }
    struct TEntry {
        quint16 tag, type;
        quint32 count, value;
    };
    QList<TEntry> entries;
    const int count = 11 + (alpha ? 1 : 0);
    const quint32 arrays = 8 + 2 + 12 * count + 4;
    const quint32 dataAt = arrays + 4 * spp;
    entries.append({256, 4, 1, quint32(width)});
    entries.append({257, 4, 1, quint32(height)});
    entries.append({258, 3, quint32(spp), spp == 1 ? quint32(bps) : arrays});
    entries.append({259, 3, 1, 1});
    entries.append({262, 3, 1, spp == 1 ? 1u : 2u});
    entries.append({273, 4, 1, dataAt});
    entries.append({277, 3, 1, quint32(spp)});
    entries.append({278, 4, 1, quint32(height)});
    entries.append({279, 4, 1, quint32(pixels.size())});
    entries.append({284, 3, 1, 1});
    if (alpha)
        entries.append({338, 3, 1, 2}); // unassociated alpha
    entries.append({339, 3, quint32(spp), spp == 1 ? quint32(format) : arrays + 2 * spp});
    QByteArray out("II*\0\x08\0\0\0", 8);
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); out.append(b, 2); };
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); out.append(b, 4); };
    u16(quint16(entries.size()));
    for (const TEntry& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(e.count);
        if (e.type == 3 && e.count == 1) {
            u16(quint16(e.value));
            u16(0);
        } else {
            u32(e.value);
        }
    }
    u32(0);
    for (int i = 0; i < spp; ++i)
        u16(quint16(bps));
    for (int i = 0; i < spp; ++i)
        u16(quint16(format));
    return out + pixels;
}


// The reference decoder's output: an uncompressed TIFF from JxrDecApp at the file's own depth,
// read here as 8-bit ARGB: 8-bit samples as they are, 16-bit ones rounded to 8, half, float and
// fixed-point samples (linear light) through the sRGB curve, clamped; alpha linear.
QImage referencePixels(const QByteArray& t, int channels, bool alpha, TSample sample, int packed)
{
    if (t.size() < 8 || !t.startsWith("II"))
        return {};
    const auto* d = reinterpret_cast<const uchar*>(t.constData());
    const quint32 ifd = qFromLittleEndian<quint32>(d + 4);
    const int n = qFromLittleEndian<quint16>(d + ifd);
    quint32 width = 0, height = 0, strip = 0, stripBytes = 0;
    for (int i = 0; i < n; ++i) {
        const uchar* e = d + ifd + 2 + 12 * i;
        const quint16 tag = qFromLittleEndian<quint16>(e), type = qFromLittleEndian<quint16>(e + 2);
        const quint32 v = type == 3 ? qFromLittleEndian<quint16>(e + 8) : qFromLittleEndian<quint32>(e + 8);
        if (tag == 256) width = v;
        if (tag == 257) height = v;
        if (tag == 273) strip = v;
        if (tag == 279) stripBytes = v;
    }
    if (!width || !height || quint64(strip) + stripBytes > quint64(t.size()))
        return {};
    // JxrDecApp writes padded RGB (a fourth, unused sample) with three samples declared: the
    // stride comes from the strip's size.
    const quint32 pixelBytes = stripBytes / (width * height);
    const size_t s = sampleBytes(sample);
    QImage image(int(width), int(height), QImage::Format_ARGB32);
    for (quint32 y = 0; y < height; ++y)
        for (quint32 x = 0; x < width; ++x) {
            const uchar* p = d + strip + (y * width + x) * pixelBytes;
            if (packed) { // 5-5-5 or 5-6-5 bits, blue lowest, widened by repeating the top bits
                const quint16 v = qFromLittleEndian<quint16>(p);
                const int green = packed == 565 ? 6 : 5;
                auto widen = [](int bits, int n) { return (bits << (8 - n)) | (bits >> (2 * n - 8)); };
                image.setPixel(int(x), int(y), qRgb(widen((v >> (5 + green)) & 31, 5),
                                                    widen((v >> 5) & ((1 << green) - 1), green), widen(v & 31, 5)));
                continue;
            }
            auto level = [&](int c, bool isAlpha) -> int {
                const uchar* q = p + c * s;
                switch (sample) {
                case TSample::U8: return q[0];
                case TSample::U16: return int((qFromLittleEndian<quint16>(q) * 255u + 32767) / 65535);
                case TSample::Rgbe: return 0; // read from a Radiance picture instead
                case TSample::Half:
                case TSample::Float:
                case TSample::Fixed16:
                case TSample::Fixed32: {
                    float f;
                    if (sample == TSample::Half) {
                        qfloat16 h;
                        std::memcpy(&h, q, 2);
                        f = float(h);
                    } else if (sample == TSample::Float) {
                        std::memcpy(&f, q, 4);
                    } else if (sample == TSample::Fixed16) {
                        f = float(qFromLittleEndian<qint16>(q)) / 8192.0f;
                    } else {
                        f = float(qFromLittleEndian<qint32>(q)) / 16777216.0f;
                    }
                    if (isAlpha)
                        return !(f > 0) ? 0 : f >= 1 ? 255 : int(std::lround(f * 255));
                    return int(srgbLevel(f));
                }
                }
                return 0;
            };
            const int r = level(0, false), g = channels == 1 ? r : level(1, false), b = channels == 1 ? r : level(2, false);
            image.setPixel(int(x), int(y), qRgba(r, g, b, alpha ? level(channels, true) : 255));
        }
    return image;
}

struct TFormatCase {
    const char* name;
    int code; // JxrEncApp's and JxrDecApp's -c
    int spp;  // of the TIFF source
    TSample sample;
    bool alpha;
    int tolerance; // per channel; alpha formats lose a level to premultiplication
    int packed = 0; // 555 or 565: the file holds packed RGB, made from the 8-bit source
};

class JxrFormat : public testing::TestWithParam<TFormatCase> {};

TEST_P(JxrFormat, DecodesToTheReferenceDecodersPixels)
{
    const TFormatCase& f = GetParam();
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    const int width = 37, height = 21;
    const bool rgbe = f.sample == TSample::Rgbe;
    const QString source = dir + (rgbe ? "/source.hdr" : "/source.tif");
    ASSERT_TRUE(fixtures::WriteFile(source, rgbe ? radiance(width, height) : tiff(width, height, f.spp, f.sample, f.alpha)));
    QString error;
    QStringList encode{"-i", source, "-o", dir + "/image.jxr", "-c", QString::number(f.code)};
    if (f.alpha)
        encode << "-a" << "2";
    ASSERT_TRUE(run("JxrEncApp", encode, &error)) << error.toStdString();
    const QString reference = dir + (rgbe ? "/reference.hdr" : "/reference.tif");
    ASSERT_TRUE(run("JxrDecApp", {"-i", dir + "/image.jxr", "-o", reference, "-c", QString::number(f.code)}, &error))
        << error.toStdString();
    const QImage expected = rgbe ? radiancePixels(readFile(reference))
                                 : referencePixels(readFile(reference), f.spp == 1 ? 1 : 3, f.alpha, f.sample, f.packed);
    ASSERT_EQ(expected.size(), QSize(width, height));

    // The viewer names the file .wmp; the bytes are the same.
    ASSERT_TRUE(QFile::copy(dir + "/image.jxr", dir + "/image.wmp"));
    const TDecodeResult r = DecodeImageFile(dir + "/image.wmp");
    ASSERT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString();
    ASSERT_EQ(r.image.size(), expected.size());
    EXPECT_EQ(r.image.format(), f.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    int worst = 0, worstX = 0, worstY = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const QRgb a = r.image.pixelColor(x, y).rgba(), b = expected.pixel(x, y); // not premultiplied
            const int alphaDiff = std::abs(qAlpha(a) - qAlpha(b));
            // Premultiplied storage cannot give back a colour exactly; compare what is shown.
            const int colourDiff = std::max({std::abs(qRed(a) * qAlpha(a) - qRed(b) * qAlpha(b)),
                                             std::abs(qGreen(a) * qAlpha(a) - qGreen(b) * qAlpha(b)),
                                             std::abs(qBlue(a) * qAlpha(a) - qBlue(b) * qAlpha(b))}) /
                                   255;
            const int diff = std::max(alphaDiff, colourDiff);
            if (diff > worst) {
                worst = diff;
                worstX = x;
                worstY = y;
            }
        }
    EXPECT_LE(worst, f.tolerance) << "at " << worstX << "," << worstY << ": " << std::hex
                                  << r.image.pixelColor(worstX, worstY).rgba() << " vs " << expected.pixel(worstX, worstY);
}

INSTANTIATE_TEST_SUITE_P(
    PixelFormats, JxrFormat,
    testing::Values(TFormatCase{"Rgb24", 9, 3, TSample::U8, false, 0},
                    TFormatCase{"Gray8", 2, 1, TSample::U8, false, 0},
                    TFormatCase{"Bgra32", 22, 4, TSample::U8, true, 1},
                    TFormatCase{"Gray16", 3, 1, TSample::U16, false, 0},
                    TFormatCase{"Rgb48", 10, 3, TSample::U16, false, 0},
                    TFormatCase{"Bgr555", 29, 3, TSample::U8, false, 0, 555},
                    TFormatCase{"Bgr565", 30, 3, TSample::U8, false, 0, 565},
                    TFormatCase{"Rgba64", 23, 4, TSample::U16, true, 1},
                    TFormatCase{"GrayHalf16", 5, 1, TSample::Half, false, 1},
                    TFormatCase{"GrayFloat32", 8, 1, TSample::Float, false, 1},
                    TFormatCase{"RgbHalf48", 12, 3, TSample::Half, false, 1},
                    TFormatCase{"RgbaHalf64", 25, 4, TSample::Half, true, 1},
                    // JxrEncApp mixes the channels up when it pads 96-bit float input to this
                    // format; the file is a valid one all the same, and both decoders must agree.
                    TFormatCase{"RgbFloat128", 15, 3, TSample::Float, false, 1},
                    TFormatCase{"RgbFixed48", 11, 3, TSample::Fixed16, false, 1},
                    TFormatCase{"RgbFixed96", 14, 3, TSample::Fixed32, false, 1},
                    TFormatCase{"GrayFixed16", 4, 1, TSample::Fixed16, false, 1},
                    TFormatCase{"Rgbe32", 16, 3, TSample::Rgbe, false, 1},
                    TFormatCase{"RgbaFloat128", 28, 4, TSample::Float, true, 1}),
    [](const testing::TestParamInfo<TFormatCase>& info) { return std::string(info.param.name); });

// Offsets of the coded image and its size fields in a file from the fixtures' encoder.
struct TCodedSize {
    qsizetype image = -1; // start of the coded image ("WMPHOTO")
    bool shortHeader = false;
};

TCodedSize codedSize(const QByteArray& jxr)
{
    TCodedSize c;
    c.image = jxr.indexOf(QByteArray("WMPHOTO\0", 8));
    if (c.image >= 0)
        c.shortHeader = (uchar(jxr[c.image + 10]) & 0x80) != 0;
    return c;
}

// Writes the coded image's own width and height (its short header holds 16 bits each).
QByteArray withCodedSize(QByteArray jxr, quint32 width, quint32 height)
{
    const TCodedSize c = codedSize(jxr);
    EXPECT_TRUE(c.image >= 0 && c.shortHeader);
    if (width > 65536 || height > 65536)
        return {};
    qToBigEndian<quint16>(quint16(width - 1), jxr.data() + c.image + 12);
    qToBigEndian<quint16>(quint16(height - 1), jxr.data() + c.image + 14);
    return jxr;
}

// Sets one of the container's size tags (0xBC80 width, 0xBC81 height).
QByteArray withTag(QByteArray jxr, quint16 wanted, quint32 value)
{
    const auto* d = reinterpret_cast<const uchar*>(jxr.constData());
    const quint32 dir = qFromLittleEndian<quint32>(d + 4);
    const int count = qFromLittleEndian<quint16>(d + dir);
    for (int i = 0; i < count; ++i) {
        const qsizetype entry = dir + 2 + 12 * i;
        if (qFromLittleEndian<quint16>(d + entry) == wanted) {
            const quint16 type = qFromLittleEndian<quint16>(d + entry + 2);
            if (type == 3)
                qToLittleEndian<quint16>(quint16(value), jxr.data() + entry + 8);
            else
                qToLittleEndian<quint32>(value, jxr.data() + entry + 8);
        }
    }
    return jxr;
}

struct TSizeCase {
    const char* name;
    std::function<QByteArray(QByteArray)> edit;
    TDecodeStatus status;
};

class JxrCodedSize : public testing::TestWithParam<TSizeCase> {};

// The parent reads the coded image's own header: a container that understates the size cannot
// smuggle a large frame past the budget, and sizes that disagree are refused before a helper runs.
TEST_P(JxrCodedSize, DecidesTheOutcome)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray source = fixtures::Jxr(fixtures::Solid(11, 5, qRgb(10, 20, 30)), fixtures::TJxrPixels::Bgr24);
    const QByteArray file = GetParam().edit(source);
    ASSERT_FALSE(file.isEmpty());
    ASSERT_TRUE(fixtures::WriteFile(folder.path() + "/image.wmp", file));
    const TDecodeResult r = DecodeImageFile(folder.path() + "/image.wmp");
    EXPECT_EQ(int(r.status), int(GetParam().status)) << r.message.toStdString();
    EXPECT_EQ(r.image.isNull(), GetParam().status != TDecodeStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JxrCodedSize,
    testing::Values(
        TSizeCase{"Agreeing", [](QByteArray b) { return b; }, TDecodeStatus::Ok},
        // The container says 11 x 5; the coded image 32768 x 32768: 4 GiB of frame, more than any budget.
        TSizeCase{"CodedImageLargerThanAnyBudget", [](QByteArray b) { return withCodedSize(b, 32768, 32768); },
                  TDecodeStatus::TooLarge},
        // Without size tags, only the coded image tells.
        TSizeCase{"NoSizeTags",
                  [](QByteArray b) { return withTag(withTag(withCodedSize(b, 65536, 65536), 0xBC80, 0), 0xBC81, 0); },
                  TDecodeStatus::TooLarge},
        TSizeCase{"CodedImageOnePixelWider", [](QByteArray b) { return withCodedSize(b, 12, 5); },
                  TDecodeStatus::Damaged},
        TSizeCase{"ContainerOnePixelTaller", [](QByteArray b) { return withTag(b, 0xBC81, 6); }, TDecodeStatus::Damaged},
        TSizeCase{"UnknownCodecVersion",
                  [](QByteArray b) {
                      const qsizetype at = codedSize(b).image + 8;
                      b[at] = char((uchar(b[at]) & 0x0F) | 0x20);
                      return b;
                  },
                  TDecodeStatus::Damaged}),
    [](const testing::TestParamInfo<TSizeCase>& info) { return std::string(info.param.name); });

// The helper keeps its own fence: run on a file whose container and coded image disagree, it
// refuses instead of decoding what the coded image says.
TEST(JxrHelperSizes, HelperRefusesSizesThatDisagree)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray jxr = withCodedSize(fixtures::Jxr(fixtures::Solid(11, 5, qRgb(10, 20, 30)), fixtures::TJxrPixels::Bgr24), 16, 5);
    ASSERT_TRUE(fixtures::WriteFile(folder.path() + "/image.wmp", jxr));
    const int fd = ::open((folder.path() + "/image.wmp").toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const TDecodeResult r = codec::RunJxrHelper(codec::JxrHelperPath(), fd, 1 << 30, 30000);
    ::close(fd);
    EXPECT_EQ(int(r.status), int(TDecodeStatus::Damaged)) << r.message.toStdString();
    EXPECT_TRUE(r.image.isNull());
}

} // namespace
