#include "E2E.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

const char* const kNoSessionBus = "unix:path=/nonexistent/lumora-e2e-bus";

namespace {

pid_t spawn(const QStringList& argv, const QString& display, int extraFd = -1, const QString& workDir = QString())
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // child
    if (!display.isEmpty())
        setenv("DISPLAY", display.toLocal8Bit().constData(), 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    // A private server has no desktop session. Without a bus address the D-Bus library launches
    // one for the display, forking from a thread; under the sanitizers that child can spin on.
    setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
    if (!workDir.isEmpty() && chdir(workDir.toLocal8Bit().constData()) != 0)
        _exit(127);
    if (extraFd >= 0 && extraFd != 3) {
        dup2(extraFd, 3);
        close(extraFd);
    }
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        dup2(devnull, 0);
        if (qEnvironmentVariableIsEmpty("LUMORA_E2E_VERBOSE")) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
    }
    std::vector<QByteArray> args;
    for (const QString& a : argv)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
}

void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        QThread::msleep(20);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Whether the manager on display has taken a window of ours in: it sets WM_STATE on each window
// it manages. A manager that has claimed the screen may still be starting, and openbox loses a
// map request that arrives then (the window stays unmapped for good), so an unmanaged probe is
// mapped again until one is taken in.
bool managesWindows(const QString& display, int timeoutMs)
{
    xcb_connection_t* c = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const char name[] = "WM_STATE";
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    const xcb_atom_t wmState = a ? a->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(a);
    QElapsedTimer t, sinceMap;
    t.start();
    bool managed = false;
    while (!managed && t.elapsed() < timeoutMs) {
        if (!sinceMap.isValid() || sinceMap.elapsed() > 1000) {
            xcb_unmap_window(c, probe);
            xcb_map_window(c, probe);
            sinceMap.start();
        }
        xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, probe, wmState, XCB_ATOM_ANY, 0, 2), nullptr);
        managed = r && r->type != XCB_ATOM_NONE;
        free(r);
        if (!managed)
            QThread::msleep(20);
    }
    xcb_destroy_window(c, probe);
    xcb_disconnect(c);
    return managed;
}

} // namespace

CommandResult RunCommand(const QString& program, const QStringList& args, const QString& display, int timeoutMs)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    CommandResult r;
    if (!p.waitForStarted(10000))
        return r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return r;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

QString BinFolder()
{
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

XServer::XServer(bool windowManager, QSize screen)
    : XServer(windowManager ? QStringLiteral("openbox") : QString(), screen)
{
}

bool XServer::HasWindowManager(const QString& name) { return !QStandardPaths::findExecutable(name).isEmpty(); }

XServer::XServer(const QString& windowManager, QSize screen)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    const QString geometry = QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height());
    // -noreset: by default the server resets whenever its last client leaves (each short xprop
    // or xdotool before the first long-lived client), and a client that connects during that
    // reset is dropped ("could not connect to display"); the reset also clears the root's
    // properties.
    FXPid = spawn({QStringLiteral("Xvfb"), QStringLiteral("-displayfd"), QStringLiteral("3"), QStringLiteral("-noreset"),
                   QStringLiteral("-screen"), QStringLiteral("0"), geometry, QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                  QString(), fds[1]);
    close(fds[1]);
    QByteArray number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        number.append(c);
    close(fds[0]);
    if (number.isEmpty()) {
        stop(FXPid);
        return;
    }
    FDisplay = QStringLiteral(":") + QString::fromLatin1(number);
    if (windowManager.isEmpty())
        return;
    if (windowManager == u"openbox")
        FWmPid = spawn({windowManager, QStringLiteral("--sm-disable")}, FDisplay);
    else if (windowManager == u"kwin_x11") // without compositing, which costs seconds on a software renderer
        FWmPid = spawn({QStringLiteral("env"), QStringLiteral("KWIN_COMPOSE=N"), windowManager, QStringLiteral("--replace")}, FDisplay);
    else // take the screen over without asking a session
        FWmPid = spawn({windowManager, QStringLiteral("--replace")}, FDisplay);
    // Ready once it has claimed the root window (kwin takes a few seconds on a loaded machine).
    // A manager that ended or never claimed it counts as none, so the tests say so instead of
    // failing later on what it should have done.
    const bool claimed = WaitUntil(
        [&] {
            if (waitpid(FWmPid, nullptr, WNOHANG) == FWmPid) {
                FWmPid = -1;
                return true;
            }
            const CommandResult r = RunCommand(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")}, FDisplay);
            return r.exitCode == 0 && r.out.contains(QStringLiteral("window id"));
        },
        60000);
    if (!claimed || FWmPid < 0 || !managesWindows(FDisplay, 60000))
        stop(FWmPid);
}

XServer::~XServer()
{
    stop(FWmPid);
    stop(FXPid);
}

Viewer::Viewer(const XServer& x, const QString& folder) : FX(x), FFolder(folder)
{
    const QDir bin(BinFolder());
    for (const QString& name : bin.entryList({QStringLiteral("t590"), QStringLiteral("t590-*")}, QDir::Files)) {
        QFile::remove(folder + u'/' + name);
        QFile::copy(bin.filePath(name), folder + u'/' + name);
        QFile(folder + u'/' + name).setPermissions(QFile(bin.filePath(name)).permissions());
    }
    FPid = spawn({folder + QStringLiteral("/t590")}, x.display(), -1, folder);
}

Viewer::~Viewer()
{
    if (FPid > 0 && FExitCode == -2)
        stop(FPid);
}

CommandResult Viewer::xdotool(const QStringList& args) const
{
    return RunCommand(QStringLiteral("xdotool"), args, FX.display());
}

QString Viewer::waitForWindow(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        const CommandResult r = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                         QString::number(FPid), QStringLiteral("--name"), QStringLiteral("^Lumora$")});
        const QString id = r.out.split(u'\n', Qt::SkipEmptyParts).value(0).trimmed();
        if (r.exitCode == 0 && !id.isEmpty()) {
            FWindow = id;
            return id;
        }
        QThread::msleep(50);
    }
    return QString();
}

QRect ClientGeometry(const XServer& server, const QString& window)
{
    // xwininfo's absolute corner is the client's place on the screen, frame or not.
    const CommandResult r = RunCommand(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}, server.display());
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& raw : r.out.split(u'\n')) {
        const QString line = raw.trimmed();
        const int v = line.section(u':', 1).trimmed().toInt();
        if (line.startsWith(QStringLiteral("Absolute upper-left X:")))
            x = v;
        else if (line.startsWith(QStringLiteral("Absolute upper-left Y:")))
            y = v;
        else if (line.startsWith(QStringLiteral("Width:")))
            w = v;
        else if (line.startsWith(QStringLiteral("Height:")))
            h = v;
    }
    return QRect(x, y, w, h);
}

QRect OuterGeometry(const XServer& x, const QString& window)
{
    // _NET_FRAME_EXTENTS gives the frame the window manager drew (left, right, top, bottom).
    const QRect client = ClientGeometry(x, window);
    const CommandResult r = RunCommand(QStringLiteral("xprop"), {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")},
                                       x.display());
    static const QRegularExpression numbers(QStringLiteral("=\\s*(\\d+),\\s*(\\d+),\\s*(\\d+),\\s*(\\d+)"));
    const auto m = numbers.match(r.out);
    if (!m.hasMatch())
        return client;
    const int l = m.captured(1).toInt(), rt = m.captured(2).toInt(), t = m.captured(3).toInt(), b = m.captured(4).toInt();
    return client.adjusted(-l, -t, rt, b);
}

QRect Viewer::clientGeometry() const { return ClientGeometry(FX, FWindow); }

QRect Viewer::outerGeometry() const { return OuterGeometry(FX, FWindow); }

bool Viewer::requestClose()
{
    FCloseRequested = true;
    return sendClose();
}

bool Viewer::sendClose() const
{
    // With a window manager, wmctrl asks it and it sends WM_DELETE_WINDOW; without one, a small
    // tool sends that message itself.
    if (FX.windowManager()) {
        const CommandResult r = RunCommand(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), FWindow}, FX.display());
        return r.exitCode == 0;
    }
    const CommandResult r = RunCommand(BinFolder() + QStringLiteral("/lumora-e2e-close"), {FWindow}, FX.display());
    return r.exitCode == 0;
}

int Viewer::waitForExit(int timeoutMs)
{
    if (FExitCode != -2)
        return FExitCode;
    QElapsedTimer t, sinceRequest;
    t.start();
    sinceRequest.start();
    while (t.elapsed() < timeoutMs) {
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) == FPid) {
            FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return FExitCode;
        }
        // A request that went unanswered (a manager still taking the window in, say): like a
        // user, ask again.
        if (FCloseRequested && sinceRequest.elapsed() > 2000) {
            sendClose();
            sinceRequest.restart();
        }
        QThread::msleep(20);
    }
    return -1;
}

QImage Viewer::screenshot() const
{
    const QString file = FFolder + QStringLiteral("/shot.png");
    QFile::remove(file);
    RunCommand(QStringLiteral("import"), {QStringLiteral("-window"), FWindow, file}, FX.display());
    return QImage(file);
}
