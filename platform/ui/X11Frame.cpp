#include "X11Frame.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace x11frame {

namespace {

xcb_connection_t* connection()
{
    auto* x11 = qApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootOf(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    return xcb_setup_roots_iterator(setup).data->root;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
}

// The 32-bit values of a property, or none when it is missing.
std::optional<std::vector<std::uint32_t>> property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type)
{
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

} // namespace

FrameSupport Support()
{
    xcb_connection_t* c = connection();
    if (!c)
        return FrameSupport::NotX11;
    const xcb_window_t root = rootOf(c);
    const auto check = property(c, root, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    if (!check || check->empty())
        return FrameSupport::NoWindowManager;
    const auto supported = property(c, root, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM);
    auto has = [&](const char* name) {
        const xcb_atom_t a = atom(c, name);
        return supported && std::find(supported->begin(), supported->end(), a) != supported->end();
    };
    if (!has("_NET_FRAME_EXTENTS"))
        return FrameSupport::Unknown;
    return has("_NET_REQUEST_FRAME_EXTENTS") ? FrameSupport::RequestAndExtents : FrameSupport::Extents;
}

void RequestFrameExtents(WId window)
{
    xcb_connection_t* c = connection();
    if (!c)
        return;
    xcb_client_message_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = xcb_window_t(window);
    ev.type = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(c, 0, rootOf(c), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c);
}

std::optional<geometry::Extents> ReadFrameExtents(WId window)
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    const auto v = property(c, xcb_window_t(window), atom(c, "_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    if (!v || v->size() < 4)
        return std::nullopt;
    // Left, right, top, bottom.
    return geometry::Extents{int((*v)[0]), int((*v)[1]), int((*v)[2]), int((*v)[3])};
}

FrameExtentsWatch::FrameExtentsWatch(WId window, std::function<void()> changed)
    : FWindow(window), FChanged(std::move(changed))
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

FrameExtentsWatch::~FrameExtentsWatch()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool FrameExtentsWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* ev = static_cast<const xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev);
    static const xcb_atom_t frameExtents = atom(connection(), "_NET_FRAME_EXTENTS");
    if (pn->window == xcb_window_t(FWindow) && pn->atom == frameExtents)
        FChanged();
    return false; // the toolkit reads it too
}

} // namespace x11frame
