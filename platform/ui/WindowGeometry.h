// A window's bounds (its outer rectangle, frame included) as the window system reports them.
//
// The window system's reports are the facts: where it put the client area, the frame it drew
// around it, and the window's state. The bounds derive from them. A request from code sets the
// bounds at once and asks the window system for them; its answer arrives later as a report like
// any other. Nothing here waits or times: the caller feeds reports in the order they arrive.
//
// Free of toolkit and window-system types, so recorded report sequences can drive it in tests.
#pragma once

#include <cstdint>
#include <optional>

namespace geometry {

struct Rect {
    std::int64_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// The frame's thickness on each side, as _NET_FRAME_EXTENTS gives it.
struct Extents {
    int left = 0, right = 0, top = 0, bottom = 0;
    bool operator==(const Extents&) const = default;
};

enum class WindowState { Normal, Maximised, Minimised, FullScreen };

// What the window system can hold: the smallest client size of a sizeable window, and the
// largest coordinate and size it represents (X11 carries 16-bit values).
struct Limits {
    int minClientWidth = 0;
    int minClientHeight = 0;
    std::int64_t maxCoordinate = 16777215;
    std::int64_t maxSize = 16777215;
};

// What to ask the window system for: the client area's rectangle in screen coordinates, so
// that the frame it adds lands on the outer rectangle.
struct Request {
    int left = 0, top = 0, width = 0, height = 0;
    bool operator==(const Request&) const = default;
};

// The effect of one input: whether the bounds' size changed (the controls need laying out and
// OnResize runs), and the request to hand to the window system, if any.
struct Outcome {
    bool sizeChanged = false;
    std::optional<Request> request;
};

class WindowGeometry {
public:
    explicit WindowGeometry(Limits limits = {}) : FLimits(limits) {}

    // From code: the four values become the bounds, held to what the window system can take,
    // and the window is asked for them unless it is minimised. While the frame is not known
    // the request assumes none and is made again once the frame is known.
    Outcome SetBounds(Rect outer);

    // Reports from the window system.
    // The client area's rectangle in screen coordinates.
    Outcome Configured(Rect client);
    // The frame around the client area; it can change with the state (a maximised window may
    // lose its borders), and that is a fact like any other, not a reason to resize.
    Outcome FrameExtents(Extents extents);
    Outcome StateChanged(WindowState state);

    // Outer rectangle; always within int range.
    Rect Bounds() const { return FBounds; }
    // The client size that the current bounds give.
    std::int64_t ClientWidth() const;
    std::int64_t ClientHeight() const;
    std::optional<Extents> Frame() const { return FExtents; }
    WindowState State() const { return FState; }

private:
    Rect Held(Rect outer) const;
    Request RequestFor(Rect outer) const;
    Outcome TakeOver(Rect outer);
    Extents FrameOrNone() const { return FExtents.value_or(Extents{}); }

    Limits FLimits;
    Rect FBounds;
    std::optional<Rect> FClient;      // last reported client rectangle
    std::optional<Extents> FExtents;  // last reported frame; none until the first report
    WindowState FState = WindowState::Normal;
    bool FAwaitingFrame = false;      // a request was made without knowing the frame
};

} // namespace geometry
