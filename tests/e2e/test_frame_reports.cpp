// A window manager that sizes the client and moves its frame as two steps, the move coming
// after the client has already taken the size report (kwin does so under load, and its
// synthetic report of the move can come after a close request): the window still knows where
// it is, because the move of the frame is a report like any other.
#include <QSettings>
#include <QThread>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>
#include <xcb/xcb.h>

#include "E2E.h"
#include "ImageFixtures.h"
#include "Support.h"

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// A reparenting manager with a frame of no thickness that publishes it, grants what clients
// ask, and tells of no move unless asked to.
class FrameManager {
public:
    explicit FrameManager(const QString& display) : FConnection(xcb_connect(display.toLocal8Bit().constData(), nullptr))
    {
        if (xcb_connection_has_error(FConnection))
            return;
        xcb_connection_t* c = FConnection;
        FRoot = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        if (xcb_generic_error_t* e = xcb_request_check(c, xcb_change_window_attributes_checked(c, FRoot, XCB_CW_EVENT_MASK, &mask))) {
            std::free(e);
            return;
        }
        const xcb_window_t check = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, check, FRoot, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                          nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, check, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1, &check);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, FRoot, atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1, &check);
        const xcb_atom_t supported[] = {atom(c, "_NET_FRAME_EXTENTS")};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, FRoot, atom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 32, 1, supported);
        FExtents = atom(c, "_NET_FRAME_EXTENTS");
        sync(c);
        FOk = true;
        FLoop = std::thread([this] { Run(); });
    }
    ~FrameManager()
    {
        FStop = true;
        if (FLoop.joinable())
            FLoop.join();
        xcb_disconnect(FConnection);
    }
    bool ok() const { return FOk; }

    // The two steps of a maximise: the client's new size (the client gets its report), and,
    // once it has had time to take that in, the frame's move with no report to the client.
    void SizeClient(int w, int h)
    {
        const std::uint32_t size[] = {std::uint32_t(w), std::uint32_t(h)};
        xcb_configure_window(FConnection, FFrame, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_configure_window(FConnection, FClient, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        sync(FConnection);
    }
    void MoveFrameSilently(int x, int y)
    {
        const std::uint32_t place[] = {std::uint32_t(x), std::uint32_t(y)};
        xcb_configure_window(FConnection, FFrame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        sync(FConnection);
    }

private:
    void Run()
    {
        while (!FStop) {
            xcb_generic_event_t* ev = xcb_poll_for_event(FConnection);
            if (!ev) {
                QThread::msleep(5);
                continue;
            }
            switch (ev->response_type & 0x7f) {
            case XCB_MAP_REQUEST: Manage(reinterpret_cast<xcb_map_request_event_t*>(ev)->window); break;
            case XCB_CONFIGURE_REQUEST: Grant(*reinterpret_cast<xcb_configure_request_event_t*>(ev)); break;
            default: break;
            }
            std::free(ev);
            xcb_flush(FConnection);
        }
    }
    void Manage(xcb_window_t client)
    {
        xcb_connection_t* c = FConnection;
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, client), nullptr);
        if (!g)
            return;
        FFrame = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, FFrame, FRoot, g->x, g->y, g->width, g->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        std::free(g);
        FClient = client;
        xcb_reparent_window(c, client, FFrame, 0, 0);
        const std::uint32_t none[] = {0, 0, 0, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, client, FExtents, XCB_ATOM_CARDINAL, 32, 4, none);
        xcb_map_window(c, client);
        xcb_map_window(c, FFrame);
    }
    void Grant(const xcb_configure_request_event_t& asked)
    {
        xcb_connection_t* c = FConnection;
        if (asked.window != FClient || FFrame == XCB_WINDOW_NONE) {
            const xcb_configure_request_event_t& r = asked;
            const std::uint16_t keep = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
            std::uint32_t values[4];
            int n = 0;
            if (r.value_mask & XCB_CONFIG_WINDOW_X)
                values[n++] = std::uint32_t(r.x);
            if (r.value_mask & XCB_CONFIG_WINDOW_Y)
                values[n++] = std::uint32_t(r.y);
            if (r.value_mask & XCB_CONFIG_WINDOW_WIDTH)
                values[n++] = r.width;
            if (r.value_mask & XCB_CONFIG_WINDOW_HEIGHT)
                values[n++] = r.height;
            xcb_configure_window(c, r.window, r.value_mask & keep, values);
            return;
        }
        // A managed client: the frame takes the place, both take the size, and the client
        // hears of the result as ICCCM has it. What the request leaves out stays.
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, FFrame), nullptr);
        if (!g)
            return;
        xcb_configure_request_event_t r = asked;
        if (!(r.value_mask & XCB_CONFIG_WINDOW_X))
            r.x = g->x;
        if (!(r.value_mask & XCB_CONFIG_WINDOW_Y))
            r.y = g->y;
        if (!(r.value_mask & XCB_CONFIG_WINDOW_WIDTH))
            r.width = g->width;
        if (!(r.value_mask & XCB_CONFIG_WINDOW_HEIGHT))
            r.height = g->height;
        std::free(g);
        const std::uint32_t frame[] = {std::uint32_t(r.x), std::uint32_t(r.y), r.width, r.height};
        xcb_configure_window(c, FFrame, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             frame);
        const std::uint32_t size[] = {r.width, r.height};
        xcb_configure_window(c, FClient, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        xcb_configure_notify_event_t n;
        std::memset(&n, 0, sizeof n);
        n.response_type = XCB_CONFIGURE_NOTIFY;
        n.event = n.window = FClient;
        n.x = r.x;
        n.y = r.y;
        n.width = r.width;
        n.height = r.height;
        xcb_send_event(c, 0, FClient, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&n));
    }

    xcb_connection_t* FConnection;
    xcb_window_t FRoot = XCB_WINDOW_NONE;
    std::atomic<xcb_window_t> FClient{XCB_WINDOW_NONE};
    std::atomic<xcb_window_t> FFrame{XCB_WINDOW_NONE};
    xcb_atom_t FExtents = XCB_ATOM_NONE;
    bool FOk = false;
    std::atomic<bool> FStop{false};
    std::thread FLoop;
};

std::string str(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

TEST(FrameReportsE2E, AMoveOfTheFrameAfterTheClientsSizeReportIsSavedWhereTheWindowWent)
{
    XServer x(QString{});
    ASSERT_TRUE(x.ok());
    FrameManager wm(x.display());
    ASSERT_TRUE(wm.ok());
    TempFolder dir;
    ASSERT_TRUE(fixtures::WriteFile(dir.path() + QStringLiteral("/t590.ini"), "[Form]\nX=100\nY=80\nW=800\nH=600\n"));
    Viewer v(x, dir.path());
    const QString w = v.waitForWindow();
    ASSERT_FALSE(w.isEmpty());
    ASSERT_TRUE(WaitUntil([&] { return v.outerGeometry() == QRect(100, 80, 800, 600); })) << str(v.outerGeometry());

    wm.SizeClient(1280, 1024);
    // Long enough for the client to have read its size report before the frame moves: the
    // order this test is about.
    QThread::msleep(500);
    wm.MoveFrameSilently(0, 0);
    ASSERT_EQ(str(v.outerGeometry()), str(QRect(0, 0, 1280, 1024)));

    ASSERT_TRUE(v.requestClose());
    ASSERT_EQ(v.waitForExit(), 0);
    QSettings s(v.settingsPath(), QSettings::IniFormat);
    const QRect saved(s.value(QStringLiteral("Form/X")).toInt(), s.value(QStringLiteral("Form/Y")).toInt(),
                      s.value(QStringLiteral("Form/W")).toInt(), s.value(QStringLiteral("Form/H")).toInt());
    EXPECT_EQ(str(saved), str(QRect(0, 0, 1280, 1024)));
}

} // namespace
