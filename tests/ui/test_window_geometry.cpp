// The window's bounds as the window system reports them, driven by report sequences recorded
// from real window managers under Xvfb (a window set to 100, 80, 800 by 600 outside, then
// maximised, restored, minimised and restored), and by the limits of what a window system holds.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <ostream>
#include <vector>

#include "WindowGeometry.h"

namespace geometry {
void PrintTo(const Rect& r, std::ostream* os) { *os << r.left << "," << r.top << " " << r.width << "x" << r.height; }
void PrintTo(const Request& r, std::ostream* os) { *os << r.left << "," << r.top << " " << r.width << "x" << r.height; }
} // namespace geometry

namespace {

using namespace geometry;

// One input, and what must hold after it.
struct Step {
    enum Kind { Set, Configure, Frame, State } kind;
    Rect rect{};       // Set: outer; Configure: client
    Extents frame{};   // Frame
    WindowState state{}; // State
    Rect bounds;       // the bounds after the step
    std::optional<Request> request = std::nullopt; // what is asked of the window system
    bool sized = false;                          // whether the window's size changed
};

Step set(Rect outer, Rect bounds, std::optional<Request> req, bool sized)
{
    return Step{Step::Set, outer, {}, {}, bounds, req, sized};
}
Step configure(Rect client, Rect bounds, bool sized = false)
{
    return Step{Step::Configure, client, {}, {}, bounds, std::nullopt, sized};
}
Step frame(Extents e, Rect bounds, std::optional<Request> req = std::nullopt, bool sized = false)
{
    return Step{Step::Frame, {}, e, {}, bounds, req, sized};
}
Step state(WindowState s, Rect bounds) { return Step{Step::State, {}, {}, s, bounds}; }

struct Sequence {
    const char* name;
    Limits limits;
    std::vector<Step> steps;
};
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

constexpr Limits kX11{136, 39, 32767, 32767};
constexpr Rect kSaved{100, 80, 800, 600};
constexpr Rect kScreen{0, 0, 1280, 1024};
constexpr WindowState kNormal = WindowState::Normal, kMax = WindowState::Maximised, kMin = WindowState::Minimised;

std::vector<Sequence> sequences()
{
    return {
        // Openbox answers the frame request before the map, and drops the side and bottom
        // borders of a maximised window: that change of frame is a fact, not a cue to resize.
        {"openbox",
         kX11,
         {set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          frame({1, 1, 20, 5}, kSaved, Request{101, 100, 798, 575}),
          frame({1, 1, 20, 5}, kSaved),
          state(kMax, kSaved),
          configure({101, 100, 1280, 1005}, {100, 80, 1282, 1030}, true),
          frame({0, 0, 19, 0}, {101, 81, 1280, 1024}, std::nullopt, true),
          configure({0, 19, 1280, 1005}, kScreen),
          frame({0, 0, 19, 0}, kScreen),
          state(kNormal, kScreen),
          frame({1, 1, 20, 5}, {-1, -1, 1282, 1030}, std::nullopt, true),
          configure({101, 100, 1280, 1005}, {100, 80, 1282, 1030}),
          configure({101, 100, 798, 575}, kSaved, true),
          state(kMin, kSaved),
          state(kNormal, kSaved)}},
        // Metacity keeps its title bar, 37 high, in every state.
        {"metacity",
         kX11,
         {set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          frame({0, 0, 37, 0}, kSaved, Request{100, 117, 800, 563}),
          state(kMax, kSaved),
          configure({100, 117, 1280, 987}, {100, 80, 1280, 1024}, true),
          configure({0, 37, 1280, 987}, kScreen),
          state(kNormal, kScreen),
          configure({0, 37, 800, 563}, {0, 0, 800, 600}, true),
          configure({100, 117, 800, 563}, kSaved),
          state(kMin, kSaved),
          state(kNormal, kSaved)}},
        // kwin_x11 under Xvfb: no frame, and no answer to a frame request; the frame is known
        // from its first publication, after which the request is made once more.
        {"kwin",
         kX11,
         {set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          frame({0, 0, 0, 0}, kSaved, Request{100, 80, 800, 600}),
          state(kMax, kSaved),
          configure({100, 80, 1280, 1024}, {100, 80, 1280, 1024}, true),
          configure({0, 0, 1280, 1024}, kScreen),
          state(kNormal, kScreen),
          configure({0, 0, 800, 600}, {0, 0, 800, 600}, true),
          configure({100, 80, 800, 600}, kSaved)}},
        // A manager whose frame becomes known only after the map: the client's reports before
        // then cannot give the outer rectangle, and the one request that follows fits the
        // outer rectangle to the bounds code set.
        {"frameLearntAfterTheMap",
         kX11,
         {set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          configure({100, 80, 800, 600}, kSaved),
          frame({4, 4, 30, 4}, kSaved, Request{104, 110, 792, 566}),
          configure({104, 110, 792, 566}, kSaved)}},
        // ... unless the user maximised the window meanwhile: then it keeps what it got.
        {"frameLearntWhileMaximised",
         kX11,
         {set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          state(kMax, kSaved),
          configure({0, 30, 1280, 994}, kSaved),
          frame({0, 0, 30, 0}, kScreen, std::nullopt, true)}},
        // No window manager: no frame, no reports; the bounds are what was asked.
        {"bareServer",
         kX11,
         {frame({0, 0, 0, 0}, {0, 0, 0, 0}),
          set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          set(kSaved, kSaved, std::nullopt, false),
          set({-25, -8, 800, 600}, {-25, -8, 800, 600}, Request{-25, -8, 800, 600}, false)}},
        // A minimised window is not moved or sized by code; its bounds still take the values.
        {"minimisedTakesNoRequest",
         kX11,
         {frame({0, 0, 0, 0}, {0, 0, 0, 0}),
          set(kSaved, kSaved, Request{100, 80, 800, 600}, true),
          state(kMin, kSaved),
          set({100, 80, 640, 600}, {100, 80, 640, 600}, std::nullopt, true)}},
        // What a window system cannot hold never reaches it: a sizeable window keeps its
        // smallest client area, and coordinates stay within what X11 carries, however far
        // out the settings put them.
        {"limits",
         kX11,
         {frame({1, 1, 20, 5}, {0, 0, 0, 0}),
          set({5, 6, 0, -7}, {5, 6, 138, 64}, Request{6, 26, 136, 39}, true),
          set({INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {32767, 32767, 32767, 32767}, Request{32767, 32767, 32765, 32742}, true),
          set({INT_MIN, INT_MIN, INT_MIN, INT_MIN}, {-32767, -32767, 138, 64}, Request{-32766, -32747, 136, 39}, true),
          configure({INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {32767, 32767, 32767, 32767}, true)}},
    };
}

class Reports : public ::testing::TestWithParam<Sequence> {};

TEST_P(Reports, BoundsFollowTheWindowSystemAndCodeAsksOnlyWhenItSetsThem)
{
    const Sequence& seq = GetParam();
    WindowGeometry g(seq.limits);
    for (size_t i = 0; i < seq.steps.size(); ++i) {
        const Step& s = seq.steps[i];
        Outcome out;
        switch (s.kind) {
        case Step::Set: out = g.SetBounds(s.rect); break;
        case Step::Configure: out = g.Configured(s.rect); break;
        case Step::Frame: out = g.FrameExtents(s.frame); break;
        case Step::State: out = g.StateChanged(s.state); break;
        }
        SCOPED_TRACE("step " + std::to_string(i));
        EXPECT_EQ(g.Bounds(), s.bounds);
        EXPECT_EQ(out.request, s.request);
        EXPECT_EQ(out.sizeChanged, s.sized);
        const Rect b = g.Bounds();
        EXPECT_TRUE(b.left >= INT_MIN && b.left <= INT_MAX && b.width <= INT_MAX && b.height <= INT_MAX);
    }
}

INSTANTIATE_TEST_SUITE_P(Recorded, Reports, ::testing::ValuesIn(sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientArea, IsTheBoundsLessTheFrameTheWindowSystemReports)
{
    WindowGeometry g(kX11);
    g.SetBounds(kSaved);
    EXPECT_EQ(g.ClientWidth(), 800) << "no frame known yet";
    g.FrameExtents({1, 1, 20, 5});
    EXPECT_EQ(g.ClientWidth(), 798);
    EXPECT_EQ(g.ClientHeight(), 575);
    g.Configured({0, 19, 1280, 1005});
    g.FrameExtents({0, 0, 19, 0}); // maximised: the borders are gone, the client is larger
    EXPECT_EQ(g.ClientWidth(), 1280);
    EXPECT_EQ(g.ClientHeight(), 1005);
}

} // namespace
