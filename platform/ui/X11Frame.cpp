/*
 * Works out where a window's frame comes from under X11 and feeds changes of it to callbacks. The
 * constructor reads the root window's properties to classify the window manager's support. Where
 * the manager publishes a frame, it installs a native event filter and, if the manager supports
 * it, asks for the frame before the window is mapped. The filter reports changes of the window's
 * published frame and configure reports of the manager's frame window. The other members answer
 * synchronously: polling for the requested frame, the toolkit's margins, an empty frame, or the
 * client rectangle read from the server.
 */
#include "X11Frame.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QThread>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace x11frame {

namespace {

xcb_connection_t* connection()
{
    // Null both without an application and on any platform other than X11; support() turns that
    // null into NotX11.
    auto* x11 = qApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// Only the first screen's root is used.
xcb_window_t rootOf(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    // With only_if_exists 0 the server creates the atom if it is absent; a failed reply gives
    // XCB_ATOM_NONE, and free accepts the null.
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

// The 32-bit values of a property, or none when it is missing.
std::optional<std::vector<std::uint32_t>> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
    // Reads up to 1024 32-bit units. A property of another format or type stays nullopt, exactly
    // as if it were missing.
    xcb_get_property_reply_t* r = xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr);
    if (!r)
        return std::nullopt;
    std::optional<std::vector<std::uint32_t>> values;
    if (r->format == 32 && r->type == type) {
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
        values.emplace(data, data + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return values;
}

FrameSupport support(xcb_connection_t* c)
{
    if (!c)
        return FrameSupport::NotX11;
    const xcb_window_t root = rootOf(c);
    const auto check = property(c, root, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    // A manager announces itself by a window on the root; no property, or an empty one, counts as
    // no manager.
    if (!check || check->empty())
        return FrameSupport::NoWindowManager;
    const auto supported = property(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    auto has = [&](const char* name) {
        return supported && std::find(supported->begin(), supported->end(), atom(c, name)) != supported->end();
    };
    if (!has("_NET_FRAME_EXTENTS"))
        return FrameSupport::Unknown;
    return has("_NET_REQUEST_FRAME_EXTENTS") ? FrameSupport::RequestAndExtents : FrameSupport::Extents;
}

void requestFrameExtents(xcb_connection_t* c, xcb_window_t window)
{
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = window;
    ev.type = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    // Sent to the root with both substructure masks so that the manager, which redirects the
    // root's substructure, receives it; the data words stay zero.
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
}

std::optional<geometry::Extents> publishedFrame(xcb_connection_t* c, xcb_window_t window)
{
    const auto v = property(c, window, atom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    if (!v || v->size() < 4)
        return std::nullopt;
    // The property's order (left, right, top, bottom) matches Extents' field order.
    return geometry::Extents{int((*v)[0]), int((*v)[1]), int((*v)[2]), int((*v)[3])}; // left, right, top, bottom
}

geometry::Extents toolkitFrame(const QWidget* w)
{
    const QRect frame = w->frameGeometry(), client = w->geometry();
    // QRect's right() and bottom() are inclusive on both rects, so the differences are still
    // thicknesses: a frame spanning 0..809 around a client spanning 5..804 gives a right side of
    // 5.
    return geometry::Extents{client.left() - frame.left(), frame.right() - client.right(), client.top() - frame.top(),
                             frame.bottom() - client.bottom()};
}

} // namespace

// Announces each change of the window's published frame, and each configure report of the
// manager's frame window (the toolkit reads the events as well).
class FrameSource::Watch : public QAbstractNativeEventFilter {
public:
    Watch(xcb_connection_t* c, xcb_window_t window, Changed changed, Moved moved)
        : FConnection(c), FWindow(window), FAtom(atom(c, "_NET_FRAME_EXTENTS")), FChanged(std::move(changed)),
          FMoved(std::move(moved))
    {
        // The filter sees every native event of the application, so it must pick out its own
        // window's events.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~Watch() override
    {
        if (QCoreApplication::instance())
            QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // Always returns false, so the toolkit still handles every event it sees here.
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* ev = static_cast<const xcb_generic_event_t*>(message);
        // The mask clears the bit that marks events sent with SendEvent, so synthetic reports
        // match as well.
        switch (ev->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
            // A deleted or malformed frame property yields nullopt and no call to FChanged.
            if (pn->window == FWindow && pn->atom == FAtom)
                if (const auto e = publishedFrame(FConnection, FWindow))
                    FChanged(*e);
            break;
        }
        case XCB_REPARENT_NOTIFY:
            if (reinterpret_cast<const xcb_reparent_notify_event_t*>(ev)->window == FWindow)
                WatchFrame();
            break;
        case XCB_CONFIGURE_NOTIFY: {
            const auto* cn = reinterpret_cast<const xcb_configure_notify_event_t*>(ev);
            // Requiring event == FFrame keeps the frame's own structure reports and ignores copies
            // delivered through the root's substructure selection.
            if (FFrame != XCB_WINDOW_NONE && cn->event == FFrame && cn->window == FFrame)
                FMoved();
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    // The manager's frame: the window's ancestor just below the root. Its configure reports are
    // asked for, since moving it moves the client without a report to the client itself.
    void WatchFrame()
    {
        const xcb_window_t root = rootOf(FConnection);
        xcb_window_t w = FWindow;
        for (;;) {
            xcb_query_tree_reply_t* r = xcb_query_tree_reply(FConnection, xcb_query_tree(FConnection, w), nullptr);
            if (!r)
                return; // gone meanwhile; the next reparenting says where it went
            const xcb_window_t parent = r->parent;
            std::free(r);
            if (parent == root || parent == XCB_WINDOW_NONE)
                break;
            w = parent;
        }
        // An unchanged frame is already being watched.
        if (w == FFrame)
            return;
        // The window sits directly under the root, so no manager frame exists to watch.
        if (w == FWindow) {
            FFrame = XCB_WINDOW_NONE;
            return;
        }
        FFrame = w;
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // A frame destroyed meanwhile answers with an error, which is no news.
        std::free(xcb_request_check(FConnection, xcb_change_window_attributes_checked(FConnection, FFrame, XCB_CW_EVENT_MASK, &mask)));
    }

    xcb_connection_t* FConnection;
    xcb_window_t FWindow;
    xcb_window_t FFrame = XCB_WINDOW_NONE;
    xcb_atom_t FAtom;
    Changed FChanged;
    Moved FMoved;
};

FrameSource::FrameSource(QWidget* window, Changed changed, Moved moved) : FWindow(window)
{
    xcb_connection_t* c = connection();
    FSupport = support(c);
    // Without a published frame, neither the watch nor the request is set up, and both callbacks
    // are dropped.
    if (FSupport != FrameSupport::Extents && FSupport != FrameSupport::RequestAndExtents)
        return;
    // winId() makes the toolkit create the native window if it has none yet.
    const auto id = xcb_window_t(window->winId());
    FWatch = std::make_unique<Watch>(c, id, std::move(changed), std::move(moved));
    if (FSupport == FrameSupport::RequestAndExtents)
        requestFrameExtents(c, id);
}

FrameSource::~FrameSource() = default;

std::optional<geometry::Extents> FrameSource::AwaitAnswer()
{
    if (FSupport != FrameSupport::RequestAndExtents)
        return std::nullopt;
    xcb_connection_t* c = connection();
    const auto id = xcb_window_t(FWindow->winId());
    // Blocks the calling thread, reading the property every 2 ms for up to one second. The first
    // published frame wins; at most about 500 reads.
    QDeadlineTimer deadline(1000);
    do {
        if (const auto e = publishedFrame(c, id))
            return e;
        QThread::msleep(2);
    } while (!deadline.hasExpired());
    return std::nullopt;
}

std::optional<geometry::Extents> FrameSource::WithReport() const
{
    switch (FSupport) {
    // Only without published frames do the toolkit's margins stand in; the X11 kinds with a
    // manager learn the frame by announcement.
    case FrameSupport::NotX11:
    case FrameSupport::Unknown:
        return toolkitFrame(FWindow);
    default:
        return std::nullopt;
    }
}

std::optional<geometry::Extents> FrameSource::FromTheStart() const
{
    // A bare server draws no frame, so zero extents hold from the start.
    if (FSupport == FrameSupport::NoWindowManager)
        return geometry::Extents{};
    return std::nullopt;
}

std::optional<geometry::Rect> FrameSource::ClientNow() const
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const auto id = xcb_window_t(FWindow->winId());
    // Both requests go out before either reply is awaited, so one round trip serves both.
    const auto place = xcb_translate_coordinates(c, id, rootOf(c), 0, 0);
    const auto size = xcb_get_geometry(c, id);
    xcb_translate_coordinates_reply_t* p = xcb_translate_coordinates_reply(c, place, nullptr);
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, size, nullptr);
    std::optional<geometry::Rect> r;
    // The position is the window's origin translated to root coordinates. The size is the window's
    // own geometry, which leaves out its border width.
    if (p && g)
        r = geometry::Rect{p->dst_x, p->dst_y, g->width, g->height};
    std::free(p);
    std::free(g);
    return r;
}

} // namespace x11frame
