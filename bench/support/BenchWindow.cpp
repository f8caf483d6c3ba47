/*
 * Drives the main window for benchmarks and counts paints of its image view. The constructor
 * points the executable's path at a scratch folder and writes a settings file there with the
 * client size and one history entry. It then builds the forms and waits for the window to be
 * exposed before installing the paint counter. Open and ClickFit note the paint count before
 * acting and then pump events until the count moves. The destructor destroys the forms and clears
 * the hooks.
 */
#include "BenchWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QFile>
#include <QWidget>
#include <QWindow>

#include <fstream>
#include <string>

#include "Forms.h"
#include "Graphics.h"
#include "Paths.h"
#include "Support.h"
#include "Unit1.h"

namespace {

// Counts paint events and adds up the area of each rectangle in their regions. For example,
// rectangles of 100×50 and 20×10 add 5,200. It writes through references into BenchWindow's
// fields, so those fields must outlive it.
class PaintCounter : public QObject {
public:
    PaintCounter(int& count, double& pixels) : FCount(count), FPixels(pixels) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            ++FCount;
            for (const QRect& r : static_cast<QPaintEvent*>(e)->region())
                FPixels += double(r.width()) * double(r.height());
        }
        // Returning false lets the paint still reach the view.
        return false;
    }

private:
    int& FCount;
    double& FPixels;
};

} // namespace

BenchWindow::BenchWindow(const QString& imageFolder, int clientWidth, int clientHeight)
    : FDir(std::make_unique<TempFolder>())
{
    // The settings file written below sits beside this overridden path, so it is the one the
    // window reads.
    SetModuleFileNameOverride(FDir->path() + QStringLiteral("/t590"));
    qputenv("XDG_CONFIG_HOME", (FDir->path() + QStringLiteral("/config")).toLocal8Bit());
    TApplication::SetMessageBoxHook([](const QString&) {});
    QFile ini(FDir->path() + QStringLiteral("/t590.ini"));
    if (ini.open(QIODevice::WriteOnly))
        ini.write("[Form]\nW=" + QByteArray::number(clientWidth) + "\nH=" + QByteArray::number(clientHeight) +
                  "\n[Cbb1]\nN=1\nS1=\"" + imageFolder.toUtf8() + "/\"\n");
    ini.close();
    Application->CreateForm(Form1);
    Application->RealCreateForms();
    Application->CreateMainForm();
    QElapsedTimer timer;
    timer.start();
    // Waits at most 10 seconds and goes on without error even if the window never shows.
    while (!(Form1->Widget()->windowHandle() && Form1->Widget()->windowHandle()->isExposed()) &&
           timer.elapsed() < 10000)
        QApplication::processEvents();
    // Installed only after exposure, so start-up paints are not counted.
    FPaintCounter = std::make_unique<PaintCounter>(FPaints, FPaintedPixels);
    Form1->ImageControl1->View()->installEventFilter(FPaintCounter.get());
    QApplication::processEvents();
}

BenchWindow::~BenchWindow()
{
    Application->DestroyForms();
    Form1 = nullptr;
    QApplication::processEvents();
    TApplication::SetMessageBoxHook(nullptr);
    SetModuleFileNameOverride(QString());
}

void BenchWindow::ListImages()
{
    Guard([] { Form1->ComboBox1->UserSelect(0); });
    QApplication::processEvents();
}

void BenchWindow::Open(const QString& name)
{
    const int index = int(Form1->ListBox1->Items()->List().indexOf(name));
    if (index < 0 || index == Form1->ListBox1->ItemIndex())
        qFatal("%s is not listed, or already selected", qPrintable(name));
    // Counting starts before the click, so a paint made during the selection itself still ends the
    // wait.
    const int before = FPaints;
    Guard([&] { Form1->ListBox1->UserSelect(index); });
    waitForPaintAfter(before);
}

void BenchWindow::ClickFit()
{
    const int before = FPaints;
    Guard([] { Form1->CheckBox1->UserToggle(!Form1->CheckBox1->IsChecked()); });
    // With no image shown there may be no paint to wait for.
    if (!Form1->ImageControl1->Bitmap()->IsEmpty())
        waitForPaintAfter(before);
    QApplication::processEvents();
}

void BenchWindow::Settle()
{
    for (int i = 0; i < 10; ++i)
        QApplication::processEvents();
}

void BenchWindow::WaitForPaint() { waitForPaintAfter(FPaints); }

void BenchWindow::waitForPaintAfter(int before)
{
    QElapsedTimer timer;
    timer.start();
    while (FPaints == before) {
        QApplication::processEvents();
        // After 120 seconds with no new paint the run aborts.
        if (timer.elapsed() > 120000)
            qFatal("the image view did not paint");
    }
}

ResidentMemory ReadResidentMemory()
{
    ResidentMemory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind with position 0 is a prefix test; stol skips the spaces and stops at " kB". A
        // missing field stays 0.
        if (line.rfind("VmHWM:", 0) == 0)
            m.peakKiB = std::stol(line.substr(6));
        else if (line.rfind("VmRSS:", 0) == 0)
            m.currentKiB = std::stol(line.substr(6));
    }
    return m;
}
