// The failure box after the image view's own dialog belongs to the window that is active then,
// or to the main window when none is yet (the dialog has just closed): it is transient for the
// main window and centred on it, not on the toolkit's hidden leader window.
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

#include "E2E.h"
#include "ImageFixtures.h"
#include "Support.h"

namespace {

// The visible top-level windows of the viewer's process.
QStringList windowsOf(const Viewer& v)
{
    const CommandResult r = v.xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                       QString::number(v.pid()), QStringLiteral("--name"), QStringLiteral(".*")});
    return r.out.split(u'\n', Qt::SkipEmptyParts);
}

QString newWindow(const Viewer& v, const QStringList& known)
{
    QString found;
    WaitUntil([&] {
        for (const QString& w : windowsOf(v)) {
            if (!known.contains(w.trimmed())) {
                found = w.trimmed();
                return true;
            }
        }
        return false;
    });
    return found;
}

QRect outerOf(const XServer& x, const QString& window)
{
    // Frame corner and size: the window's own rectangle grown by the frame it was given.
    const CommandResult info = RunCommand(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), window}, x.display());
    int px = 0, py = 0, w = 0, h = 0;
    for (const QString& raw : info.out.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("Position:"))) {
            const QStringList xy = line.section(u':', 1).trimmed().section(u' ', 0, 0).split(u',');
            px = xy.value(0).toInt();
            py = xy.value(1).toInt();
        } else if (line.startsWith(QStringLiteral("Geometry:"))) {
            const QStringList wh = line.section(u':', 1).trimmed().split(u'x');
            w = wh.value(0).toInt();
            h = wh.value(1).toInt();
        }
    }
    return QRect(px, py, w, h);
}

// A window the manager took in (WM_STATE): a box or a dialog, not a pop-up such as the file
// dialog's completion list, which shows and goes around the Enter without being managed.
bool managed(const XServer& x, const QString& window)
{
    return RunCommand(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_STATE")}, x.display())
        .out.contains(QStringLiteral("window state:"));
}

quint64 transientFor(const XServer& x, const QString& window)
{
    const CommandResult r =
        RunCommand(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("WM_TRANSIENT_FOR")}, x.display());
    const QString id = r.out.section(u'#', 1).trimmed();
    bool ok = false;
    const quint64 v = id.toULongLong(&ok, 16);
    return ok ? v : 0;
}

TEST(FailureBoxE2E, AfterTheImageViewsDialogBelongsToTheMainWindowAndIsCentredOnIt)
{
    XServer x(true);
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.windowManager()) << "the window manager did not start";
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), "[Form]\nX=100\nY=80\nW=800\nH=600\n"));
    Viewer v(x, dir.path());
    const QString main = v.waitForWindow();
    ASSERT_FALSE(main.isEmpty());
    WaitUntil([&] { return v.outerGeometry() == QRect(100, 80, 800, 600); });

    // A click on the empty image view, which fills the view area right of the left panel.
    const QRect client = v.clientGeometry();
    v.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), main, QString::number(client.width() / 2 + 60),
               QString::number(client.height() / 2)});
    v.xdotool({QStringLiteral("click"), QStringLiteral("1")});
    const QString dialog = newWindow(v, {main});
    ASSERT_FALSE(dialog.isEmpty()) << "no dialog";

    // A typed name of a .png that does not exist, confirmed with Enter.
    const QString missing = dir.path() + QStringLiteral("/missing.png");
    v.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), dialog});
    v.xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"), missing});
    v.xdotool({QStringLiteral("key"), QStringLiteral("Return")});

    QString box;
    ASSERT_TRUE(WaitUntil([&] {
        const QStringList now = windowsOf(v);
        for (const QString& w : now)
            if (w.trimmed() != main && w.trimmed() != dialog && managed(x, w.trimmed()))
                box = w.trimmed();
        return !box.isEmpty() && !now.contains(dialog);
    })) << "no failure box; windows " << windowsOf(v).join(u' ').toStdString() << ", dialog " << dialog.toStdString();

    EXPECT_EQ(transientFor(x, box), main.toULongLong()) << "the box belongs to another window";
    QRect boxRect, mainRect;
    // Centred: its middle lies on the main window's middle, give or take a title bar (the box's
    // own frame is not known when it is placed). The screen's middle is 140 px away.
    EXPECT_TRUE(WaitUntil([&] {
        boxRect = outerOf(x, box);
        mainRect = outerOf(x, main);
        const QPoint d = boxRect.center() - mainRect.center();
        return std::abs(d.x()) <= 50 && std::abs(d.y()) <= 50;
    })) << "box at " << boxRect.x() << "," << boxRect.y() << " " << boxRect.width() << "x" << boxRect.height()
        << ", window at " << mainRect.x() << "," << mainRect.y() << " " << mainRect.width() << "x" << mainRect.height();

    v.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), box});
    v.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    EXPECT_TRUE(WaitUntil([&] { return !windowsOf(v).contains(box); })) << "the box did not close";
    ASSERT_TRUE(v.requestClose());
    EXPECT_EQ(v.waitForExit(), 0);
}

} // namespace
