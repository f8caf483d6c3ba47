// DecodeImageFile over the standard fixture set and the ways a file cannot be opened.
#include "ImageDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <QColorSpace>
#include <QDir>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using fixtures::TFixtureKind;
using fixtures::TImageFixture;

namespace {

// One folder of fixtures for the whole run.
const QString& fixtureDir()
{
    static TempFolder folder;
    static const QString dir = fixtures::MakeImageFixtures(folder.path());
    return dir;
}

// Turns a status into its enumerator name so that the string comparisons below print readable
// names on failure instead of integers; any value outside the listed cases prints as "?".
QString statusName(TDecodeStatus s)
{
    switch (s) {
    case TDecodeStatus::Ok: return "Ok";
    case TDecodeStatus::CannotOpen: return "CannotOpen";
    case TDecodeStatus::Unrecognised: return "Unrecognised";
    case TDecodeStatus::Damaged: return "Damaged";
    case TDecodeStatus::TooLarge: return "TooLarge";
    }
    return "?";
}

// Maps a fixture kind to the status the decoder must report; Image is the only kind that expects
// success.
TDecodeStatus expectedStatus(TFixtureKind kind)
{
    switch (kind) {
    case TFixtureKind::Image: return TDecodeStatus::Ok;
    case TFixtureKind::Damaged: return TDecodeStatus::Damaged;
    case TFixtureKind::Unrecognised: return TDecodeStatus::Unrecognised;
    case TFixtureKind::TooLarge: return TDecodeStatus::TooLarge;
    }
    return TDecodeStatus::Ok;
}

// Every channel, alpha included, must lie within tolerance on its own: with tolerance 2, red 10
// against 12 passes, but 10 against 13 fails the whole pixel.
bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance && std::abs(qAlpha(a) - qAlpha(b)) <= tolerance;
}

// Zero-padding to eight hex digits keeps the alpha byte visible, so qRgb(1, 2, 3) prints as
// #ff010203.
QString hex(QRgb c) { return QStringLiteral("#%1").arg(c, 8, 16, QLatin1Char('0')); }

class DecodeFixture : public testing::TestWithParam<TImageFixture> {};

} // namespace

namespace fixtures {
// Lets gtest print a fixture parameter by its name instead of raw bytes; it must sit in the
// fixtures namespace so argument-dependent lookup finds it.
void PrintTo(const TImageFixture& f, std::ostream* os) { *os << f.name.toStdString(); }
} // namespace fixtures

namespace {


TEST_P(DecodeFixture, GivesTheFirstFrameOrTheRightFailure)
{
    const TImageFixture& f = GetParam();
    const TDecodeResult r = DecodeImageFile(fixtureDir() + '/' + f.name);
    // Statuses are compared as names so a mismatch reads clearly, and ASSERT stops the test before
    // the image checks run against a wrong outcome.
    ASSERT_EQ(statusName(r.status).toStdString(), statusName(expectedStatus(f.kind)).toStdString())
        << r.message.toStdString();
    if (f.kind != TFixtureKind::Image) {
        EXPECT_TRUE(r.image.isNull()) << "a failed decode hands out no pixels";
        return;
    }
    ASSERT_EQ(r.image.size(), QSize(f.width, f.height));
    // Fixtures with alpha must come back premultiplied, and opaque ones as RGB32.
    EXPECT_EQ(r.image.format(), f.alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    EXPECT_FALSE(r.image.colorSpace().isValid()) << "no colour profile attached";
    for (const fixtures::TPixelProbe& p : f.probes) {
        // Probe values are straight ARGB, so reading through pixelColor keeps the comparison valid
        // for premultiplied images too.
        const QRgb got = r.image.pixelColor(p.x, p.y).rgba(); // not premultiplied
        EXPECT_TRUE(near(got, p.argb, f.tolerance))
            << "pixel " << p.x << "," << p.y << ": " << hex(got).toStdString() << ", expected "
            << hex(p.argb).toStdString();
    }
    if (r.image.format() == QImage::Format_RGB32) {
        // QImage::pixel() forces alpha for RGB32; the stored byte must be 0xFF all the same.
        for (int y = 0; y < r.image.height(); ++y) {
            // Each RGB32 scan line holds one 32-bit QRgb per pixel, so the raw alpha byte is read
            // directly rather than through pixel().
            const auto* line = reinterpret_cast<const QRgb*>(r.image.constScanLine(y));
            for (int x = 0; x < r.image.width(); ++x)
                ASSERT_EQ(qAlpha(line[x]), 255) << "at " << x << "," << y;
        }
    }
}

// Parameter names must consist of letters, digits and underscores, so every other character
// becomes '_': "a-b.png" gives "a_b_png".
std::string fixtureTestName(const testing::TestParamInfo<TImageFixture>& info)
{
    std::string name = info.param.name.toStdString();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DecodeFixture, testing::ValuesIn(fixtures::ImageFixtures()), fixtureTestName);

// Names that must not reach another file, and things that are not regular files.
struct TOpenCase {
    const char* label;
    // Runs inside the case's own empty temp folder.
    std::function<QString(const QString& dir)> path; // prepares the case, returns the path
    TDecodeStatus status;
    // The text that follows "Cannot open file \"<path>\". " in the message; it is empty for the Ok
    // cases.
    const char* reason; // in the message, for CannotOpen
};

class OpenCase : public testing::TestWithParam<TOpenCase> {};

TEST_P(OpenCase, ReportsWhatTheSystemSays)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const TOpenCase& c = GetParam();
    // Each case gets a fresh folder, so no file prepared by one case is visible to another.
    const QString path = c.path(folder.path());
    const TDecodeResult r = DecodeImageFile(path);
    EXPECT_EQ(statusName(r.status).toStdString(), statusName(c.status).toStdString()) << r.message.toStdString();
    if (c.status == TDecodeStatus::CannotOpen) {
        EXPECT_EQ(r.message, QStringLiteral("Cannot open file \"%1\". %2").arg(path, QLatin1String(c.reason)));
    }
    // An image is handed out exactly when the status is Ok.
    EXPECT_EQ(r.image.isNull(), c.status != TDecodeStatus::Ok);
}

// A 3x2 solid PNG, built once and written by several cases.
const QByteArray kPng = fixtures::Png(fixtures::Solid(3, 2, qRgb(1, 2, 3)));

INSTANTIATE_TEST_SUITE_P(
    Paths, OpenCase,
    testing::Values(
        TOpenCase{"Missing", [](const QString& d) { return d + "/missing.png"; }, TDecodeStatus::CannotOpen,
                  "No such file or directory"},
        TOpenCase{"Folder",
                  [](const QString& d) {
                      // A directory whose name looks like an image file.
                      QDir(d).mkdir("album.jpg");
                      return d + "/album.jpg";
                  },
                  TDecodeStatus::CannotOpen, "Is a directory"},
        // Qt's reader, given "x", would load "x.png".
        TOpenCase{"NoExtensionAdded",
                  [](const QString& d) {
                      fixtures::WriteFile(d + "/x.png", kPng);
                      return d + "/x";
                  },
                  TDecodeStatus::CannotOpen, "No such file or directory"},
        // A NUL would cut the name short at the system call, opening "real.png".
        TOpenCase{"EmbeddedNul",
                  [](const QString& d) {
                      fixtures::WriteFile(d + "/real.png", kPng);
                      // The QString keeps the NUL and the bytes after it; only a name cut at the
                      // NUL would reach real.png.
                      return d + "/real.png" + QChar(0) + "junk";
                  },
                  TDecodeStatus::CannotOpen, "Invalid argument"},
        // Opening a FIFO must not wait for a writer.
        TOpenCase{"Fifo",
                  [](const QString& d) {
                      ::mkfifo((d + "/pipe.png").toUtf8().constData(), 0644);
                      return d + "/pipe.png";
                  },
                  TDecodeStatus::CannotOpen, "Not a regular file"},
        // Bytes that are not UTF-8 reach the file unchanged.
        TOpenCase{"RawByteName",
                  [](const QString& d) {
                      // The unpaired surrogate U+DCE9 carries the single byte 0xE9, which is not
                      // valid UTF-8 on its own; the same path is used both to write the file and
                      // to decode it.
                      const QString path = d + "/caf" + QChar(0xDC00 + 0xE9) + ".png";
                      fixtures::WriteFile(path, kPng);
                      return path;
                  },
                  TDecodeStatus::Ok, ""},
        TOpenCase{"PngWithoutExtension",
                  [](const QString& d) {
                      // The decoder must recognise the PNG by its content, because the name gives
                      // no extension.
                      fixtures::WriteFile(d + "/README", kPng);
                      return d + "/README";
                  },
                  TDecodeStatus::Ok, ""}),
    [](const testing::TestParamInfo<TOpenCase>& info) { return std::string(info.param.label); });

TEST(DecodeImageFileAccess, FileWithoutReadPermissionCannotBeOpened)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.path() + "/secret.png";
    ASSERT_TRUE(fixtures::WriteFile(path, kPng));
    // Mode 0200 leaves the owner write access only, so a read by any user without elevated
    // privileges fails.
    ASSERT_EQ(::chmod(path.toUtf8().constData(), 0200), 0);
    // As root the read would succeed: the check runs as an unprivileged user.
    const int outcome = RunAsUnprivileged([&] {
        const TDecodeResult r = DecodeImageFile(path);
        if (r.status != TDecodeStatus::CannotOpen)
            return 1;
        return r.message == QStringLiteral("Cannot open file \"%1\". Permission denied").arg(path) ? 0 : 2;
    });
    EXPECT_EQ(outcome, 0);
}

// Qt's reader refuses anything above 128 MB by default, reporting it as corrupt data.
TEST(DecodeImageFileSize, ImageAboveQtsDefaultCapLoads)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.path() + "/large.png";
    // 8000 x 5000 pixels at 4 bytes each come to 160,000,000 bytes, which is above the 128 MB cap.
    ASSERT_TRUE(fixtures::WriteFile(path, fixtures::Png(fixtures::Solid(8000, 5000, qRgb(9, 99, 199)))));
    const TDecodeResult r = DecodeImageFile(path);
    ASSERT_EQ(statusName(r.status).toStdString(), "Ok") << r.message.toStdString();
    EXPECT_EQ(r.image.size(), QSize(8000, 5000));
    // Checking the last pixel shows that the whole image was decoded, not just a leading part of
    // it.
    EXPECT_EQ(r.image.pixel(7999, 4999), qRgb(9, 99, 199));
}

} // namespace
