// The real viewer in a real X server with a window manager: an image opened through "[F]" and
// the toolkit's file dialog as a user types it, the folder listed and on top of the history, a
// pick in the history's drop-down, a choice in the file list, and a folder deleted meanwhile
// reported in a message box.
//
// Texts on screen are found by drawing the same text with the toolkit on the same display and
// looking for those exact pixels in a screenshot.
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QHash>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "E2E.h"
#include "ImageFixtures.h"
#include "IniFiles.h"
#include "Support.h"

namespace {

using namespace fixtures;

// The text as the toolkit draws it with the default font, fg on bg, with a strip of bg on
// either side so that a longer text on screen does not match. Drawn in a child process that
// connects to the display as the viewer does, so fonts, hinting and resolution are the viewer's.
QImage renderText(const QString& display, const QString& folder, const QString& text, QRgb fg, QRgb bg)
{
    const QString file = folder + QStringLiteral("/text.png");
    QFile::remove(file);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0)
            ::dup2(devnull, 2);
        ::setenv("DISPLAY", display.toLocal8Bit().constData(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        int argc = 1;
        char name[] = "render";
        char* argv[] = {name, nullptr};
        QGuiApplication app(argc, argv);
        const QFont font = QGuiApplication::font();
        const QFontMetrics fm(font);
        QImage img(fm.horizontalAdvance(text) + 6, fm.height(), QImage::Format_RGB32);
        img.fill(bg);
        {
            QPainter p(&img);
            p.setFont(font);
            p.setPen(QColor(fg));
            p.drawText(2, fm.ascent(), text);
        }
        ::_exit(img.save(file, "PNG") ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// The most frequent colours of the area, most frequent first: the backgrounds that texts there
// may stand on.
QList<QRgb> commonColours(const QImage& img, const QRect& area, int count)
{
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); y += 2)
        for (int x = area.left(); x <= area.right(); x += 2)
            ++counts[img.pixel(x, y)];
    QList<QRgb> colours = counts.keys();
    std::sort(colours.begin(), colours.end(), [&](QRgb a, QRgb b) { return counts[a] > counts[b]; });
    return colours.mid(0, count);
}

bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Where the template stands in the area, pixel for pixel.
std::optional<QPoint> findImage(const QImage& shot, QRect area, const QImage& tmpl)
{
    area = area.intersected(shot.rect());
    if (tmpl.isNull() || area.width() < tmpl.width() || area.height() < tmpl.height())
        return std::nullopt;
    // The darkest pixel rejects most places at once.
    QPoint ink(0, 0);
    for (int y = 0; y < tmpl.height(); ++y)
        for (int x = 0; x < tmpl.width(); ++x)
            if (qGray(tmpl.pixel(x, y)) < qGray(tmpl.pixel(ink)))
                ink = QPoint(x, y);
    for (int y = area.top(); y + tmpl.height() <= area.bottom() + 1; ++y)
        for (int x = area.left(); x + tmpl.width() <= area.right() + 1; ++x) {
            if (!near(shot.pixel(x + ink.x(), y + ink.y()), tmpl.pixel(ink), 24))
                continue;
            bool same = true;
            for (int j = 0; j < tmpl.height() && same; ++j)
                for (int i = 0; i < tmpl.width() && same; ++i)
                    same = near(shot.pixel(x + i, y + j), tmpl.pixel(i, j), 24);
            if (same)
                return QPoint(x, y);
        }
    return std::nullopt;
}

bool isColour(QRgb pixel, QRgb colour) { return near(pixel, colour, 40); }

class FoldersE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FX.ok());
        ASSERT_TRUE(FDir.isValid());
        FWork = FDir.path() + QStringLiteral("/work");
        ASSERT_TRUE(QDir().mkpath(FWork));
    }

    QString folder(const char* name) const { return FDir.path() + u'/' + QLatin1String(name) + u'/'; }

    QImage rootShot() const
    {
        const QString file = FWork + QStringLiteral("/root.png");
        QFile::remove(file);
        RunCommand(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file}, FX.display());
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    QImage windowShot(const QString& id) const
    {
        const QString file = FWork + QStringLiteral("/window.png");
        QFile::remove(file);
        RunCommand(QStringLiteral("import"), {QStringLiteral("-window"), id, file}, FX.display());
        return QImage(file).convertToFormat(QImage::Format_RGB32);
    }

    // The text inside the area of the image (or at most a few pixels beside it), as the toolkit
    // draws it on one of the area's common colours: black, or white as on a selected entry.
    std::optional<QPoint> findText(const QImage& shot, const QRect& area, const QString& text)
    {
        if (shot.isNull())
            return std::nullopt;
        const QRect around = area.adjusted(-4, -4, 4, 4).intersected(shot.rect());
        for (const QRgb bg : commonColours(shot, around, 3)) {
            for (const QRgb fg : {qRgb(0, 0, 0), qRgb(255, 255, 255)}) {
                if (near(fg, bg, 80))
                    continue; // no text to see
                const QString key = text + QStringLiteral("|%1|%2").arg(fg).arg(bg);
                if (!FTexts.contains(key))
                    FTexts.insert(key, renderText(FX.display(), FWork, text, fg, bg));
                if (const auto at = findImage(shot, around, FTexts.value(key)))
                    return at;
            }
        }
        return std::nullopt;
    }

    // The viewer's visible windows besides its main window (dialogs, message boxes).
    QStringList otherWindows(const Viewer& v) const
    {
        const CommandResult r = v.xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), QStringLiteral("t590")});
        QStringList ids = r.out.split(u'\n', Qt::SkipEmptyParts);
        for (QString& id : ids)
            id = id.trimmed();
        ids.removeAll(v.window());
        return ids;
    }

    QString waitForOtherWindow(const Viewer& v) const
    {
        QString id;
        WaitUntil([&] {
            id = otherWindows(v).value(0);
            return !id.isEmpty();
        });
        return id;
    }

    XServer FX{true};
    TempFolder FDir;
    QString FWork;
    QHash<QString, QImage> FTexts;
};

TEST_F(FoldersE2E, OpenListPickChooseAndAFolderDeletedMeanwhile)
{
    const QRgb red = qRgb(255, 0, 0), green = qRgb(0, 255, 0), teal = qRgb(0, 128, 128), blue = qRgb(0, 0, 255);
    ASSERT_TRUE(QDir().mkpath(folder("pics")));
    ASSERT_TRUE(QDir().mkpath(folder("other")));
    ASSERT_TRUE(QDir().mkpath(folder("gone")));
    ASSERT_TRUE(WriteFile(folder("pics") + QStringLiteral("red.png"), Png(Solid(120, 90, red))));
    ASSERT_TRUE(WriteFile(folder("pics") + QStringLiteral("green.png"), Png(Solid(120, 90, green))));
    ASSERT_TRUE(WriteFile(folder("pics") + QStringLiteral("teal.png"), Png(Solid(120, 90, teal))));
    ASSERT_TRUE(WriteFile(folder("other") + QStringLiteral("blue.png"), Png(Solid(120, 90, blue))));
    ASSERT_TRUE(WriteFile(folder("gone") + QStringLiteral("grey.png"), Png(Solid(120, 90, qRgb(128, 128, 128)))));
    {
        QFile f(FDir.path() + QStringLiteral("/t590.ini"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Form]\nX=0\nY=0\nW=700\nH=500\n[Pan1]\nW=200\n[Cbb1]\nN=2\nS1=\"" + folder("other").toUtf8() + "\"\nS2=\"" +
                folder("gone").toUtf8() + "\"\n");
    }

    Viewer v(FX, FDir.path());
    ASSERT_FALSE(v.waitForWindow().isEmpty()) << "no window \"Lumora\"";
    ASSERT_TRUE(WaitUntil([&] { return v.clientGeometry().width() > 600; }));
    const QRect client = v.clientGeometry();
    const int w = client.width(), h = client.height();
    const QRect listArea(0, 26, 200, h - 24 - 26);
    const QRect statusArea(49, h - 24, w - 49, 24);
    const QPoint viewSpot(205 + 30, 30); // inside the image, at the view's top-left corner
    const auto shows = [&](QRgb colour) {
        const QImage shot = v.screenshot();
        return !shot.isNull() && isColour(shot.pixel(viewSpot), colour);
    };
    const auto listed = [&](const QString& name) { return findText(v.screenshot(), listArea, name); };

    // "[F]", the file's full path typed into the dialog's file name field, Return.
    v.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), v.window(), QStringLiteral("12"), QStringLiteral("12"),
               QStringLiteral("click"), QStringLiteral("1")});
    const QString dialog = waitForOtherWindow(v);
    ASSERT_FALSE(dialog.isEmpty()) << "no file dialog";
    v.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), dialog});
    const QString redPath = folder("pics") + QStringLiteral("red.png");
    v.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    v.xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), redPath});
    // A completion list may take the first Return.
    for (int i = 0; i < 3 && !otherWindows(v).isEmpty(); ++i) {
        v.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
        WaitUntil([&] { return otherWindows(v).isEmpty(); }, 3000);
    }
    ASSERT_TRUE(otherWindows(v).isEmpty()) << "the dialog did not take the path";

    ASSERT_TRUE(WaitUntil([&] { return shows(red); })) << "the opened image is not shown";
    EXPECT_TRUE(WaitUntil([&] { return findText(v.screenshot(), statusArea, redPath).has_value(); }))
        << "the status bar does not show the path";
    EXPECT_TRUE(WaitUntil([&] { return listed(QStringLiteral("red.png")).has_value(); }));
    const std::optional<QPoint> greenRow = listed(QStringLiteral("green.png"));
    const std::optional<QPoint> tealRow = listed(QStringLiteral("teal.png"));
    ASSERT_TRUE(greenRow.has_value() && tealRow.has_value()) << "the folder's other images are not listed";

    // A choice in the file list: the lower of the two, which is not the first entry, so that the
    // one-entry list picked next has no entry at the kept index.
    const bool greenLower = greenRow->y() > tealRow->y();
    const QPoint row = greenLower ? *greenRow : *tealRow;
    const QRgb chosen = greenLower ? green : teal;
    v.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), v.window(), QString::number(row.x() + 10),
               QString::number(row.y() + 6), QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(WaitUntil([&] { return shows(chosen); })) << "the chosen file is not shown";

    // A pick in the history's drop-down: the entry as its text stands in the open list.
    const auto pickInDropDown = [&](const QString& entry) -> bool {
        v.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), v.window(), QStringLiteral("110"),
                   QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("1")});
        std::optional<QPoint> at;
        const QRect around(client.left(), client.top(), 500, 400);
        if (!WaitUntil([&] { return (at = findText(rootShot(), around, entry)).has_value(); }, 10000)) {
            return false;
        }
        v.xdotool({QStringLiteral("mousemove"), QString::number(at->x() + 10), QString::number(at->y() + 6), QStringLiteral("click"),
                   QStringLiteral("1")});
        return true;
    };
    ASSERT_TRUE(pickInDropDown(folder("other"))) << "the drop-down does not show the entry";
    std::optional<QPoint> blueRow;
    ASSERT_TRUE(WaitUntil([&] { return (blueRow = listed(QStringLiteral("blue.png"))).has_value(); })) << "the picked folder is not listed";
    EXPECT_TRUE(shows(chosen)) << "a pick loads nothing";
    v.xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), v.window(), QString::number(blueRow->x() + 10),
               QString::number(blueRow->y() + 6), QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(WaitUntil([&] { return shows(blue); }));

    // The folder is deleted meanwhile; picking it reports the failure in a message box.
    ASSERT_TRUE(QDir(folder("gone")).removeRecursively());
    ASSERT_TRUE(pickInDropDown(folder("gone")));
    const QString box = waitForOtherWindow(v);
    ASSERT_FALSE(box.isEmpty()) << "no message box";
    const CommandResult title = RunCommand(QStringLiteral("xdotool"), {QStringLiteral("getwindowname"), box}, FX.display());
    EXPECT_EQ(title.out.trimmed().toStdString(), "") << "the message box's title must be empty";
    EXPECT_TRUE(WaitUntil([&] {
        const QImage shot = windowShot(box);
        return findText(shot, shot.rect(), QStringLiteral("指定されたパスが見つかりません.")).has_value();
    }, 10000)) << "the message box does not show the listing's text";
    EXPECT_TRUE(WaitUntil([&] { return !listed(QStringLiteral("blue.png")).has_value(); }, 10000))
        << "the list is not emptied while the box is open";
    EXPECT_TRUE(shows(blue)) << "the image stays";

    v.xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), box});
    v.xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil([&] { return otherWindows(v).isEmpty(); })) << "Return does not close the box";

    // The viewer goes on: it closes on request and saves the history, the failed folder first.
    ASSERT_TRUE(v.requestClose());
    ASSERT_EQ(v.waitForExit(), 0);
    TIniFile ini(v.settingsPath());
    EXPECT_EQ(ini.ReadInteger(QStringLiteral("Cbb1"), QStringLiteral("N"), -1), 3);
    const QString saved[] = {folder("gone"), folder("other"), folder("pics")};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ini.ReadString(QStringLiteral("Cbb1"), QStringLiteral("S%1").arg(i + 1), QString()), u'"' + saved[i] + u'"');
}

} // namespace
