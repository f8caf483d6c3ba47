// Refusing a huge file from its header: time and peak memory to turn away a 6 GB sparse file,
// against the least any decoder does with a file (open it, read its first 8 bytes, close it),
// measured in the same run.
//
//   bench_refusal     the benchmarks, then the figures against their goals
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "ImageDecoder.h"
#include "ImageFixtures.h"

namespace {

QString Folder() { return QStringLiteral("/tmp/lumora-bench"); }

struct Sparse {
    const char* name;
    QByteArray (*head)();
};

// Nothing but zeros: no format at all.
QByteArray NoHead() { return {}; }
// A PNG's signature and header for a 100 x 100 image, then zeros where its chunks should be.
QByteArray PngHead() { return fixtures::Png(fixtures::Solid(100, 100, qRgb(1, 2, 3))).left(33); }

const Sparse kZeros{"x.png", NoHead};
const Sparse kPngHeader{"header.png", PngHead};

QString PathOf(const Sparse& s) { return Folder() + QLatin1Char('/') + QLatin1String(s.name); }

// A 6 GB file whose blocks are holes: it costs no disk space.
void EnsureSparse(const Sparse& s)
{
    QDir().mkpath(Folder());
    const QString path = PathOf(s);
    if (QFile(path).size() == (qint64(6) << 30))
        return;
    if (!fixtures::WriteFile(path, s.head()) || ::truncate(QFile::encodeName(path).constData(), off_t(6) << 30) != 0)
        qFatal("cannot write %s", qPrintable(path));
}

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// The floor: what every decoder must do before it knows anything about the file.
void BM_OpenAndReadHead(benchmark::State& state, Sparse s)
{
    EnsureSparse(s);
    const QByteArray name = QFile::encodeName(PathOf(s));
    for (auto _ : state) {
        const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        char head[8];
        benchmark::DoNotOptimize(::pread(fd, head, sizeof head, 0));
        ::close(fd);
    }
}

// The refusal, and in a fresh child process the resident memory it added at its peak.
void BM_Refuse(benchmark::State& state, Sparse s)
{
    EnsureSparse(s);
    const QString path = PathOf(s);
    for (auto _ : state) {
        const TDecodeResult r = DecodeImageFile(path);
        if (r.status == TDecodeStatus::Ok)
            state.SkipWithError("the file loaded");
        benchmark::DoNotOptimize(r.status);
    }
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
        const long before = StatusKiB("VmHWM:");
        DecodeImageFile(path);
        const long grown = StatusKiB("VmHWM:") - before;
        (void)!::write(fds[1], &grown, sizeof grown);
        ::_exit(0);
    }
    ::close(fds[1]);
    long grown = -1;
    if (::read(fds[0], &grown, sizeof grown) != ssize_t(sizeof grown))
        grown = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    state.counters["peak_added_MiB"] = double(grown) / 1024;
    state.counters["file_GiB"] = 6;
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const std::string name = r.benchmark_name(); // "BM_Refuse/zeros"
                FSeconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
                const auto m = r.counters.find("peak_added_MiB");
                if (m != r.counters.end())
                    FMiB[name.substr(name.find('/') + 1)] = m->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
    void Summary() const
    {
        std::printf("\nRefusing a 6 GB sparse file (goal: milliseconds, a few MB):\n");
        for (const auto& [args, mib] : FMiB) {
            const auto refuse = FSeconds.find("BM_Refuse/" + args);
            const auto floor = FSeconds.find("BM_OpenAndReadHead/" + args);
            if (refuse == FSeconds.end() || floor == FSeconds.end())
                continue;
            std::printf("  %-12s %.3f ms, %.1f MiB added at the peak; %.1f x opening it and reading 8 bytes\n",
                        args.c_str(), refuse->second * 1e3, mib, refuse->second / floor->second);
        }
    }

private:
    std::map<std::string, double> FSeconds;
    std::map<std::string, double> FMiB;
};

} // namespace

BENCHMARK_CAPTURE(BM_OpenAndReadHead, zeros, kZeros)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Refuse, zeros, kZeros)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenAndReadHead, png_header, kPngHeader)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Refuse, png_header, kPngHeader)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    benchmark::Shutdown();
    return 0;
}
