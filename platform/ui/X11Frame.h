// The frame a window manager draws, asked for and read under X11 (EWMH): _NET_FRAME_EXTENTS on
// the client window, _NET_REQUEST_FRAME_EXTENTS to have it set before the first map.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QtGui/qwindowdefs.h>
#include <functional>
#include <optional>

#include "WindowGeometry.h"

namespace x11frame {

// What the window system tells about frames.
enum class FrameSupport {
    NotX11,          // another platform: the toolkit's frame margins are all there is
    NoWindowManager, // a bare X server: no frame at all
    Extents,         // the manager publishes the frame on each window
    RequestAndExtents, // ... and answers a request for it before the window is mapped
    Unknown          // a manager without _NET_FRAME_EXTENTS
};

FrameSupport Support();
// Asks the manager to publish the frame the window will get; the answer arrives as a change of
// the window's _NET_FRAME_EXTENTS.
void RequestFrameExtents(WId window);
// The window's published frame, if any.
std::optional<geometry::Extents> ReadFrameExtents(WId window);

// Calls back, on the GUI thread, when a window's published frame changes.
class FrameExtentsWatch : public QAbstractNativeEventFilter {
public:
    FrameExtentsWatch(WId window, std::function<void()> changed);
    ~FrameExtentsWatch() override;
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    WId FWindow;
    std::function<void()> FChanged;
};

} // namespace x11frame
