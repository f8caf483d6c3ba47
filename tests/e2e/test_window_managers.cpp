// The window's bounds under the window managers people use, and on a bare X server: a window
// closed unmoved comes back where it was, run after run; a maximised window stays maximised and
// a close then saves the rectangle a plain toolkit window gets maximised under the same manager;
// maximise then restore, and minimise then restore, bring the saved bounds back.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>

#include "E2E.h"
#include "ImageFixtures.h"
#include "Support.h"

namespace {

const QRect kSaved(100, 80, 800, 600);
const QByteArray kSavedIni = "[Form]\nX=100\nY=80\nW=800\nH=600\n";

std::string str(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

QRect savedBounds(const QString& ini)
{
    QSettings s(ini, QSettings::IniFormat);
    return QRect(s.value(QStringLiteral("Form/X")).toInt(), s.value(QStringLiteral("Form/Y")).toInt(),
                 s.value(QStringLiteral("Form/W")).toInt(), s.value(QStringLiteral("Form/H")).toInt());
}

// Holds now and still a moment later: a manager may send its last report of a change (kwin's
// synthetic configure after it moved the frame) after the server already shows the change.
bool holdsSettled(const std::function<bool()>& condition)
{
    if (!condition())
        return false;
    QThread::msleep(300);
    return condition();
}

QString property(const XServer& x, const QString& window, const char* name)
{
    return RunCommand(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QString::fromLatin1(name)}, x.display()).out;
}

bool maximised(const XServer& x, const QString& window)
{
    const QString s = property(x, window, "_NET_WM_STATE");
    return s.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_VERT")) && s.contains(QStringLiteral("_NET_WM_STATE_MAXIMIZED_HORZ"));
}

bool iconic(const XServer& x, const QString& window)
{
    return property(x, window, "WM_STATE").contains(QStringLiteral("Iconic"));
}

void wmctrl(const XServer& x, const QStringList& args)
{
    RunCommand(QStringLiteral("wmctrl"), QStringList{QStringLiteral("-i")} + args, x.display());
}
void maximise(const XServer& x, const QString& w)
{
    wmctrl(x, {QStringLiteral("-r"), w, QStringLiteral("-b"), QStringLiteral("add,maximized_vert,maximized_horz")});
}
void restore(const XServer& x, const QString& w)
{
    wmctrl(x, {QStringLiteral("-r"), w, QStringLiteral("-b"), QStringLiteral("remove,maximized_vert,maximized_horz")});
}

// A plain toolkit window under the same manager; its frameGeometry() as it reports it.
class PlainWindow {
public:
    PlainWindow(const XServer& x, const QString& folder) : FX(x), FFile(folder + QStringLiteral("/plain.txt"))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), x.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(kNoSessionBus));
        FProcess.setProcessEnvironment(env);
        FProcess.setProcessChannelMode(QProcess::ForwardedChannels);
        FProcess.start(BinFolder() + QStringLiteral("/lumora-e2e-plain"), {FFile});
        FProcess.waitForStarted();
    }
    ~PlainWindow()
    {
        FProcess.kill();
        FProcess.waitForFinished();
    }
    QString window()
    {
        if (FWindow.isEmpty()) {
            WaitUntil([&] {
                const CommandResult r = RunCommand(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                               QStringLiteral("--name"), QStringLiteral("^Plain$")},
                                                   FX.display());
                FWindow = r.out.split(u'\n', Qt::SkipEmptyParts).value(0).trimmed();
                return !FWindow.isEmpty();
            });
        }
        return FWindow;
    }
    // The last state and frame it wrote.
    QString state() const { return lastLine().section(u' ', 0, 0); }
    QRect frame() const
    {
        const QStringList f = lastLine().split(u' ');
        return f.size() == 5 ? QRect(f[1].toInt(), f[2].toInt(), f[3].toInt(), f[4].toInt()) : QRect();
    }

private:
    QString lastLine() const
    {
        QFile f(FFile);
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        const QStringList lines = QString::fromLatin1(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    const XServer& FX;
    QString FFile;
    QProcess FProcess;
    QString FWindow;
};

class WindowManagerE2E : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowManagerE2E, MaximiseRestoreMinimiseAndCloseKeepTheBoundsAPlainWindowWouldHave)
{
    const QString wm = QString::fromLatin1(GetParam());
    if (!XServer::HasWindowManager(wm))
        GTEST_SKIP() << wm.toStdString() << " is not installed (scripts/setup.sh installs it)";
    XServer x(wm);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.windowManager());
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), kSavedIni));

    // A plain toolkit window maximised under this manager, measured now. (Its own
    // frameGeometry() can lag behind: the toolkit reads a changed frame only with the next
    // configure report, so its outer rectangle is read from the window system.)
    PlainWindow plain(x, dir.path());
    ASSERT_FALSE(plain.window().isEmpty()) << "no plain window";
    maximise(x, plain.window());
    ASSERT_TRUE(WaitUntil([&] { return plain.state() == u"maximised" && maximised(x, plain.window()); }))
        << "the plain window did not maximise";
    QRect plainMax;
    WaitUntil([&] {
        const QRect now = OuterGeometry(x, plain.window());
        QThread::msleep(200);
        plainMax = OuterGeometry(x, plain.window());
        return now == plainMax;
    });

    {
        SCOPED_TRACE("maximise, restore, minimise, restore, close");
        Viewer v(x, dir.path());
        const QString w = v.waitForWindow();
        ASSERT_FALSE(w.isEmpty());
        EXPECT_TRUE(WaitUntil([&] { return v.outerGeometry() == kSaved; })) << str(v.outerGeometry());

        maximise(x, w);
        EXPECT_TRUE(WaitUntil([&] { return holdsSettled([&] { return maximised(x, w) && v.outerGeometry() == plainMax; }); }))
            << str(v.outerGeometry()) << " against the plain window's " << str(plainMax);
        restore(x, w);
        EXPECT_TRUE(WaitUntil([&] { return !maximised(x, w) && v.outerGeometry() == kSaved; })) << str(v.outerGeometry());

        RunCommand(QStringLiteral("xdotool"), {QStringLiteral("windowminimize"), w}, x.display());
        EXPECT_TRUE(WaitUntil([&] { return iconic(x, w); })) << "not minimised";
        wmctrl(x, {QStringLiteral("-a"), w});
        EXPECT_TRUE(WaitUntil([&] { return holdsSettled([&] { return !iconic(x, w) && v.outerGeometry() == kSaved; }); })) << str(v.outerGeometry());

        ASSERT_TRUE(v.requestClose());
        ASSERT_EQ(v.waitForExit(), 0);
        EXPECT_EQ(str(savedBounds(v.settingsPath())), str(kSaved));
    }
    {
        SCOPED_TRACE("the next run: where the last one was; maximised, then closed");
        Viewer v(x, dir.path());
        const QString w = v.waitForWindow();
        ASSERT_FALSE(w.isEmpty());
        EXPECT_TRUE(WaitUntil([&] { return v.outerGeometry() == kSaved; })) << str(v.outerGeometry());
        maximise(x, w);
        EXPECT_TRUE(WaitUntil([&] { return holdsSettled([&] { return maximised(x, w) && v.outerGeometry() == plainMax; }); })) << str(v.outerGeometry());
        EXPECT_TRUE(maximised(x, w)) << "the window left the maximised state";
        ASSERT_TRUE(v.requestClose());
        ASSERT_EQ(v.waitForExit(), 0);
        EXPECT_EQ(str(savedBounds(v.settingsPath())), str(plainMax));
    }
}

INSTANTIATE_TEST_SUITE_P(X11, WindowManagerE2E, ::testing::Values("openbox", "metacity", "kwin_x11"),
                         [](const auto& info) { return std::string(info.param); });

TEST(BareServerE2E, AWindowClosedUnmovedComesBackWithTheSameBoundsRunAfterRun)
{
    XServer x(QString{});
    ASSERT_TRUE(x.ok());
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), kSavedIni));
    for (int run = 0; run < 2; ++run) {
        Viewer v(x, dir.path());
        ASSERT_FALSE(v.waitForWindow().isEmpty()) << "run " << run;
        EXPECT_EQ(str(v.outerGeometry()), str(kSaved)) << "run " << run;
        ASSERT_TRUE(v.requestClose());
        ASSERT_EQ(v.waitForExit(), 0);
        EXPECT_EQ(str(savedBounds(v.settingsPath())), str(kSaved)) << "run " << run;
    }
}

} // namespace
