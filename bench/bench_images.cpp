// Images: load to the first painted frame against libjpeg-turbo's bare decode, repaint and
// scroll cost of a 100-megapixel image against a 1-megapixel one, and the memory an image holds.
//
//   bench_images                      all benchmarks, then the ratios against their goals
//   bench_images --memory-child DIR NAME|- FIT
//                                     (internal) one fresh process: shows the window, opens NAME
//                                     from DIR ("-": none), prints VmHWM and VmRSS in KiB
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include "BenchWindow.h"
#include "Controls.h"
#include "Forms.h"
#include "Graphics.h"
#include "ImageDecoder.h"
#include "NumberText.h"
#include "Unit1.h"

namespace {

using Clock = std::chrono::steady_clock;

// The view area of the benchmark window: large enough to look at, smaller than the 1-MP image so
// both images scroll.
constexpr int kWindowWidth = 960;
constexpr int kWindowHeight = 640;

struct Photo {
    const char* name;
    int width;
    int height;
    int quality = 90;
};

constexpr Photo k1MP{"photo-1mp.jpg", 1224, 816};
constexpr Photo k24MP{"photo-24mp.jpg", 6000, 4000};
constexpr Photo k100MP{"photo-100mp.jpg", 12240, 8160};
// A camera's finest setting: the file is about three times as large.
constexpr Photo k100MPFine{"photo-100mp-fine.jpg", 12240, 8160, 98};

QString Folder() { return QStringLiteral("/tmp/lumora-bench"); }
QString PathOf(const Photo& p) { return Folder() + QLatin1Char('/') + QLatin1String(p.name); }

// A photograph's look: smooth light falling across the frame, shapes with edges, fine texture
// and sensor noise, so the JPEG's size and decoding work are those of a camera's picture.
std::vector<unsigned char> PhotoPixels(int w, int h)
{
    std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
    std::vector<float> wave(size_t(w) + size_t(h));
    for (int i = 0; i < w + h; ++i)
        wave[size_t(i)] = std::sin(float(i) * 0.021f) * 18.0f + std::sin(float(i) * 0.0037f) * 25.0f;
    auto rows = [&](int from, int to) {
        uint32_t seed = 0x9E3779B9u * uint32_t(from + 1);
        for (int y = from; y < to; ++y) {
            unsigned char* out = rgb.data() + size_t(y) * size_t(w) * 3;
            const float fy = float(y) / float(h);
            for (int x = 0; x < w; ++x) {
                const float fx = float(x) / float(w);
                seed = seed * 1664525u + 1013904223u;
                const float noise = float(int(seed >> 27) - 16) * 0.6f;
                const float texture = wave[size_t(x)] * 0.5f + wave[size_t(w) + size_t(y)] * 0.5f;
                // Shapes: a disc and a band with hard edges.
                const float dx = fx - 0.62f, dy = fy - 0.4f;
                const bool disc = dx * dx + dy * dy < 0.03f;
                const bool band = std::fmod(fx * 7.0f + fy * 3.0f, 1.0f) < 0.12f;
                float r = 60 + 120 * fx + texture + noise, g = 90 + 80 * fy + texture * 0.7f + noise,
                      b = 140 - 60 * fx * fy + texture * 0.4f + noise;
                if (disc) {
                    r = r * 0.4f + 150;
                    g *= 0.5f;
                }
                if (band)
                    b = b * 0.5f + 100;
                out[3 * x + 0] = (unsigned char)std::clamp(int(r), 0, 255);
                out[3 * x + 1] = (unsigned char)std::clamp(int(g), 0, 255);
                out[3 * x + 2] = (unsigned char)std::clamp(int(b), 0, 255);
            }
        }
    };
    const int threads = int(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(rows, h * t / threads, h * (t + 1) / threads);
    for (auto& t : workers)
        t.join();
    return rgb;
}

// Writes the photo once; later runs reuse it.
void EnsurePhoto(const Photo& p)
{
    QDir().mkpath(Folder());
    if (QFile(PathOf(p)).size() > 0)
        return;
    const std::vector<unsigned char> rgb = PhotoPixels(p.width, p.height);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, rgb.data(), p.width, 0, p.height, TJPF_RGB, &jpeg, &size, TJSAMP_420, p.quality, 0) != 0)
        qFatal("cannot encode %s: %s", p.name, tjGetErrorStr2(tj));
    QFile out(PathOf(p) + QStringLiteral(".part"));
    if (!out.open(QIODevice::WriteOnly) || out.write(reinterpret_cast<const char*>(jpeg), qint64(size)) != qint64(size))
        qFatal("cannot write %s", p.name);
    out.close();
    QFile::rename(PathOf(p) + QStringLiteral(".part"), PathOf(p));
    tjFree(jpeg);
    tjDestroy(tj);
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return f.readAll();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- (a) load to the first painted frame, against the bare decode ----

// libjpeg-turbo alone: the header, a fresh buffer of 4 bytes per pixel, the whole decode.
double BareDecodeSeconds(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<unsigned long>(bytes.size());
    const auto start = Clock::now();
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(tj, data, size, &w, &h, &subsampling, &colorspace);
    auto* pixels = static_cast<unsigned char*>(std::malloc(size_t(w) * size_t(h) * 4));
    const int rc = tjDecompress2(tj, data, size, pixels, w, w * 4, h, TJPF_BGRX, 0);
    tjDestroy(tj);
    const double seconds = Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(pixels[size_t(w) * size_t(h) * 2]);
    std::free(pixels);
    return rc == 0 ? seconds : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The window from empty: a click in the file list (LoadImageFile) until the image view has
// painted the new image, against the bare decode of the same file measured in the same
// iteration, so both see the same machine. The time reported is the window's.
void BM_LoadToFirstFrame(benchmark::State& state, Photo photo, bool fit)
{
    EnsurePhoto(photo);
    const QByteArray bytes = ReadAll(PathOf(photo)); // the file in the page cache for both
    std::vector<double> floor, load;
    for (auto _ : state) {
        BenchWindow window(Folder(), kWindowWidth, kWindowHeight);
        window.ListImages();
        if (fit)
            window.ClickFit();
        window.Settle();
        // Alternately first and second, so neither gains from its place in the iteration.
        const bool floorFirst = floor.size() % 2 == 0;
        if (floorFirst)
            floor.push_back(BareDecodeSeconds(bytes));
        const auto start = Clock::now();
        window.Open(QLatin1String(photo.name));
        load.push_back(Seconds(Clock::now() - start));
        state.SetIterationTime(load.back());
        if (!floorFirst)
            floor.push_back(BareDecodeSeconds(bytes));
        if (Form1->ImageControl1->Bitmap()->Width() != photo.width || floor.back() < 0)
            state.SkipWithError("not loaded");
    }
    state.counters["floor_ms"] = Median(floor) * 1000;
    state.counters["load_ms"] = Median(load) * 1000;
    state.counters["load_over_floor"] = Median(load) / Median(floor);
}

// From full size to fit mode with the image shown: the smooth rendition at the new scale.
void BM_FitToggle(benchmark::State& state, Photo photo)
{
    EnsurePhoto(photo);
    BenchWindow window(Folder(), kWindowWidth, kWindowHeight);
    window.ListImages();
    window.Open(QLatin1String(photo.name));
    for (auto _ : state) {
        window.Settle();
        const auto start = Clock::now();
        window.ClickFit(); // on, until painted
        state.SetIterationTime(Seconds(Clock::now() - start));
        if (!Form1->CheckBox1->IsChecked())
            state.SkipWithError("fit mode is off");
        window.ClickFit(); // off again
    }
}

// ---- (b) drawing cost: repaint in fit mode, scroll at full size ----

void BM_RepaintFit(benchmark::State& state, Photo photo)
{
    EnsurePhoto(photo);
    BenchWindow window(Folder(), kWindowWidth, kWindowHeight);
    window.ListImages();
    window.Open(QLatin1String(photo.name));
    window.ClickFit();
    QWidget* view = Form1->ImageControl1->View();
    const int before = window.Paints();
    for (auto _ : state)
        view->repaint();
    state.counters["paints"] = benchmark::Counter(double(window.Paints() - before), benchmark::Counter::kAvgIterations);
    state.counters["shown_px"] = double(view->width()) * double(view->height());
}

void BM_ScrollFullSize(benchmark::State& state, Photo photo)
{
    EnsurePhoto(photo);
    BenchWindow window(Folder(), kWindowWidth, kWindowHeight);
    window.ListImages();
    window.Open(QLatin1String(photo.name));
    TScrollBox* box = Form1->ScrollBox1;
    if (box->HScrollBar()->Max() < 400 || box->VScrollBar()->Max() < 150)
        state.SkipWithError("the image does not scroll far enough");
    // The same positions for every image: within the range of the smallest.
    int step = 0;
    const double pixelsBefore = window.PaintedPixels();
    for (auto _ : state) {
        ++step;
        box->HScrollBar()->SetValue(float((step * 97) % 400));
        box->VScrollBar()->SetValue(float((step * 53) % 150));
        window.WaitForPaint();
    }
    state.counters["area_px"] = double(box->ClientWidth()) * double(box->ClientHeight());
    state.counters["painted_px"] =
        benchmark::Counter(window.PaintedPixels() - pixelsBefore, benchmark::Counter::kAvgIterations);
}

// ---- a JPEG whose scans cost more than its bytes pay for ----

// 8000 x 8000 grey, flat, coded in 100 valid progressive scans (a scan per coefficient and bit
// plane): 100 passes over every block for a file of a few hundred KB. Written with cjpeg.
QString ManyScansPath() { return Folder() + QStringLiteral("/many-scans.jpg"); }

bool EnsureManyScans()
{
    QDir().mkpath(Folder());
    if (QFile(ManyScansPath()).size() > 0)
        return true;
    const int side = 8000;
    QByteArray pgm = QByteArray("P5\n") + QByteArray::number(side) + ' ' + QByteArray::number(side) + "\n255\n";
    pgm.append(QByteArray(qsizetype(side) * side, char(100)));
    QByteArray script = "0: 0 0 0 0;\n";
    for (int k = 1; k < 50; ++k)
        script += "0: " + QByteArray::number(k) + ' ' + QByteArray::number(k) + " 0 1;\n0: " + QByteArray::number(k) + ' ' +
                  QByteArray::number(k) + " 1 0;\n";
    script += "0: 50 63 0 0;\n";
    QFile in(Folder() + QStringLiteral("/many-scans.pgm")), scans(Folder() + QStringLiteral("/many-scans.txt"));
    if (!in.open(QIODevice::WriteOnly) || in.write(pgm) != pgm.size() || !scans.open(QIODevice::WriteOnly) ||
        scans.write(script) != script.size())
        return false;
    in.close();
    scans.close();
    const QByteArray command = "cjpeg -scans '" + scans.fileName().toLocal8Bit() + "' -outfile '" +
                               ManyScansPath().toLocal8Bit() + ".part' '" + in.fileName().toLocal8Bit() + "'";
    const bool ok = std::system(command.constData()) == 0;
    QFile::remove(in.fileName());
    return ok && QFile::rename(ManyScansPath() + QStringLiteral(".part"), ManyScansPath());
}

// The viewer's refusal against libjpeg-turbo's bare decode of the same file, which works through
// every scan. The decoder allows a file about 16 passes over its blocks plus what its bytes pay for.
void BM_ManyScansRefused(benchmark::State& state)
{
    if (!EnsureManyScans()) {
        state.SkipWithError("cannot write the file (is cjpeg installed?)");
        return;
    }
    const QByteArray bytes = ReadAll(ManyScansPath());
    std::vector<double> floor, refuse;
    for (auto _ : state) {
        floor.push_back(BareDecodeSeconds(bytes));
        const auto start = Clock::now();
        const TDecodeResult r = DecodeImageFile(ManyScansPath());
        refuse.push_back(Seconds(Clock::now() - start));
        state.SetIterationTime(refuse.back());
        if (r.status == TDecodeStatus::Ok || floor.back() < 0)
            state.SkipWithError("the file was not refused, or the bare decode failed");
    }
    state.counters["bare_ms"] = Median(floor) * 1000;
    state.counters["refuse_ms"] = Median(refuse) * 1000;
    state.counters["refuse_over_bare"] = Median(refuse) / Median(floor);
}

// ---- (c) peak memory, each measurement in a fresh process ----

ResidentMemory MeasureInChild(const QString& name, bool fit)
{
    const QByteArray command = QByteArray("'") + QFile::symLinkTarget(QStringLiteral("/proc/self/exe")).toLocal8Bit() +
                               "' --memory-child '" + Folder().toLocal8Bit() + "' '" + name.toLocal8Bit() + "' " +
                               (fit ? "1" : "0");
    ResidentMemory m;
    if (FILE* pipe = ::popen(command.constData(), "r")) {
        if (std::fscanf(pipe, "%ld %ld", &m.peakKiB, &m.currentKiB) != 2)
            m = {};
        ::pclose(pipe);
    }
    return m;
}

void BM_PeakMemory(benchmark::State& state, Photo photo, bool fit)
{
    EnsurePhoto(photo);
    ResidentMemory empty, shown;
    for (auto _ : state) {
        empty = MeasureInChild(QStringLiteral("-"), fit);
        shown = MeasureInChild(QLatin1String(photo.name), fit);
    }
    if (empty.peakKiB == 0 || shown.peakKiB == 0) {
        state.SkipWithError("the child did not report");
        return;
    }
    const double bitmapMiB = double(photo.width) * double(photo.height) * 4 / (1 << 20);
    state.counters["empty_peak_MiB"] = double(empty.peakKiB) / 1024;
    state.counters["image_peak_MiB"] = double(shown.peakKiB) / 1024;
    state.counters["image_rss_MiB"] = double(shown.currentKiB) / 1024;
    state.counters["bitmap_MiB"] = bitmapMiB;
    state.counters["file_MiB"] = double(QFile(PathOf(photo)).size()) / (1 << 20);
    state.counters["peak_over_bitmap"] = (double(shown.peakKiB - empty.peakKiB) / 1024) / bitmapMiB;
    state.counters["rss_over_bitmap"] = (double(shown.currentKiB - empty.currentKiB) / 1024) / bitmapMiB;
}

int MemoryChild(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    DecimalSeparator();
    Application = new TApplication;
    {
        BenchWindow window(QString::fromLocal8Bit(argv[2]), kWindowWidth, kWindowHeight);
        window.ListImages();
        if (std::string(argv[4]) == "1")
            window.ClickFit();
        if (std::string(argv[3]) != "-")
            window.Open(QString::fromLocal8Bit(argv[3]));
        // A few more turns of the loop, as a user would look at it.
        for (int i = 0; i < 5; ++i)
            QApplication::processEvents();
        const ResidentMemory m = ReadResidentMemory();
        std::printf("%ld %ld\n", m.peakKiB, m.currentKiB);
        std::fflush(stdout);
    }
    delete Application;
    Application = nullptr;
    return 0;
}

// ---- the ratios against their goals ----

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                FTimes[shortName(r.benchmark_name())] = r.GetAdjustedRealTime();
                const auto ratio = r.counters.find("load_over_floor");
                if (ratio != r.counters.end())
                    FLoadRatios[shortName(r.benchmark_name())] = ratio->second.value;
                const auto scans = r.counters.find("refuse_over_bare");
                if (scans != r.counters.end())
                    FScanRatio = scans->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() const
    {
        std::printf("\nRatios (goal):\n");
        auto ratio = [&](const std::string& a, const std::string& b, const char* goal) {
            const auto ia = FTimes.find(a), ib = FTimes.find(b);
            if (ia != FTimes.end() && ib != FTimes.end())
                std::printf("  %-36s / %-26s = %.3f  (goal %s)\n", a.c_str(), b.c_str(), ia->second / ib->second, goal);
        };
        for (const auto& [name, r] : FLoadRatios)
            std::printf("  %-36s / bare decode                = %.3f  (goal <= 1.25)\n", name.c_str(), r);
        if (FScanRatio >= 0)
            std::printf("  %-36s / bare decode                = %.3f  (goal <= 0.5)\n", "BM_ManyScansRefused", FScanRatio);
        ratio("BM_RepaintFit/100MP", "BM_RepaintFit/1MP", "<= 1.5");
        ratio("BM_ScrollFullSize/100MP", "BM_ScrollFullSize/1MP", "<= 1.5");
    }

private:
    // The name without the run options ("iterations:4", "manual_time").
    static std::string shortName(const std::string& name)
    {
        std::string out;
        size_t from = 0;
        while (from <= name.size()) {
            const size_t to = std::min(name.find('/', from), name.size());
            const std::string part = name.substr(from, to - from);
            if (part.find(':') == std::string::npos && part != "manual_time" && part != "real_time")
                out += (out.empty() ? "" : "/") + part;
            from = to + 1;
        }
        return out;
    }
    std::map<std::string, double> FTimes;
    std::map<std::string, double> FLoadRatios;
    double FScanRatio = -1;
};

} // namespace

BENCHMARK_CAPTURE(BM_LoadToFirstFrame, 24MP, k24MP, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(BM_LoadToFirstFrame, 24MP/fit, k24MP, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK_CAPTURE(BM_LoadToFirstFrame, 100MP, k100MP, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(BM_LoadToFirstFrame, 100MP/fit, k100MP, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK_CAPTURE(BM_FitToggle, 24MP, k24MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_FitToggle, 100MP, k100MP)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_RepaintFit, 1MP, k1MP)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RepaintFit, 100MP, k100MP)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ScrollFullSize, 1MP, k1MP)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ScrollFullSize, 100MP, k100MP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ManyScansRefused)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_PeakMemory, 100MP, k100MP, false)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, 100MP/fit, k100MP, true)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PeakMemory, 100MP_fine, k100MPFine, false)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--memory-child") {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return MemoryChild(argc, argv);
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    DecimalSeparator();
    Application = new TApplication;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    benchmark::Shutdown();
    delete Application;
    Application = nullptr;
    return 0;
}
