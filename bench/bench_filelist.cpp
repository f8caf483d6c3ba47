// Filling the file list from a folder of 100,000 files (half of them image names), through the
// real window, against a bare walk of the same folder in the same run (the floor: every entry
// read, no name kept), and against a walk that keeps every name as a std::string (what a
// program that stores the names pays at least); the listing alone against the same floor; and
// scrolling the list view with 100,000 entries against 100 entries.
//
// The folder is made once in /tmp and kept for later runs. Figures: real time per fill or per
// scroll; the ratios are printed at the end.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Directory.h"
#include "Forms.h"
#include "NumberText.h"
#include "Paths.h"
#include "Unit1.h"

namespace {

constexpr int kFiles = 100000;
const char* const kFolder = "/tmp/lumora-bench-filelist-100k";
const char* const kImageExts[] = {".png", ".jpg", ".JPG", ".bmp", ".gif", ".tif", ".ico", ".wmp"};
const char* const kOtherExts[] = {".txt", ".xmp", ".tar.gz", ".tiff", ""};

int countEntries(const char* folder)
{
    DIR* d = ::opendir(folder);
    if (!d)
        return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Even numbers carry an image name, odd ones another name; the files are empty, since listing
// reads names only.
bool makeFolder()
{
    if (countEntries(kFolder) == kFiles)
        return true;
    ::mkdir(kFolder, 0755);
    char path[512];
    for (int i = 0; i < kFiles; ++i) {
        const char* ext = i % 2 == 0 ? kImageExts[(i / 2) % 8] : kOtherExts[(i / 2) % 5];
        std::snprintf(path, sizeof path, "%s/photo_%06d%s", kFolder, i, ext);
        const int fd = ::open(path, O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        ::close(fd);
    }
    return countEntries(kFolder) == kFiles;
}

// The floor: every entry of the folder read, each name looked at (its first byte) and dropped.
size_t bareWalk(const char* folder)
{
    DIR* d = ::opendir(folder);
    if (!d)
        return 0;
    size_t names = 0;
    while (const dirent* e = ::readdir(d))
        names += e->d_name[0] != 0;
    ::closedir(d);
    return names;
}

// Every name of the folder kept, as the system reports them: one heap string per name.
std::vector<std::string> storedWalk(const char* folder)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(folder);
    if (!d)
        return names;
    while (const dirent* e = ::readdir(d))
        names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

void settle()
{
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// The window as at start, with the executable's folder and the application-data folder both
// standing for the big folder, so that picking either of the last two history entries lists it
// without moving anything.
TForm1* window()
{
    static TForm1* form = [] {
        SetModuleFileNameOverride(QString::fromLatin1(kFolder) + QStringLiteral("/t590"));
        ::setenv("XDG_CONFIG_HOME", kFolder, 1);
        Application->CreateFormAs<TForm1>(Form1);
        Application->RealCreateForms();
        Application->CreateMainForm();
        settle();
        return Form1;
    }();
    return form;
}

QListView* listView() { return static_cast<QListView*>(window()->ListBox1->View()); }

void BM_BareWalk(benchmark::State& state)
{
    size_t names = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(names = bareWalk(kFolder));
    state.counters["names"] = double(names);
}

void BM_StoredNamesWalk(benchmark::State& state)
{
    size_t names = 0;
    for (auto _ : state) {
        const std::vector<std::string> all = storedWalk(kFolder);
        names = all.size();
        benchmark::DoNotOptimize(all.data());
    }
    state.counters["names"] = double(names);
}

// The listing the fill runs, alone: every file's path as a string.
void BM_GetFiles(benchmark::State& state)
{
    const QString folder = QString::fromLatin1(kFolder) + u'/';
    qsizetype paths = 0;
    for (auto _ : state) {
        const QStringList files = TDirectory::GetFiles(folder, QStringLiteral("*"));
        paths = files.size();
        benchmark::DoNotOptimize(files.constData());
    }
    state.counters["paths"] = double(paths);
}

// One pick of a history entry: ComboBox1Change, then FillFileList on the folder.
void BM_FillFileList(benchmark::State& state)
{
    TForm1* form = window();
    const int last = form->ComboBox1->Items()->Count() - 1;
    int next = last;
    for (auto _ : state) {
        Guard([&] { form->ComboBox1->UserSelect(next); });
        next = next == last ? last - 1 : last;
        state.PauseTiming();
        settle(); // the view catches up outside the figure
        state.ResumeTiming();
    }
    state.counters["entries"] = double(form->ListBox1->Items()->Count());
}

// The same pick, until the view has caught up with the new entries.
void BM_FillFileListShown(benchmark::State& state)
{
    TForm1* form = window();
    const int last = form->ComboBox1->Items()->Count() - 1;
    int next = last;
    for (auto _ : state) {
        Guard([&] { form->ComboBox1->UserSelect(next); });
        settle();
        next = next == last ? last - 1 : last;
    }
    state.counters["entries"] = double(form->ListBox1->Items()->Count());
}

// The list filled with state.range(0) entries through the list's own strings, then scrolled to
// the middle, the end and back to the top, each position painted at once.
void BM_ScrollList(benchmark::State& state)
{
    TForm1* form = window();
    const int n = int(state.range(0));
    form->ListBox1->Items()->Clear();
    for (int i = 0; i < n; ++i)
        form->ListBox1->Items()->Add(QStringLiteral("photo_%1.png").arg(i, 6, 10, QLatin1Char('0')));
    // The view lays long lists out in batches on timer turns: wait until the whole range stands.
    QScrollBar* bar = listView()->verticalScrollBar();
    QElapsedTimer total, still;
    total.start();
    still.start();
    for (int last = -1; still.elapsed() < 300 && total.elapsed() < 20000;) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        if (bar->maximum() != last)
            still.restart();
        last = bar->maximum();
    }
    if (bar->maximum() <= 0) {
        state.SkipWithError("the list does not scroll");
        return;
    }
    for (auto _ : state) {
        for (const int value : {bar->maximum() / 2, bar->maximum(), 0}) {
            bar->setValue(value);
            listView()->viewport()->repaint();
        }
    }
    state.counters["entries"] = double(n);
    state.counters["range"] = double(bar->maximum());
}

// Prints each figure as the console does, then the ratios that matter.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Aggregate || r.aggregate_name != "min")
                continue;
            const std::string& args = r.run_name.args;
            FTimes[r.run_name.function_name + (args.empty() ? "" : "/" + args)] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
            if (FTimes.count(a) && FTimes.count(b) && FTimes[b] > 0)
                std::printf("%-48s %6.2fx\n", what, FTimes[a] / FTimes[b]);
        };
        ratio("names stored / bare walk", "BM_StoredNamesWalk", "BM_BareWalk");
        ratio("GetFiles / bare walk", "BM_GetFiles", "BM_BareWalk");
        ratio("FillFileList / bare walk", "BM_FillFileList", "BM_BareWalk");
        ratio("FillFileList until shown / bare walk", "BM_FillFileListShown", "BM_BareWalk");
        ratio("FillFileList / walk storing names", "BM_FillFileList", "BM_StoredNamesWalk");
        ratio("FillFileList until shown / walk storing names", "BM_FillFileListShown", "BM_StoredNamesWalk");
        ratio("scroll with 100000 entries / with 100", "BM_ScrollList/100000", "BM_ScrollList/100");
    }

private:
    std::map<std::string, double> FTimes;
};

// Repeated, and compared by their fastest repetitions: other work on the machine only ever adds
// time, and the walk's system time varies from run to run.
void repeated(benchmark::internal::Benchmark* b)
{
    b->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true)->ComputeStatistics(
        "min", [](const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); });
}

BENCHMARK(BM_BareWalk)->Apply(repeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoredNamesWalk)->Apply(repeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetFiles)->Apply(repeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillFileList)->Apply(repeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillFileListShown)->Apply(repeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollList)->Apply(repeated)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    if (!makeFolder()) {
        std::fprintf(stderr, "cannot make %s\n", kFolder);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    DecimalSeparator();
    Application = new TApplication;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Application->DestroyForms();
    delete Application;
    Application = nullptr;
    benchmark::Shutdown();
    return 0;
}
