// Entry point of the tests that need the toolkit and the application object: Qt's offscreen
// platform, the locale's decimal separator read as at start. The offscreen windows get no frame,
// so a window's outer rectangle is its client area, as on a bare X server; the frame a window
// manager adds is tested end to end.
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "Forms.h"
#include "NumberText.h"

int main(int argc, char** argv)
{
    QTemporaryDir config;
    QFile json(config.filePath(QStringLiteral("offscreen.json")));
    if (json.open(QIODevice::WriteOnly))
        json.write(R"({"windowFrameMargins": false, "screens": [{"name": "Screen", "x": 0, "y": 0,
                   "width": 800, "height": 600, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    json.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + json.fileName().toLocal8Bit());
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    DecimalSeparator();
    Application = new TApplication;
    const int rc = RUN_ALL_TESTS();
    delete Application;
    Application = nullptr;
    return rc;
}
