// Where a window's frame comes from: under X11 the frame a window manager publishes on the client
// window (_NET_FRAME_EXTENTS, asked for before the first map with _NET_REQUEST_FRAME_EXTENTS where
// the manager answers that); none on a bare X server; elsewhere what the toolkit knows of it.
#pragma once

#include <QAbstractNativeEventFilter>
#include <functional>
#include <memory>
#include <optional>

#include "WindowGeometry.h"

class QWidget;

namespace x11frame {

enum class FrameSupport {
    NotX11,            // another platform: the toolkit's frame margins are all there is
    NoWindowManager,   // a bare X server: no frame at all
    Extents,           // the manager publishes the frame on each window
    RequestAndExtents, // ... and answers a request for it before the window is mapped
    Unknown            // a manager that publishes no frame: the toolkit's margins
};

class FrameSource {
public:
    using Changed = std::function<void(geometry::Extents)>;
    using Moved = std::function<void()>;
    // Asks for the frame of the (created, not yet mapped) window; changes of a published frame
    // are handed to changed as they arrive, and each report that the manager's frame window
    // was moved or sized to moved.
    FrameSource(QWidget* window, Changed changed, Moved moved);
    ~FrameSource();

    // The window system's limits on coordinates and sizes (X11 carries 16-bit values).
    bool SixteenBitCoordinates() const { return FSupport != FrameSupport::NotX11; }
    // Before the first map: the answer to the request made at creation. Managers answer within
    // a moment; one that does not leaves the frame to its first publication.
    std::optional<geometry::Extents> AwaitAnswer();
    // With each report of the client area, where no change of the frame is announced by itself:
    // the frame as now known, or none when that comes by announcement.
    std::optional<geometry::Extents> WithReport() const;
    // None on a bare server, known from the start.
    std::optional<geometry::Extents> FromTheStart() const;
    // Under X11, the client area's rectangle in screen coordinates as the server has it now.
    // The toolkit places a window by the reports to the client window alone, and a manager
    // that moves its frame and sizes the client in one change may leave it the place from
    // before the move.
    std::optional<geometry::Rect> ClientNow() const;

private:
    class Watch;
    QWidget* FWindow;
    FrameSupport FSupport;
    std::unique_ptr<Watch> FWatch;
};

} // namespace x11frame
