// The real viewer in a real X server: the window comes up laid out, a close request ends the
// process with exit code 0 after saving, and the saved bounds come back exactly run after run.
#include <QSettings>
#include <QFile>
#include <QThread>
#include <QProcess>
#include <QColor>
#include <gtest/gtest.h>

#include "E2E.h"
#include "ImageFixtures.h"
#include "Support.h"

namespace {

QRect savedBounds(const QString& ini)
{
    QSettings s(ini, QSettings::IniFormat);
    return QRect(s.value(QStringLiteral("Form/X")).toInt(), s.value(QStringLiteral("Form/Y")).toInt(),
                 s.value(QStringLiteral("Form/W")).toInt(), s.value(QStringLiteral("Form/H")).toInt());
}

int lightness(const QImage& img, int x, int y) { return QColor(img.pixel(x, y)).lightness(); }

class WindowE2E : public ::testing::TestWithParam<bool> {};

TEST_P(WindowE2E, ComesUpLaidOutAndClosesWithExitCodeZero)
{
    XServer x(GetParam());
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.windowManager(), GetParam()) << "the window manager did not start";
    TempFolder dir;
    Viewer v(x, dir.path());
    ASSERT_FALSE(v.waitForWindow().isEmpty()) << "no window \"Lumora\"";

    // First start: the default bounds, 320 by 240 outside, at the screen's origin.
    EXPECT_TRUE(WaitUntil([&] { return v.outerGeometry() == QRect(0, 0, 320, 240); }));
    const QRect client = v.clientGeometry();

    // Once it has painted: the file list, below the history; the empty view area; the status bar.
    QImage shot;
    int list = 0, view = 0, status = 0;
    WaitUntil([&] {
        shot = v.screenshot();
        if (shot.isNull() || shot.size() != client.size())
            return false;
        const int w = shot.width(), h = shot.height();
        list = lightness(shot, 60, (25 + h - 24) / 2);
        view = lightness(shot, (125 + w) / 2, (h - 24) / 2);
        status = lightness(shot, (125 + w) / 2, h - 6);
        return list > view + 20 && status != view;
    });
    ASSERT_FALSE(shot.isNull());
    ASSERT_EQ(shot.size(), client.size());
    EXPECT_GT(list, view + 20) << "file list and view area look alike";
    EXPECT_NE(status, view) << "status bar and view area look alike";

    ASSERT_TRUE(v.requestClose());
    EXPECT_EQ(v.waitForExit(), 0);
    ASSERT_TRUE(QFile::exists(v.settingsPath()));
    EXPECT_EQ(savedBounds(v.settingsPath()), QRect(0, 0, 320, 240));
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutWindowManager, WindowE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "openbox" : "bare"; });

TEST(SettingsRoundTripE2E, BoundsComeBackExactlyRunAfterRunUnderAFramingWindowManager)
{
    XServer x(true);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.windowManager()) << "the window manager did not start";
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), "[Form]\nX=100\nY=80\nW=800\nH=600\n"));
    for (int run = 0; run < 3; ++run) {
        Viewer v(x, dir.path());
        ASSERT_FALSE(v.waitForWindow().isEmpty()) << "run " << run;
        EXPECT_TRUE(WaitUntil([&] { return v.outerGeometry() == QRect(100, 80, 800, 600); })) << "run " << run;
        ASSERT_TRUE(v.requestClose());
        ASSERT_EQ(v.waitForExit(), 0);
        EXPECT_EQ(savedBounds(v.settingsPath()), QRect(100, 80, 800, 600)) << "run " << run;
    }
}

} // namespace

namespace {

TEST(SettingsRoundTripE2E, ASizeTheWindowSystemRefusesIsSavedAsTheWindowReallyGotIt)
{
    XServer x(true);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.windowManager()) << "the window manager did not start";
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), "[Form]\nX=40\nY=30\nW=0\nH=-20\n"));
    Viewer v(x, dir.path());
    ASSERT_FALSE(v.waitForWindow().isEmpty());
    // Settled once two reads a moment apart agree.
    QRect real;
    WaitUntil([&] {
        real = v.outerGeometry();
        QThread::msleep(200);
        return real == v.outerGeometry();
    });
    EXPECT_GT(real.width(), 0);
    EXPECT_GT(real.height(), 0);
    ASSERT_TRUE(v.requestClose());
    ASSERT_EQ(v.waitForExit(), 0);
    EXPECT_EQ(savedBounds(v.settingsPath()), real);
}

} // namespace

namespace {

// Without a window service the start fails like any other start: the last-chance report on the
// error stream and exit code 1, not the toolkit's abort.
struct NoDisplayCase {
    const char* name;
    const char* display; // nullptr: DISPLAY unset
};

class NoWindowServiceE2E : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoWindowServiceE2E, EndsWithTheLastChanceReportAndExitCodeOne)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    if (GetParam().display) {
        const QString display = QString::fromLatin1(GetParam().display);
        ASSERT_FALSE(QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + display.mid(1))) << "a server runs there";
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    TempFolder dir;
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start(BinFolder() + QStringLiteral("/t590"), {});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "ended by a signal";
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_TRUE(QString::fromLocal8Bit(p.readAllStandardError()).contains(QStringLiteral("t590: ")));
}

INSTANTIATE_TEST_SUITE_P(Start, NoWindowServiceE2E,
                         ::testing::Values(NoDisplayCase{"unset", nullptr}, NoDisplayCase{"noServer", ":5987"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bounds far beyond any screen, up to the largest values the settings file holds: the window
// comes up where the window system puts it, and the close saves that place, not a wrapped value.
TEST_P(WindowE2E, BoundsAtTheIntegerLimitsComeUpWhereTheWindowSystemAllowsAndAreSavedAsGot)
{
    XServer x(GetParam());
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(x.windowManager(), GetParam()) << "the window manager did not start";
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"),
                                    "[Form]\nX=2147483647\nY=-2147483648\nW=2147483647\nH=600\n"));
    Viewer v(x, dir.path());
    ASSERT_FALSE(v.waitForWindow().isEmpty()) << "no window";
    // Settled once two reads a moment apart agree.
    QRect real;
    WaitUntil([&] {
        real = v.outerGeometry();
        QThread::msleep(200);
        return real == v.outerGeometry();
    });
    if (!x.windowManager()) {
        // Nothing moves it: it stands as far out as X11's coordinates reach, not at a wrapped value.
        EXPECT_GT(real.x(), 0);
        EXPECT_LT(real.y(), 0);
    }
    ASSERT_TRUE(v.requestClose());
    ASSERT_EQ(v.waitForExit(), 0) << "the start or the close failed";
    EXPECT_EQ(savedBounds(v.settingsPath()), real);
}

} // namespace
