// The main window driven as a user would, for the benchmarks: a scratch folder stands in for the
// executable's folder, images are opened through the file list, and paints of the image view
// are counted.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

class QObject;
class TempFolder;

class BenchWindow {
public:
    // Builds and shows the window with this client size; the image folder is the one saved
    // history entry, so the file list shows its files once picked.
    BenchWindow(const QString& imageFolder, int clientWidth, int clientHeight);
    ~BenchWindow();
    BenchWindow(const BenchWindow&) = delete;
    BenchWindow& operator=(const BenchWindow&) = delete;

    // Picks the image folder in the history, so the file list shows its files.
    void ListImages();
    // Clicks the file in the list (LoadImageFile) and returns once the image view has painted.
    void Open(const QString& name);
    // Toggles "Fit"; with an image shown, returns once the view has painted.
    void ClickFit();
    // Lets the event loop run dry, so nothing pending is left for a measurement.
    void Settle();
    // Processes events until the image view has painted at least once more.
    void WaitForPaint();
    int Paints() const { return FPaints; }
    // Pixels of the image view that its paint events asked for, in total.
    double PaintedPixels() const { return FPaintedPixels; }

private:
    void waitForPaintAfter(int paints);
    std::unique_ptr<TempFolder> FDir;
    std::unique_ptr<QObject> FPaintCounter;
    int FPaints = 0;
    double FPaintedPixels = 0;
};

// The process's peak and current resident set in KiB (VmHWM, VmRSS).
struct ResidentMemory {
    long peakKiB = 0;
    long currentKiB = 0;
};
ResidentMemory ReadResidentMemory();
