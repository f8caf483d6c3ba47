#include "WindowGeometry.h"

#include <algorithm>

namespace geometry {

namespace {

std::int64_t clampTo(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::max(lo, std::min(v, hi)); }

Rect outerOf(Rect client, Extents e)
{
    return Rect{client.left - e.left, client.top - e.top, client.width + e.left + e.right,
                client.height + e.top + e.bottom};
}

} // namespace

Rect WindowGeometry::Held(Rect outer) const
{
    // The window system's own limits: a sizeable window keeps a smallest client area, and
    // nothing lies beyond the coordinates it can carry. Values outside never reach it.
    const Extents e = FrameOrNone();
    const std::int64_t c = FLimits.maxCoordinate;
    return Rect{clampTo(outer.left, -c, c), clampTo(outer.top, -c, c),
                clampTo(outer.width, FLimits.minClientWidth + e.left + e.right, FLimits.maxSize),
                clampTo(outer.height, FLimits.minClientHeight + e.top + e.bottom, FLimits.maxSize)};
}

Request WindowGeometry::RequestFor(Rect outer) const
{
    const Extents e = FrameOrNone();
    const std::int64_t c = FLimits.maxCoordinate;
    return Request{int(clampTo(outer.left + e.left, -c, c)), int(clampTo(outer.top + e.top, -c, c)),
                   int(std::max<std::int64_t>(outer.width - e.left - e.right, FLimits.minClientWidth)),
                   int(std::max<std::int64_t>(outer.height - e.top - e.bottom, FLimits.minClientHeight))};
}

Outcome WindowGeometry::TakeOver(Rect outer)
{
    // A report is taken as it is; only kept within the range the bounds can hold.
    const std::int64_t c = FLimits.maxCoordinate, s = FLimits.maxSize;
    const Rect real{clampTo(outer.left, -c, c), clampTo(outer.top, -c, c), clampTo(outer.width, 0, s),
                    clampTo(outer.height, 0, s)};
    const bool sized = real.width != FBounds.width || real.height != FBounds.height;
    FBounds = real;
    return Outcome{sized, std::nullopt};
}

Outcome WindowGeometry::SetBounds(Rect outer)
{
    const Rect held = Held(outer);
    if (held == FBounds)
        return {};
    const bool sized = held.width != FBounds.width || held.height != FBounds.height;
    FBounds = held;
    if (!FExtents)
        FAwaitingFrame = true;
    if (FState == WindowState::Minimised)
        return Outcome{sized, std::nullopt};
    return Outcome{sized, RequestFor(FBounds)};
}

Outcome WindowGeometry::Configured(Rect client)
{
    FClient = client;
    if (!FExtents)
        return {}; // the outer rectangle is not known until the frame is
    return TakeOver(outerOf(client, *FExtents));
}

Outcome WindowGeometry::FrameExtents(Extents extents)
{
    if (FExtents == extents)
        return {};
    FExtents = extents;
    if (FAwaitingFrame) {
        FAwaitingFrame = false;
        // The request from code assumed no frame: ask once more, now for the outer rectangle
        // the code set. A window the user has maximised meanwhile keeps what it has.
        if (FState == WindowState::Normal) {
            const Rect held = Held(FBounds);
            const bool sized = held.width != FBounds.width || held.height != FBounds.height;
            FBounds = held;
            return Outcome{sized, RequestFor(FBounds)};
        }
    }
    if (!FClient)
        return {};
    return TakeOver(outerOf(*FClient, extents));
}

Outcome WindowGeometry::StateChanged(WindowState state)
{
    FState = state;
    return {};
}

std::int64_t WindowGeometry::ClientWidth() const
{
    const Extents e = FrameOrNone();
    return std::max<std::int64_t>(0, FBounds.width - e.left - e.right);
}

std::int64_t WindowGeometry::ClientHeight() const
{
    const Extents e = FrameOrNone();
    return std::max<std::int64_t>(0, FBounds.height - e.top - e.bottom);
}

} // namespace geometry
