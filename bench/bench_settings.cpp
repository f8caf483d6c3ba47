// The settings store against the floor of the same run:
// - a save as the window's close makes it (bounds, panel, N and S1..SN) with 10,000 and with
//   1,000,000 history entries, against writing the bytes that save leaves, once, atomically
//   (temporary file, flush, rename, folder flush). Save and floor alternate, so a change of the
//   machine's load meets both; the ratio is that of their medians. Each save is made twice: on a
//   file that holds the same history already (a close that changed nothing), and on one whose
//   history has every entry one place further down (a folder opened since: every value new). The
//   ratios are printed with and without the window's own part (making the keys and quoted values).
//   The 10,000-entry saves run in the bench folder and again in a tmpfs folder (/dev/shm), where a
//   flush costs next to nothing and the save's own work shows;
// - a read as the start makes it (every key up to N) and a save, of 100 MB files (blank lines;
//   1.6 million keys), against reading the same bytes once and writing them once atomically; the
//   peak memory of that read and save, as a multiple of the file's size, is a counter;
// - the close of the real viewer under Xvfb with a 10,000-entry history, against its close with
//   none (skipped when no X server can be started).
//
// Files live in a fresh folder under /tmp, or under the folder given as --folder=DIR. Ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/magic.h>
#include <malloc.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "E2E.h"
#include "FileIO.h"
#include "FileNames.h"
#include "IniFiles.h"
#include "NumberText.h"

namespace {

QTemporaryDir* gDir = nullptr;       // the bench folder
QTemporaryDir* gMemoryDir = nullptr; // a tmpfs folder, when the machine has one

QString pathFor(const char* name) { return gDir->filePath(QString::fromLatin1(name)); }

bool onTmpfs(const QString& folder)
{
    struct statfs fs;
    return ::statfs(EncodeFileName(folder).constData(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// A history entry as the window holds it.
QString folder(int i) { return QStringLiteral("/home/someone/Pictures/holiday %1/").arg(i); }
QString entry(int i) { return u'"' + folder(i) + u'"'; }

// The bytes a save of n entries leaves, the history holding folders first to first + n - 1.
QByteArray savedContent(int n, int first = 1)
{
    QByteArray c = "[Form]\nX=120\nY=80\nW=900\nH=700\n[Pan1]\nW=150\n[Cbb1]\nN=" + QByteArray::number(n) + "\n";
    for (int i = 1; i <= n; ++i)
        c += "S" + QByteArray::number(i) + "=" + entry(first + i - 1).toUtf8() + "\n";
    return c;
}

// Set-up, untimed: flushed, so that no timed flush after it carries its data too (a journal
// commit writes out every file's pending data first).
bool writeFile(const QString& path, const QByteArray& data)
{
    TFd fd(::open(EncodeFileName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd && fileio::WriteFully(fd.Get(), data.constData(), size_t(data.size())) && ::fsync(fd.Get()) == 0;
}

QByteArray readFile(const QString& path)
{
    TFd fd(::open(EncodeFileName(path).constData(), O_RDONLY | O_CLOEXEC));
    return fd ? fileio::ReadWholeFile(fd.Get()).value_or(QByteArray()) : QByteArray();
}

// The floor of a save: the same bytes written once, atomically.
bool atomicWrite(const QString& path, const QByteArray& data)
{
    const QByteArray target = EncodeFileName(path);
    const QByteArray temp = target + ".bench-tmp";
    TFd fd(::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !fileio::WriteFully(fd.Get(), data.constData(), size_t(data.size())) || ::fsync(fd.Get()) != 0
        || !fd.Close() || ::rename(temp.constData(), target.constData()) != 0)
        return false;
    TFd dir(::open(target.left(target.lastIndexOf('/') + 1).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.Get()) == 0;
}

// The strings the window's close makes for the store, made and dropped: the part of a save that is
// the window's own.
[[gnu::noinline]] void historyStrings(const QStringList& history)
{
    for (int i = 1; i <= int(history.size()); ++i) {
        const QString key = QStringLiteral("S") + IntToStr(i);
        const QString value = QStringLiteral("\"") + history[i - 1] + QStringLiteral("\"");
        benchmark::DoNotOptimize(key.constData());
        benchmark::DoNotOptimize(value.constData());
    }
}

// As the window's close does it, from the entries it holds (the same calls, the same strings); out
// of line, so that a profile shows the save as one frame.
[[gnu::noinline]] void saveHistory(const QString& path, const QStringList& history)
{
    const int n = int(history.size());
    TIniFile ini(path);
    ini.WriteInteger(QStringLiteral("Form"), QStringLiteral("X"), 120);
    ini.WriteInteger(QStringLiteral("Form"), QStringLiteral("Y"), 80);
    ini.WriteInteger(QStringLiteral("Form"), QStringLiteral("W"), 900);
    ini.WriteInteger(QStringLiteral("Form"), QStringLiteral("H"), 700);
    ini.WriteFloat(QStringLiteral("Pan1"), QStringLiteral("W"), 150);
    ini.WriteInteger(QStringLiteral("Cbb1"), QStringLiteral("N"), n);
    for (int i = 1; i <= n; ++i)
        ini.WriteString(QStringLiteral("Cbb1"), QStringLiteral("S") + IntToStr(i),
                        QStringLiteral("\"") + history[i - 1] + QStringLiteral("\""));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A save of n entries and the floor, one after the other in every iteration, then the window's
// strings alone. The save is the timed part; medians and ratios are counters (store/floor: the
// save less the window's strings). range(1): 0 the bench folder, 1 the tmpfs folder. range(2): 0 the
// file holds the same history already (a close that changed nothing: no write is needed), 1 a
// folder was opened since (every entry moved down one place: every value is new).
void BM_SaveAgainstFloor(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const int n = int(state.range(0));
    const bool moved = state.range(2) == 1;
    const QTemporaryDir* dir = state.range(1) == 1 ? gMemoryDir : gDir;
    if (!dir) {
        state.SkipWithError("no tmpfs folder");
        return;
    }
    const QString savePath = dir->filePath(QStringLiteral("save.ini"));
    const QString floorPath = dir->filePath(QStringLiteral("floor.ini"));
    const QByteArray content = savedContent(n, moved ? 0 : 1), before = savedContent(n, 1);
    if (!writeFile(savePath, before)) {
        state.SkipWithError("cannot write the settings file");
        return;
    }
    QStringList history;
    for (int i = 1; i <= n; ++i)
        history.append(folder(moved ? i - 1 : i));
    std::vector<double> floors, saves, strings;
    for (auto _ : state) {
        if (moved && !writeFile(savePath, before)) {
            state.SkipWithError("cannot write the settings file");
            return;
        }
        const Clock::time_point t0 = Clock::now();
        if (!atomicWrite(floorPath, content)) {
            state.SkipWithError("atomic write failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        saveHistory(savePath, history);
        const Clock::time_point t2 = Clock::now();
        historyStrings(history);
        const Clock::time_point t3 = Clock::now();
        floors.push_back(std::chrono::duration<double>(t1 - t0).count());
        saves.push_back(std::chrono::duration<double>(t2 - t1).count());
        strings.push_back(std::chrono::duration<double>(t3 - t2).count());
        state.SetIterationTime(saves.back());
    }
    if (readFile(savePath) != content)
        state.SkipWithError("the save did not leave the expected bytes");
    const double floor = median(floors);
    state.counters["floor_ms"] = floor * 1e3;
    state.counters["save_ms"] = median(saves) * 1e3;
    state.counters["strings_ms"] = median(strings) * 1e3;
    state.counters["save/floor"] = floor > 0 ? median(saves) / floor : 0;
    state.counters["store/floor"] = floor > 0 ? (median(saves) - median(strings)) / floor : 0;
    state.counters["MB"] = double(content.size()) / 1e6;
    state.SetLabel(std::string(onTmpfs(dir->path()) ? "tmpfs" : "disk") + (moved ? ", all moved" : ", unchanged"));
}

// ---- 100 MB files: time and peak memory ----

QByteArray blankLines(qsizetype size) { return QByteArray(size, '\n'); }

QByteArray manyKeys(qsizetype size)
{
    QByteArray c = "[Cbb1]\nN=2000000\n";
    c.reserve(size + 100);
    for (int i = 1; c.size() < size; ++i)
        c += "S" + QByteArray::number(i) + "=\"/home/someone/Pictures/a folder with a name/" + QByteArray::number(i) + "\"\n";
    return c;
}

// What the start reads (every present key up to N) and what the close then writes (its bounds).
void readAndSave(const QString& path)
{
    {
        TIniFile ini(path);
        for (const char* key : {"X", "Y", "W", "H"})
            benchmark::DoNotOptimize(ini.ReadInteger("Form", key, 0));
        benchmark::DoNotOptimize(ini.ReadFloat("Pan1", "W", 150));
        const int n = ini.ReadInteger("Cbb1", "N", 0);
        for (const QString& key : ini.ReadSection("Cbb1")) {
            if (key.startsWith(u'S') && key.mid(1).toInt() <= n)
                benchmark::DoNotOptimize(ini.ReadString("Cbb1", key, QString()));
        }
    }
    TIniFile ini(path);
    for (const char* key : {"X", "Y", "W", "H"})
        ini.WriteInteger("Form", key, 100);
}

void readOnceWriteOnce(const QString& path)
{
    TFd fd(::open(EncodeFileName(path).constData(), O_RDONLY | O_CLOEXEC));
    const std::optional<QByteArray> data = fd ? fileio::ReadWholeFile(fd.Get()) : std::nullopt;
    fd.Reset();
    if (data)
        atomicWrite(path, *data);
}

long statusKb(const char* field)
{
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, std::strlen(field)) == 0)
            kb = std::atol(line + std::strlen(field));
    }
    if (f)
        std::fclose(f);
    return kb;
}

// The peak resident memory that fn adds, in a child process whose peak is reset first.
double peakBytes(const std::function<void()>& fn)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::malloc_trim(0); // memory the parent freed would otherwise be reused without showing
        if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", c); // resets the peak to the present size
            std::fclose(c);
        }
        const long before = statusKb("VmRSS:");
        fn();
        const long growth = statusKb("VmHWM:") - before;
        (void)::write(pipeFds[1], &growth, sizeof growth);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    long growth = -1;
    if (::read(pipeFds[0], &growth, sizeof growth) != sizeof growth)
        growth = -1;
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return growth < 0 ? -1 : double(growth) * 1024;
}

constexpr qsizetype kLargeFile = 100 * 1000 * 1000;

void largeCase(benchmark::State& state, bool floor)
{
    const bool keys = state.range(0) == 1;
    const QString path = pathFor(keys ? "keys.ini" : "blank.ini");
    const QByteArray content = keys ? manyKeys(kLargeFile) : blankLines(kLargeFile);
    for (auto _ : state) {
        state.PauseTiming();
        writeFile(path, content);
        state.ResumeTiming();
        floor ? readOnceWriteOnce(path) : readAndSave(path);
    }
    writeFile(path, content);
    const double peak = peakBytes([&] { floor ? readOnceWriteOnce(path) : readAndSave(path); });
    state.counters["peak/file"] = peak / double(content.size());
    state.SetLabel(keys ? "1.6M keys" : "blank lines");
}

void BM_LargeFileFloor(benchmark::State& state) { largeCase(state, true); }
void BM_LargeFileReadAndSave(benchmark::State& state) { largeCase(state, false); }

// ---- the real viewer's close ----

void BM_ViewerClose(benchmark::State& state)
{
    static XServer x(false);
    if (!x.ok()) {
        state.SkipWithError("no X server");
        return;
    }
    const int n = int(state.range(0));
    const QByteArray content = savedContent(n);
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir folder;
        writeFile(folder.filePath(QStringLiteral("t590.ini")), content);
        Viewer v(x, folder.path());
        if (v.waitForWindow().isEmpty()) {
            state.SkipWithError("the viewer did not show");
            return;
        }
        ::usleep(1500 * 1000); // the window settles first: the close is timed, not the start
        state.ResumeTiming();
        v.requestClose();
        const int rc = v.waitForExit(120000);
        state.PauseTiming();
        if (rc != 0)
            state.SkipWithError("the viewer did not exit with 0");
        state.ResumeTiming();
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            const std::string& args = r.run_name.args;
            FTimes[r.run_name.function_name + (args.empty() ? "" : "/" + args)] = r.GetAdjustedRealTime();
            if (auto it = r.counters.find("peak/file"); it != r.counters.end())
                FPeaks[r.run_name.function_name + "/" + args] = it->second;
            if (auto it = r.counters.find("save/floor"); it != r.counters.end())
                FSaves.push_back({r.run_name.args, r.report_label, it->second, r.counters.at("store/floor")});
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const char* what, const std::string& a, const std::string& b) {
            if (FTimes.count(a) && FTimes.count(b) && FTimes[b] > 0)
                std::printf("%-58s %7.2fx\n", what, FTimes[a] / FTimes[b]);
        };
        for (const SaveRatio& s : FSaves) {
            const std::string entries = s.args.substr(0, s.args.find('/'));
            const std::string what = "save of " + entries + " entries / the same bytes written once (" + s.label + ")";
            std::printf("%-72s %7.2fx (without the window's strings %.2fx)\n", what.c_str(), s.ratio, s.store);
        }
        ratio("100 MB blank lines: read and save / read and write once", "BM_LargeFileReadAndSave/0",
              "BM_LargeFileFloor/0");
        ratio("100 MB of 1.6M keys: read and save / read and write once", "BM_LargeFileReadAndSave/1",
              "BM_LargeFileFloor/1");
        ratio("viewer close with 10,000 entries / with none", "BM_ViewerClose/10000", "BM_ViewerClose/0");
        for (const auto& [name, peak] : FPeaks)
            std::printf("%-58s %7.2fx the file\n", ("peak memory of " + name).c_str(), peak);
    }

private:
    std::map<std::string, double> FTimes;
    std::map<std::string, double> FPeaks;
    struct SaveRatio {
        std::string args, label;
        double ratio, store;
    };
    std::vector<SaveRatio> FSaves;
};

} // namespace

BENCHMARK(BM_SaveAgainstFloor)
    ->ArgsProduct({{10000}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(1);
BENCHMARK(BM_SaveAgainstFloor)->Args({1000000, 0, 0})->Args({1000000, 0, 1})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_LargeFileFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_LargeFileReadAndSave)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ViewerClose)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    QString folder = QStringLiteral("/tmp");
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--folder=", 9) == 0)
            folder = QString::fromLocal8Bit(argv[i] + 9);
    }
    QTemporaryDir dir(folder + QStringLiteral("/lumora-bench-settings-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a folder in %s\n", qPrintable(folder));
        return 1;
    }
    gDir = &dir;
    std::optional<QTemporaryDir> memory;
    if (onTmpfs(QStringLiteral("/dev/shm"))) {
        memory.emplace(QStringLiteral("/dev/shm/lumora-bench-settings-XXXXXX"));
        if (memory->isValid())
            gMemoryDir = &*memory;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
