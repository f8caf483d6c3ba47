// JPEG files as other programs write them (cjpeg, ImageMagick), each decoding to the pixels of a
// reference decoder or failing with no image; and what a file's header and scans may cost.
#include "CodecCommon.h"
#include "ImageDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// Runs a tool to its end; false when it cannot start, fails or takes over a minute. djpeg ends
// with 2 after warnings, its output written all the same.
bool run(const QString& program, const QStringList& args, QString* error = nullptr)
{
    const int tolerated = program == "djpeg" ? 2 : 0;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
                    (p.exitCode() == 0 || p.exitCode() == tolerated);
    if (!ok && error)
        *error = program + ' ' + args.join(' ') + ": " + QString::fromLocal8Bit(p.readAll());
    return ok;
}

// What the process writes to its standard error while it lives.
class TStderrCapture {
public:
    TStderrCapture()
    {
        std::fflush(stderr);
        FFile = std::tmpfile();
        FSaved = ::dup(2);
        if (FFile)
            ::dup2(::fileno(FFile), 2);
    }
    ~TStderrCapture()
    {
        std::fflush(stderr);
        ::dup2(FSaved, 2);
        ::close(FSaved);
        if (FFile)
            std::fclose(FFile);
    }
    QByteArray Text()
    {
        std::fflush(stderr);
        QByteArray text;
        if (!FFile)
            return "(no capture)";
        std::rewind(FFile);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, FFile)) > 0)
            text.append(buffer, qsizetype(n));
        return text;
    }

private:
    std::FILE* FFile = nullptr;
    int FSaved = -1;
};

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A source with smooth ramps and a fine pattern, at a size that is no multiple of 8 or 16, so
// partial blocks and MCUs are covered.
QByteArray sourcePpm(int width = 67, int height = 45)
{
    QByteArray ppm = QStringLiteral("P6\n%1 %2\n255\n").arg(width).arg(height).toLatin1();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            ppm.append(char(x * 255 / (width - 1)));
            ppm.append(char(y * 255 / (height - 1)));
            ppm.append(char((x * y * 3) % 256));
        }
    return ppm;
}

// Offsets of every marker 0xFF m in a JPEG's header and between its scans (not inside entropy
// data, where 0xFF is always followed by 0 or a restart marker).
qsizetype findMarker(const QByteArray& jpeg, uchar marker, int occurrence = 1)
{
    qsizetype at = 2;
    int seen = 0;
    while (at + 4 <= jpeg.size()) {
        if (uchar(jpeg[at]) != 0xFF)
            return -1;
        const uchar m = uchar(jpeg[at + 1]);
        if (m == marker && ++seen == occurrence)
            return at;
        const qsizetype length = (uchar(jpeg[at + 2]) << 8) | uchar(jpeg[at + 3]);
        at += 2 + length;
        if (m == 0xDA) { // skip the entropy-coded data to the next marker
            while (at + 1 < jpeg.size() &&
                   !(uchar(jpeg[at]) == 0xFF && uchar(jpeg[at + 1]) != 0 && (uchar(jpeg[at + 1]) & 0xF8) != 0xD0))
                ++at;
        }
    }
    return -1;
}

// Where the entropy-coded data of the n-th scan ends: the offset of the marker after it.
qsizetype scanDataEnd(const QByteArray& jpeg, int n)
{
    const qsizetype sos = findMarker(jpeg, 0xDA, n);
    qsizetype at = sos + 2 + ((uchar(jpeg[sos + 2]) << 8) | uchar(jpeg[sos + 3]));
    while (at + 1 < jpeg.size() &&
           !(uchar(jpeg[at]) == 0xFF && uchar(jpeg[at + 1]) != 0 && (uchar(jpeg[at + 1]) & 0xF8) != 0xD0))
        ++at;
    return at;
}

int countMarkers(const QByteArray& jpeg, uchar marker)
{
    int n = 0;
    while (findMarker(jpeg, marker, n + 1) >= 0)
        ++n;
    return n;
}

struct TVariant {
    const char* name;
    QStringList cjpeg;                                // cjpeg options; empty with convert set
    QStringList convert;                              // ImageMagick options instead of cjpeg
    std::function<QByteArray(QByteArray)> edit;       // applied to the encoded file
    bool loads;
    const char* why = "";
};

QByteArray keep(QByteArray b) { return b; }

class JpegVariant : public testing::TestWithParam<TVariant> {};

TEST_P(JpegVariant, DecodesToTheReferenceOrFails)
{
    const TVariant& v = GetParam();
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    ASSERT_TRUE(fixtures::WriteFile(dir + "/source.ppm", sourcePpm()));
    const QString encoded = dir + "/encoded.jpg";
    QString error;
    if (v.convert.isEmpty())
        ASSERT_TRUE(run("cjpeg", v.cjpeg + QStringList{"-outfile", encoded, dir + "/source.ppm"}, &error))
            << error.toStdString();
    else
        ASSERT_TRUE(run("convert", QStringList{dir + "/source.ppm"} + v.convert + QStringList{encoded}, &error))
            << error.toStdString();
    const QByteArray file = v.edit(readFile(encoded));
    ASSERT_FALSE(file.isEmpty());
    const QString path = dir + "/variant.jpg";
    ASSERT_TRUE(fixtures::WriteFile(path, file));

    TDecodeResult r;
    {
        TStderrCapture capture;
        r = DecodeImageFile(path);
        EXPECT_EQ(capture.Text().toStdString(), "") << "the decoder keeps its warnings to itself";
    }
    if (!v.loads) {
        EXPECT_NE(int(r.status), int(TDecodeStatus::Ok)) << v.why;
        EXPECT_TRUE(r.image.isNull());
        return;
    }
    ASSERT_EQ(int(r.status), int(TDecodeStatus::Ok)) << r.message.toStdString() << " " << v.why;

    // The reference: djpeg, or ImageMagick for CMYK, which djpeg cannot turn into RGB.
    const QString reference = dir + "/reference.ppm";
    if (v.convert.contains("CMYK"))
        ASSERT_TRUE(run("convert", {path, "-colorspace", "sRGB", "-depth", "8", "ppm:" + reference}, &error))
            << error.toStdString();
    else
        ASSERT_TRUE(run("djpeg", {"-pnm", "-outfile", reference, path}, &error)) << error.toStdString();
    QImage expected;
    ASSERT_TRUE(expected.loadFromData(readFile(reference)));
    expected = expected.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(r.image.size(), expected.size());
    ASSERT_EQ(r.image.format(), QImage::Format_RGB32);
    const int tolerance = v.convert.contains("CMYK") ? 2 : 0;
    int worst = 0;
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            const QRgb a = r.image.pixel(x, y), b = expected.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b))});
        }
    EXPECT_LE(worst, tolerance);
}

// A valid progressive script for one grey channel with as many scans as cjpeg writes (100): a
// scan per coefficient and bit plane, each a pass over every block.
QString manyScansScript()
{
    QString s = "0: 0 0 0 0;\n";
    for (int k = 1; k < 50; ++k)
        s += QStringLiteral("0: %1 %1 0 1;\n0: %1 %1 1 0;\n").arg(k);
    return s + "0: 50 63 0 0;\n";
}

// Cut before the n-th start of scan from the end, leaving the scans before it whole.
std::function<QByteArray(QByteArray)> cutBeforeScan(int fromEnd)
{
    return [fromEnd](QByteArray b) { return b.left(findMarker(b, 0xDA, countMarkers(b, 0xDA) - fromEnd + 1)); };
}

QByteArray withoutEnd(QByteArray b)
{
    EXPECT_TRUE(b.endsWith("\xFF\xD9"));
    b.chop(2);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Variants, JpegVariant,
    testing::Values(
        TVariant{"Baseline420", {"-sample", "2x2"}, {}, keep, true},
        TVariant{"Baseline422", {"-sample", "2x1"}, {}, keep, true},
        TVariant{"Baseline444", {"-sample", "1x1"}, {}, keep, true},
        TVariant{"Progressive", {"-progressive"}, {}, keep, true},
        TVariant{"Progressive444", {"-progressive", "-sample", "1x1"}, {}, keep, true},
        TVariant{"Grey", {"-grayscale"}, {}, keep, true},
        TVariant{"GreyProgressive", {"-grayscale", "-progressive"}, {}, keep, true},
        TVariant{"RestartEveryRow", {"-restart", "1"}, {}, keep, true},
        TVariant{"RestartEveryBlock", {"-restart", "1B"}, {}, keep, true},
        TVariant{"Arithmetic", {"-arithmetic"}, {}, keep, true},
        TVariant{"ArithmeticProgressive", {"-arithmetic", "-progressive"}, {}, keep, true},
        TVariant{"Cmyk", {}, {"-colorspace", "CMYK", "-quality", "95"}, keep, true},
        TVariant{"OptimisedHuffman", {"-optimize"}, {}, keep, true},
        // Valid files that libjpeg warns about.
        TVariant{"Jfif201", {}, {},
                 [](QByteArray b) {
                     const qsizetype app0 = findMarker(b, 0xE0);
                     b[app0 + 9] = 2; // version 2.01
                     b[app0 + 10] = 1;
                     return b;
                 },
                 true, "an unknown JFIF version is a header matter"},
        TVariant{"Jfif301", {}, {},
                 [](QByteArray b) {
                     const qsizetype app0 = findMarker(b, 0xE0);
                     b[app0 + 9] = 3;
                     b[app0 + 10] = 1;
                     return b;
                 },
                 true, "an unknown JFIF version is a header matter"},
        TVariant{"StrayBytesBetweenHeaderMarkers", {}, {},
                 [](QByteArray b) { return b.insert(findMarker(b, 0xDB), QByteArray("\x00\x13\x37junk", 7)); }, true,
                 "bytes between header segments are skipped"},
        TVariant{"NoEndMarker", {}, {}, withoutEnd, true, "every scan is whole"},
        TVariant{"NoEndMarkerRestarts", {"-restart", "1"}, {}, withoutEnd, true, "every scan is whole"},
        TVariant{"NoEndMarkerProgressive", {"-progressive"}, {}, withoutEnd, true, "every coefficient is complete"},
        TVariant{"NoEndMarkerGrey", {"-grayscale"}, {}, withoutEnd, true, "every scan is whole"},
        TVariant{"TrailingGarbage", {}, {}, [](QByteArray b) { return b + QByteArray(100, 'x'); }, true,
                 "what follows the end marker is not read"},
        TVariant{"StrayBytesBeforeEndMarker", {}, {},
                 [](QByteArray b) { return b.insert(b.size() - 2, QByteArray("\x12\x34\x56", 3)); }, true,
                 "bytes after the last scanline cannot change the image"},

        // Damaged files: never an image.
        TVariant{"CutMidScan", {}, {}, [](QByteArray b) { return b.left(b.size() * 6 / 10); }, false,
                 "rows missing"},
        TVariant{"CutMidScanProgressive", {"-progressive"}, {}, [](QByteArray b) { return b.left(b.size() * 6 / 10); },
                 false, "a scan cut short"},
        TVariant{"CutAtScanBoundaryProgressive", {"-progressive"}, {}, cutBeforeScan(1), false,
                 "the last refinement scan is missing"},
        TVariant{"CutAtScanBoundaryEarly", {"-progressive"}, {}, cutBeforeScan(6), false, "most scans missing"},
        TVariant{"CutAtScanBoundaryArithmetic", {"-arithmetic", "-progressive"}, {}, cutBeforeScan(1), false,
                 "the last refinement scan is missing"},
        TVariant{"NoEndMarkerArithmetic", {"-arithmetic"}, {}, withoutEnd, false,
                 "arithmetic decoding stuffs zeros past the end silently: a cut cannot be told apart"},
        TVariant{"CutMidScanArithmetic", {"-arithmetic"}, {}, [](QByteArray b) { return b.left(b.size() * 6 / 10); },
                 false, "rows missing"},
        TVariant{"CorruptEntropyData", {}, {},
                 [](QByteArray b) { return fixtures::Corrupted(b, findMarker(b, 0xDA) + 20, 40); }, false,
                 "corrupt Huffman data"},
        TVariant{"RestartMarkerLost", {"-restart", "1"}, {},
                 [](QByteArray b) {
                     const qsizetype rst = b.indexOf(QByteArray("\xFF\xD1", 2), findMarker(b, 0xDA));
                     b[rst + 1] = char(0xD5); // RST1 becomes RST5
                     return b;
                 },
                 false, "a restart marker out of sequence"},
        TVariant{"StrayBytesAfterAScan", {"-progressive"}, {},
                 [](QByteArray b) { return b.insert(scanDataEnd(b, 2), QByteArray(64, '\x11')); },
                 false, "data after a scan's end is the tail of a damaged scan"}),
    [](const testing::TestParamInfo<TVariant>& info) { return std::string(info.param.name); });

// A script that codes each component in a scan of its own: sequential, several scans.
TEST(JpegScans, SequentialFileWithoutEveryComponentFails)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    ASSERT_TRUE(fixtures::WriteFile(dir + "/source.ppm", sourcePpm()));
    ASSERT_TRUE(fixtures::WriteFile(dir + "/scans.txt", "0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n"));
    QString error;
    ASSERT_TRUE(run("cjpeg", {"-scans", dir + "/scans.txt", "-outfile", dir + "/seq.jpg", dir + "/source.ppm"}, &error))
        << error.toStdString();
    const QByteArray whole = readFile(dir + "/seq.jpg");
    ASSERT_EQ(countMarkers(whole, 0xDA), 3);
    struct {
        const char* name;
        QByteArray bytes;
        bool loads;
    } cases[] = {
        {"whole", whole, true},
        {"without end marker", whole.left(whole.size() - 2), true},
        {"last component's scan missing", whole.left(findMarker(whole, 0xDA, 3)), false},
        {"last component's scan missing, end marker kept", whole.left(findMarker(whole, 0xDA, 3)) + "\xFF\xD9", false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fixtures::WriteFile(dir + "/case.jpg", c.bytes));
        const TDecodeResult r = DecodeImageFile(dir + "/case.jpg");
        EXPECT_EQ(r.status == TDecodeStatus::Ok, c.loads) << c.name << ": " << r.message.toStdString();
        EXPECT_EQ(r.image.isNull(), !c.loads) << c.name;
    }
}

// Hundreds of near-empty scans over a large, flat image: each pass over every block costs time
// that the file's bytes do not pay for. The same image with an ordinary progression loads.
TEST(JpegScans, ScanWorkIsBoundedByTheImageAndTheFileSize)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    QByteArray flat = "P5\n2048 2048\n255\n";
    flat.append(QByteArray(2048 * 2048, char(100)));
    ASSERT_TRUE(fixtures::WriteFile(dir + "/flat.pgm", flat));
    ASSERT_TRUE(fixtures::WriteFile(dir + "/many.txt", manyScansScript().toLatin1()));
    QString error;
    ASSERT_TRUE(run("cjpeg", {"-scans", dir + "/many.txt", "-outfile", dir + "/many.jpg", dir + "/flat.pgm"}, &error))
        << error.toStdString();
    ASSERT_TRUE(run("cjpeg", {"-progressive", "-outfile", dir + "/ordinary.jpg", dir + "/flat.pgm"}, &error))
        << error.toStdString();
    ASSERT_EQ(countMarkers(readFile(dir + "/many.jpg"), 0xDA), 100);

    const TDecodeResult many = DecodeImageFile(dir + "/many.jpg");
    EXPECT_EQ(int(many.status), int(TDecodeStatus::Damaged)) << many.message.toStdString();
    EXPECT_TRUE(many.image.isNull());
    const TDecodeResult ordinary = DecodeImageFile(dir + "/ordinary.jpg");
    ASSERT_EQ(int(ordinary.status), int(TDecodeStatus::Ok)) << ordinary.message.toStdString();
    EXPECT_EQ(ordinary.image.pixel(2047, 2047), qRgb(100, 100, 100));

    // A small image may have many scans: its bytes pay for them.
    const QByteArray small = sourcePpm(64, 64);
    ASSERT_TRUE(fixtures::WriteFile(dir + "/small.ppm", small));
    ASSERT_TRUE(run("cjpeg", {"-grayscale", "-scans", dir + "/many.txt", "-outfile", dir + "/small.jpg", dir + "/small.ppm"},
                    &error))
        << error.toStdString();
    const TDecodeResult smallResult = DecodeImageFile(dir + "/small.jpg");
    EXPECT_EQ(int(smallResult.status), int(TDecodeStatus::Ok)) << smallResult.message.toStdString();
}

// The budget counts what libjpeg holds: a file with several scans keeps every coefficient of the
// image (2 bytes per sample) besides the bitmap; a baseline file only a few rows.
TEST(JpegMemory, CoefficientBuffersOfProgressiveFilesCountAgainstTheBudget)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString dir = folder.path();
    ASSERT_TRUE(fixtures::WriteFile(dir + "/source.ppm", sourcePpm(512, 512)));
    QString error;
    for (const char* name : {"baseline", "progressive"}) {
        QStringList args{"-sample", "1x1", "-outfile", dir + '/' + name + ".jpg", dir + "/source.ppm"};
        if (QByteArray(name) == "progressive")
            args.prepend("-progressive");
        ASSERT_TRUE(run("cjpeg", args, &error)) << error.toStdString();
    }
    const uint64_t bitmap = 512 * 512 * 4;
    const uint64_t coefficients = 3 * 512 * 512 * 2;
    struct {
        const char* file;
        uint64_t budget;
        TDecodeStatus status;
    } cases[] = {
        {"baseline", bitmap + bitmap / 2, TDecodeStatus::Ok},
        {"progressive", bitmap + bitmap / 2, TDecodeStatus::TooLarge},
        {"progressive", bitmap + coefficients + bitmap / 2, TDecodeStatus::Ok},
    };
    for (const auto& c : cases) {
        const int fd = ::open((dir + '/' + c.file + ".jpg").toUtf8().constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const TDecodeResult r = codec::DecodeJpeg(fd, c.budget);
        ::close(fd);
        EXPECT_EQ(int(r.status), int(c.status)) << c.file << " within " << c.budget << ": " << r.message.toStdString();
        EXPECT_EQ(r.image.isNull(), c.status != TDecodeStatus::Ok);
    }
}

// Found by the fuzzer: a progressive file that ends without its end marker, whose progression
// status libjpeg frees when the decode finishes; it was read after that (visible under ASan).
TEST(JpegFindings, UnterminatedProgressiveFileIsCheckedBeforeTheFinish)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray bytes = QByteArray::fromBase64(
        "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0"
        "Hyc5PTgyPC4zNDL/2wBDAQkJCQwLDBgNDRgyIRwhMjIyMjIyMjIBAAAAAAAAADIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIyMjIy"
        "MjL/ygARCAAYACADASIAAhEBAxEB/8wABgAQARD/2gAMAwEAAhADEAAAAf8AcfXDuyS1HFXnVW8pnA0umLIgY7K88P/MAAQQBf/aAAgB"
        "AQABBQIejdMNUOtyuNk=");
    ASSERT_TRUE(fixtures::WriteFile(folder.path() + "/finding.jpg", bytes));
    const TDecodeResult r = DecodeImageFile(folder.path() + "/finding.jpg");
    EXPECT_EQ(int(r.status), int(TDecodeStatus::Damaged)) << r.message.toStdString();
    EXPECT_TRUE(r.image.isNull());
}

} // namespace
