// The image view's layout: full size, fit mode and the scroll-bar switch, after every road that
// changes it.
#include <QWidget>

#include "Graphics.h"
#include "ImageFixtures.h"
#include "ViewFixture.h"

namespace {

class FitTest : public ViewTest {
protected:
    // Sizes the window so that the view area (the scroll box's inside) is w by h.
    void setViewArea(float w, float h)
    {
        const float extraW = Form1->ClientWidth() - Form1->ScrollBox1->Width();
        const float extraH = Form1->ClientHeight() - Form1->ScrollBox1->Height();
        setWindowClientSize(int(w + extraW), int(h + extraH));
    }
    QSize shownSize() const { return imageView()->size(); }
};

// ---------------------------------------------------------------------------------------------
// The fit scale, in single precision, for the examples of the view area and bitmap sizes.

struct ScaleCase {
    const char* name;
    QSize area;
    QSize bitmap;
    float scale;
    QSize shown;
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class FitScale : public FitTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(FitScale, IsTheSmallerRatioInSinglePrecisionAnchoredAtTheTopLeft)
{
    const ScaleCase& c = GetParam();
    const QString path = putPng(QStringLiteral("image.png"), c.bitmap.width(), c.bitmap.height());
    start();
    setViewArea(c.area.width(), c.area.height());
    clickFit(); // after the resize, so the bars are off
    ASSERT_EQ(Form1->ScrollBox1->ClientWidth(), float(c.area.width()));
    ASSERT_EQ(Form1->ScrollBox1->ClientHeight(), float(c.area.height()));

    openWithButton(path);
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), c.scale);
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(), c.scale);
    EXPECT_EQ(Form1->ImageControl1->Width(), float(c.bitmap.width())) << "fit mode keeps the bitmap's size";
    EXPECT_EQ(Form1->ImageControl1->Height(), float(c.bitmap.height()));
    EXPECT_EQ(shownSize(), c.shown);
    EXPECT_EQ(imageView()->pos(), QPoint(0, 0));
    EXPECT_FALSE(Form1->ScrollBox1->ShowScrollBars());

    // A resize in fit mode computes the scale anew from the new view area; the view keeps its
    // size and place.
    setViewArea(c.area.width() * 2 + 10, c.area.height() * 2 + 10);
    setViewArea(c.area.width(), c.area.height());
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), c.scale);
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(), c.scale);
    EXPECT_EQ(Form1->ImageControl1->Width(), float(c.bitmap.width()));
    EXPECT_EQ(imageView()->pos(), QPoint(0, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Examples, FitScale,
    ::testing::Values(ScaleCase{"quarter", {400, 300}, {1600, 1200}, 0.25f, {400, 300}},
                      ScaleCase{"equalRatios", {1000, 700}, {1280, 896}, 0.78125f, {1000, 700}},
                      // 400 / 2000 rounded to single precision: 0.2f, not the double 0.2.
                      ScaleCase{"wide", {400, 300}, {2000, 500}, 0.2f, {400, 100}},
                      ScaleCase{"tall", {400, 300}, {300, 600}, 0.5f, {150, 300}},
                      ScaleCase{"enlarged", {400, 300}, {100, 50}, 4.0f, {400, 200}},
                      ScaleCase{"noWidth", {0, 300}, {800, 600}, 0.0f, {0, 0}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The layout table, asserted after each road that changes the layout, from each state (empty or
// loaded, "Fit" unchecked or checked).

enum class Road { OpenButton, FileList, ViewDialog, Drop, ToggleFit, ResizeWindow, DragSplitter };

class Layout : public FitTest, public ::testing::WithParamInterface<std::tuple<Road, bool, bool>> {};

TEST_P(Layout, FollowsTheTableAfterEveryRoad)
{
    const auto [road, loaded, fit] = GetParam();
    const QString first = putPng(QStringLiteral("first.png"), 900, 700, 0xFF204060);
    const QString next = putPng(QStringLiteral("next.png"), 1000, 650, 0xFF604020);
    startWithPictures();
    if (loaded) {
        openFromList(QStringLiteral("first.png"));
        Form1->ScrollBox1->HScrollBar()->SetValue(30);
        Form1->ScrollBox1->VScrollBar()->SetValue(20);
    }
    if (fit)
        clickFit();
    const ViewState before = state();
    const bool isLoad = road == Road::OpenButton || road == Road::FileList || road == Road::ViewDialog || road == Road::Drop;
    bool fitAfter = fit;
    bool barsAfter = !fit; // the switch as the last toggle (or none) left it
    switch (road) {
    case Road::OpenButton:
        openWithButton(next);
        break;
    case Road::FileList:
        openFromList(QStringLiteral("next.png"));
        break;
    case Road::ViewDialog:
        answer(next);
        clickImageView();
        break;
    case Road::Drop:
        ASSERT_TRUE(dropOnImageView({next}));
        break;
    case Road::ToggleFit:
        clickFit();
        fitAfter = !fit;
        barsAfter = fit;
        break;
    case Road::ResizeWindow:
        setWindowClientSize(Form1->ClientWidth() + 90, Form1->ClientHeight() + 60);
        break;
    case Road::DragSplitter:
        dragSplitterTo(Form1->Panel1->Width() - 40);
        break;
    }
    const bool resized = road == Road::ResizeWindow || road == Road::DragSplitter;
    if (resized && !loaded)
        barsAfter = true; // a resize of the empty view switches them on, "Fit" or not
    ASSERT_EQ(Form1->CheckBox1->IsChecked(), fitAfter);

    TImageControl* ic = Form1->ImageControl1;
    TScrollBox* box = Form1->ScrollBox1;
    const ViewState after = state();
    EXPECT_EQ(after.showScrollBars, barsAfter);
    if (!loaded && !isLoad) {
        // Empty: the view area as it was at the last resize, scale 1.
        EXPECT_TRUE(ic->Bitmap()->IsEmpty());
        EXPECT_EQ(after.width, resized ? box->ClientWidth() : before.width);
        EXPECT_EQ(after.height, resized ? box->ClientHeight() : before.height);
        EXPECT_EQ(after.scaleX, 1.0f);
        EXPECT_EQ(after.scaleY, 1.0f);
        return;
    }
    const QSize bitmap = isLoad ? QSize(1000, 650) : QSize(900, 700);
    ASSERT_EQ(after.bitmap, bitmap);
    EXPECT_EQ(after.width, float(bitmap.width()));
    EXPECT_EQ(after.height, float(bitmap.height()));
    const float scale = fitAfter ? ExpectedFitScale(box->Width(), box->Height(), bitmap.width(), bitmap.height()) : 1.0f;
    EXPECT_EQ(after.scaleX, scale);
    EXPECT_EQ(after.scaleY, scale);
    if (resized && !fitAfter) {
        // Nothing that the handlers set changes, the scroll positions included.
        EXPECT_EQ(after.scrollX, before.scrollX);
        EXPECT_EQ(after.scrollY, before.scrollY);
        EXPECT_NE(after.scrollX, 0.0f);
    } else if (!resized) {
        EXPECT_EQ(after.scrollX, 0.0f);
        EXPECT_EQ(after.scrollY, 0.0f);
    }
    EXPECT_EQ(imageView()->pos(), resized && !fitAfter ? QPoint(-30, -20) : QPoint(0, 0));
    EXPECT_EQ(imageView()->size(), QSize(qRound(bitmap.width() * scale), qRound(bitmap.height() * scale)));
}

std::string LayoutName(const ::testing::TestParamInfo<std::tuple<Road, bool, bool>>& info)
{
    static const char* const names[] = {"openButton", "fileList",     "viewDialog",  "drop",
                                        "toggleFit",  "resizeWindow", "dragSplitter"};
    return std::string(names[int(std::get<0>(info.param))]) + (std::get<1>(info.param) ? "_loaded" : "_empty") +
           (std::get<2>(info.param) ? "_fit" : "_full");
}

INSTANTIATE_TEST_SUITE_P(Roads, Layout,
                         ::testing::Combine(::testing::Values(Road::OpenButton, Road::FileList, Road::ViewDialog,
                                                              Road::Drop, Road::ToggleFit, Road::ResizeWindow,
                                                              Road::DragSplitter),
                                            ::testing::Bool(), ::testing::Bool()),
                         LayoutName);

// ---------------------------------------------------------------------------------------------
// The scroll-bar switch's history: a resize of the empty view switches the bars on in fit mode,
// and they stay on through a load until "Fit" is toggled again.

TEST_F(FitTest, BarsSwitchedOnByAResizeOfTheEmptyViewStayOnInFitModeUntilTheNextToggle)
{
    const QString big = putPng(QStringLiteral("big.png"), 1200, 900);
    start();
    clickFit();
    EXPECT_FALSE(Form1->ScrollBox1->ShowScrollBars());
    setViewArea(400, 300);
    EXPECT_TRUE(Form1->ScrollBox1->ShowScrollBars()) << "the resize found the view empty";
    EXPECT_EQ(Form1->ImageControl1->Width(), 400.0f);

    openWithButton(big);
    EXPECT_TRUE(Form1->ScrollBox1->ShowScrollBars()) << "a load leaves the switch alone";
    // The fit scale reads the view area with the image still at full size, both bars showing.
    const float t = TScrollBox::BarThickness;
    const float oddScale = ExpectedFitScale(400 - t, 300 - t, 1200, 900);
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), oddScale);
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(), oddScale);

    clickFit();
    EXPECT_TRUE(Form1->ScrollBox1->ShowScrollBars());
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), 1.0f);
    clickFit();
    EXPECT_FALSE(Form1->ScrollBox1->ShowScrollBars());
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), ExpectedFitScale(400, 300, 1200, 900));
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(), ExpectedFitScale(400, 300, 1200, 900));
}

TEST_F(FitTest, AViewAreaOfNoWidthHidesTheImageUntilItGrowsAgain)
{
    const QString path = putPng(QStringLiteral("image.png"), 800, 600);
    start();
    openWithButton(path);
    clickFit();
    setViewArea(0, 300);
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), 0.0f);
    EXPECT_EQ(imageView()->size(), QSize(0, 0));
    setViewArea(400, 300);
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), 0.5f);
    EXPECT_EQ(imageView()->size(), QSize(400, 300));
}

TEST_F(FitTest, AWindowHeightChangeRunsFormResizeForThePanelThenTheWindowAndRefitsOnce)
{
    const QString path = putPng(QStringLiteral("image.png"), 800, 600);
    start();
    openWithButton(path);
    clickFit();
    FRuns.clear();
    setViewArea(Form1->ScrollBox1->Width(), 500);
    QStringList resizes;
    for (const HandlerRun& r : FRuns)
        if (r.handler == u"FormResize")
            resizes.append(r.sender);
    EXPECT_EQ(resizes, QStringList({QStringLiteral("Panel1"), QStringLiteral("Form1")}));
    EXPECT_EQ(runs(QStringLiteral("ImageControl1Change")), 0) << "a new scale raises no OnChange";
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(),
              ExpectedFitScale(Form1->ScrollBox1->Width(), Form1->ScrollBox1->Height(), 800, 600));
}

} // namespace
