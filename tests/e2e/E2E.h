// End-to-end harness: a private X server (Xvfb, optionally with the openbox window manager), the
// real viewer started from a copy in a temporary folder (so its settings file lands there), and
// xdotool and ImageMagick to act on it and look at it.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <sys/types.h>

struct CommandResult {
    int exitCode = -1;
    QString out;
};

// The session bus address the programs under test get: none that exists, so none is launched.
extern const char* const kNoSessionBus;

// Runs a program to its end (with DISPLAY set when display is not empty).
CommandResult RunCommand(const QString& program, const QStringList& args, const QString& display = QString(),
                         int timeoutMs = 30000);

class XServer {
public:
    explicit XServer(bool windowManager, QSize screen = QSize(1280, 1024));
    // With the named window manager ("openbox", "metacity", "kwin_x11"; empty for none).
    explicit XServer(const QString& windowManager, QSize screen = QSize(1280, 1024));
    // Whether the named window manager is installed.
    static bool HasWindowManager(const QString& name);
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    bool ok() const { return !FDisplay.isEmpty(); }
    const QString& display() const { return FDisplay; }
    bool windowManager() const { return FWmPid > 0; }

private:
    QString FDisplay;
    pid_t FXPid = -1;
    pid_t FWmPid = -1;
};

class Viewer {
public:
    // Copies the built viewer and its helper programs into folder and starts it there.
    Viewer(const XServer& x, const QString& folder);
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    const QString& folder() const { return FFolder; }
    QString settingsPath() const { return FFolder + QStringLiteral("/t590.ini"); }
    pid_t pid() const { return FPid; }
    // Waits until the window with the caption shows; returns its X window id (empty on timeout).
    QString waitForWindow(int timeoutMs = 20000);
    QString window() const { return FWindow; }
    // The outer rectangle (frame included) of the viewer's top-level window.
    QRect outerGeometry() const;
    // The client rectangle in root coordinates.
    QRect clientGeometry() const;
    // A close request as a window manager sends it (WM_DELETE_WINDOW).
    bool requestClose();
    // Waits for the process to end; returns its exit code, or -1 on timeout or a signal. After
    // a close request, the request is repeated every two seconds until the process ends.
    int waitForExit(int timeoutMs = 20000);
    // Screenshot of the client area.
    QImage screenshot() const;
    // xdotool with DISPLAY set.
    CommandResult xdotool(const QStringList& args) const;

private:
    bool sendClose() const;

    const XServer& FX;
    QString FFolder;
    bool FCloseRequested = false;
    pid_t FPid = -1;
    QString FWindow;
    int FExitCode = -2;
};

// A top-level window's outer rectangle: its client area grown by the frame the window manager
// publishes (_NET_FRAME_EXTENTS), or the client area where none is published.
QRect OuterGeometry(const XServer& x, const QString& window);
// A top-level window's client rectangle in root coordinates.
QRect ClientGeometry(const XServer& x, const QString& window);

// Polls a condition until it holds or a generous time has passed; whether it held.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);

// The folder holding the built executables (where this test runs from).
QString BinFolder();
