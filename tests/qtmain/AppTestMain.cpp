// Entry point of the tests that need the toolkit and the application object: Qt's offscreen
// platform, the locale's decimal separator read as at start.
#include <QApplication>
#include <gtest/gtest.h>

#include "Forms.h"
#include "NumberText.h"

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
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
