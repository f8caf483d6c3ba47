// Start-up to the shown, painted window, against a minimal Qt Widgets window measured the same
// way in the same run. Each sample is a fresh process under a private X server; the child
// reports the time from just before its exec to the end of the window's first paint.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Forms.h"
#include "Unit1.h"

namespace {

double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Reports the time since the parent's mark once a top-level window has painted, then leaves
// at once (no teardown in the figure).
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && o->isWidgetType() && static_cast<QWidget*>(o)->isWindow() && !FSeen) {
            FSeen = true;
            QTimer::singleShot(0, [] {
                const double start = std::atof(std::getenv("LUMORA_BENCH_T0"));
                std::printf("%.3f\n", nowMs() - start);
                std::fflush(stdout);
                _exit(0);
            });
        }
        return false;
    }

private:
    bool FSeen = false;
};

int childViewer(int argc, char** argv)
{
    return RunProgram(argc, argv, [] {
        static FirstPaint detector;
        qApp->installEventFilter(&detector);
        Application->Initialize();
        Application->CreateForm(Form1);
        Application->Run();
    });
}

int childMinimal(int argc, char** argv)
{
    QApplication app(argc, argv);
    FirstPaint detector;
    app.installEventFilter(&detector);
    QWidget w;
    w.setWindowTitle(QStringLiteral("Minimal"));
    w.resize(320, 240);
    w.show();
    return app.exec();
}

double sample(const char* self, const char* mode, const std::string& display)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    char t0[64];
    std::snprintf(t0, sizeof t0, "%.3f", nowMs());
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("LUMORA_BENCH_T0", t0, 1);
        setenv("DISPLAY", display.c_str(), 1);
        unsetenv("QT_QPA_PLATFORM");
        execl(self, self, mode, nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text.empty() ? -1 : std::atof(text.c_str());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--child-viewer")
        return childViewer(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "--child-minimal")
        return childMinimal(argc, argv);

    // A private X server for the samples.
    int fds[2];
    if (pipe(fds) != 0)
        return 1;
    const pid_t x = fork();
    if (x == 0) {
        dup2(fds[1], 3);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    const std::string display = ":" + number;

    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 21;
    std::vector<double> viewer, minimal;
    sample(argv[0], "--child-viewer", display); // warm the caches of both
    sample(argv[0], "--child-minimal", display);
    for (int i = 0; i < rounds; ++i) {
        viewer.push_back(sample(argv[0], "--child-viewer", display));
        minimal.push_back(sample(argv[0], "--child-minimal", display));
    }
    kill(x, SIGTERM);
    waitpid(x, nullptr, 0);
    const double v = median(viewer), m = median(minimal);
    std::printf("start-up to first painted window, median of %d runs\n", rounds);
    std::printf("  viewer          %8.2f ms\n", v);
    std::printf("  minimal window  %8.2f ms\n", m);
    std::printf("  ratio           %8.3f (goal <= 1.2)\n", v / m);
    return 0;
}
