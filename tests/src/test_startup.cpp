// Start-up, the window's set-up, the resize rule as the handlers see it, and the close.
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QTest>

#include "FormFixture.h"
#include "Graphics.h"

namespace {

// Starts with no settings written by this test and checks the defaults: a history of exactly two
// entries, nothing selected or listed, and an empty image control sized to the scroll box's client
// area at scale 1. It also checks a visible 320 x 240 window at the origin with a 150-wide panel,
// and that no message was shown.
TEST_F(FormTest, FirstStartShowsTheFixedHistoryAndAnEmptyViewFillingTheViewArea)
{
    start();
    // The application path comes first and the config folder under the temp path second, in that
    // order.
    EXPECT_EQ(history(), QStringList({appPath(), tempPath() + QStringLiteral("/config")}));
    EXPECT_EQ(Form1->ComboBox1->ItemIndex(), -1);
    EXPECT_EQ(static_cast<QComboBox*>(Form1->ComboBox1->View())->currentText(), QString());
    EXPECT_TRUE(fileList().isEmpty());
    EXPECT_EQ(Form1->Label1->Text(), QString());
    EXPECT_EQ(static_cast<QLabel*>(Form1->Label1->View())->text(), QString());
    EXPECT_FALSE(Form1->CheckBox1->IsChecked());
    EXPECT_TRUE(Form1->ScrollBox1->ShowScrollBars());
    EXPECT_FALSE(Form1->ScrollBox1->HScrollBar()->Visible());
    EXPECT_FALSE(Form1->ScrollBox1->VScrollBar()->Visible());
    EXPECT_TRUE(Form1->ImageControl1->Bitmap()->IsEmpty());
    // Compared to the client size rather than the outer size, so the scroll bars, both hidden
    // here, take no room.
    EXPECT_EQ(Form1->ImageControl1->Width(), Form1->ScrollBox1->ClientWidth());
    EXPECT_EQ(Form1->ImageControl1->Height(), Form1->ScrollBox1->ClientHeight());
    EXPECT_EQ(Form1->ImageControl1->Scale()->X(), 1.0f);
    EXPECT_EQ(Form1->ImageControl1->Scale()->Y(), 1.0f);
    EXPECT_EQ(QRect(Form1->Left(), Form1->Top(), Form1->Width(), Form1->Height()), QRect(0, 0, 320, 240));
    EXPECT_EQ(Form1->Panel1->Width(), 150.0f);
    EXPECT_EQ(Form1->Caption(), QStringLiteral("Lumora"));
    EXPECT_TRUE(Form1->Visible());
    EXPECT_FALSE(QFile::exists(settingsPath())) << "reading must not create the settings file";
    EXPECT_EQ(Form1->OpenDialog1->InitialDir(), appPath());
    EXPECT_EQ(Form1->OpenDialog1->Filter(), TBitmapCodecManager::GetFilterString());
    EXPECT_EQ(Form1->OpenDialog1->FileName(), QString(QChar(0x3000)));
    EXPECT_TRUE(FMessages.isEmpty());
}

TEST_F(FormTest, ControlsStandWhereTheirAlignmentsPutThem)
{
    // Settings give a 400 x 300 client and a 120-wide panel, so the expected rectangles below use
    // round numbers.
    writeSettings("[Form]\nW=400\nH=300\n[Pan1]\nW=120\n");
    start();
    // Every expected rectangle is built from these two values; at 400 x 300 the scroll box, for
    // one, is 275 wide (400 - 125) and 276 high (300 - 24).
    const float w = Form1->ClientControl()->Width(), h = Form1->ClientControl()->Height();
    EXPECT_EQ(w, 400.0f);
    EXPECT_EQ(h, 300.0f);
    // Each case pairs a control with its rectangle inside its parent: a 24-high status bar at the
    // bottom, a 5-wide splitter right of the panel, and a 25-high strip in the panel holding the
    // button and the combo box.
    struct Expect {
        TControl* c;
        QRectF r;
    } cases[] = {
        {Form1->StatusBar1, {0, h - 24, w, 24}},
        {Form1->Panel1, {0, 0, 120, h - 24}},
        {Form1->Splitter1, {120, 0, 5, h - 24}},
        {Form1->ScrollBox1, {125, 0, w - 125, h - 24}},
        {Form1->Panel2, {0, 0, 120, 25}},
        {Form1->Button1, {0, 0, 25, 25}},
        {Form1->ComboBox1, {25, 0, 95, 25}},
        {Form1->ListBox1, {0, 25, 120, h - 24 - 25}},
        {Form1->CheckBox1, {0, 0, 49, 24}},
        {Form1->Label1, {49, 0, w - 49, 24}},
        {Form1->ImageControl1, {0, 0, w - 125, h - 24}},
    };
    // Each failure carries the control's name, so the wrong one is plain.
    for (const Expect& e : cases)
        EXPECT_EQ(QRectF(e.c->Left(), e.c->Top(), e.c->Width(), e.c->Height()), e.r) << e.c->Name().toStdString();
}

struct ResizeCase {
    const char* name;
    QByteArray settings;
    std::vector<std::string> runs; // sender, and "+" when inside FormCreate
};

// Joins the form fixture to a ResizeCase parameter, so every case runs the same body.
class StartResizes : public FormTest, public ::testing::WithParamInterface<ResizeCase> {};

// Keeps only FormResize runs, each as its sender's name with a plus when it ran inside FormCreate;
// the list must match the case exactly, order included.
TEST_P(StartResizes, FormResizeRunsInsideSetUpForEachSizeChangeAndOnceAfter)
{
    writeSettings(GetParam().settings);
    start();
    std::vector<std::string> seen;
    for (const HandlerRun& r : FRuns)
        if (r.handler == u"FormResize") {
            seen.push_back(r.sender.toStdString() + (r.inCreate ? "+" : ""));
            // Every recorded FormResize, including the last one outside FormCreate, must find the
            // window still hidden.
            EXPECT_FALSE(r.visible) << "the window shows only after set-up and the first resize";
        }
    EXPECT_EQ(seen, GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartResizes,
    // The default panel width (150) differs from the design width (120), so it runs once for the
    // panel unless the file keeps the design width.
    ::testing::Values(ResizeCase{"defaults", "", {"Panel1+", "Form1"}},
                      ResizeCase{"moveOnly", "[Form]\nX=50\nY=60\n", {"Panel1+", "Form1"}},
                      ResizeCase{"width", "[Form]\nW=400\n", {"Form1+", "Panel1+", "Form1"}},
                      ResizeCase{"height", "[Form]\nH=300\n", {"Panel1+", "Form1+", "Panel1+", "Form1"}},
                      ResizeCase{"both", "[Form]\nW=400\nH=300\n", {"Form1+", "Panel1+", "Form1+", "Panel1+", "Form1"}},
                      ResizeCase{"panel", "[Pan1]\nW=200\n", {"Panel1+", "Form1"}},
                      ResizeCase{"designPanel", "[Pan1]\nW=120\n", {"Form1"}},
                      ResizeCase{"designPanelAndMove", "[Form]\nX=5\nY=5\n[Pan1]\nW=120\n", {"Form1"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FormTest, AMoveAloneRunsNothingAndASizeChangeRunsFormResizeBeforeTheSetterReturns)
{
    start();
    // Cleared so only the runs caused by the calls below are counted.
    FRuns.clear();
    Form1->SetLeft(30);
    Form1->SetTop(40);
    EXPECT_EQ(runs(QStringLiteral("FormResize")), 0);
    Form1->SetHeight(400);
    // A height change runs FormResize twice, first for Panel1 and then for Form1, and both have
    // happened by the time SetHeight returns.
    ASSERT_EQ(runs(QStringLiteral("FormResize")), 2);
    EXPECT_EQ(FRuns[0].sender, QStringLiteral("Panel1"));
    EXPECT_EQ(FRuns[1].sender, QStringLiteral("Form1"));
    EXPECT_EQ(Form1->ImageControl1->Height(), Form1->ScrollBox1->ClientHeight());
    // These are the bounds the window already has after the calls above (left 30, top 40, the
    // default width 320, height 400), so the count stays at 2.
    Form1->SetBounds(30, 40, 320, 400);
    EXPECT_EQ(runs(QStringLiteral("FormResize")), 2) << "equal bounds change nothing";
}

TEST_F(FormTest, TheSplitterHoldsThePanelBetweenTwentyAndTheClientWidthLessTwentyFive)
{
    start();
    const float client = Form1->ClientControl()->Width();
    struct {
        float drag, expected;
    } cases[] = {{80, 80}, {5, 20}, {-50, 20}, {10000, client - 25}};
    for (const auto& c : cases) {
        FRuns.clear();
        const float before = Form1->Panel1->Width();
        dragSplitterTo(c.drag);
        EXPECT_EQ(Form1->Panel1->Width(), c.expected) << c.drag;
        // FormResize runs once only when the panel's width actually changes; a drag that ends at
        // the width it already had runs nothing.
        EXPECT_EQ(runs(QStringLiteral("FormResize")), before != c.expected ? 1 : 0) << c.drag;
        EXPECT_EQ(Form1->ImageControl1->Width(), Form1->ScrollBox1->ClientWidth()) << c.drag;
    }
}

TEST_F(FormTest, ACloseRequestRunsFormCloseOnceSavesAndEndsTheLoop)
{
    start();
    ASSERT_FALSE(Application->Terminated());
    requestClose();
    EXPECT_EQ(runs(QStringLiteral("FormClose")), 1);
    EXPECT_TRUE(Application->Terminated());
    EXPECT_TRUE(Form1->Visible()) << "the window stays until the process ends";
    // Closing saved the window's section to the settings file.
    EXPECT_TRUE(readSettings().contains("[Form]"));
}

} // namespace

namespace {

// A window whose definition names a property no control has: building it fails.
class TBrokenForm1 : public TForm1 {
public:
    // Returns TForm1's class description with its definition text altered. The copy and the
    // altered text both live in function statics, so the raw Definition pointer stays valid after
    // the lambda returns and on every later call.
    const TFormClass& ClassInfo() const override
    {
        static const TFormClass info = [] {
            TFormClass c = TForm1::FormClass();
            // Works on a copy of the text; the test below counts on the searched setting being in
            // the definition, or the window would build normally.
            static const QByteArray text = QByteArray(c.Definition).replace("ShowSizeGrip = True", "NoSuchSetting = 1");
            c.Definition = text.constData();
            return c;
        }();
        return info;
    }
};

TEST_F(FormTest, AWindowThatCannotBeBuiltEmptiesItsVariableAndEndsTheStartWithExitCodeOne)
{
    // Saved and put back after the block, so the fixture's later steps see the application object
    // they had before.
    TApplication* shared = Application;
    bool sawForm1DuringBuild = false;
    const int code = RunStartUpBlock([&] {
        Application->Initialize();
        Application->CreateFormAs<TBrokenForm1>(Form1);
        // Reads Form1 right after CreateFormAs returns and before Run; the test expects null here
        // as well as after the block.
        sawForm1DuringBuild = Form1 == nullptr; // only recorded so far
        Application->Run();
    });
    Application = shared;
    EXPECT_TRUE(sawForm1DuringBuild);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(Form1, nullptr);
    // Exactly one message is expected, and it must name the unknown property.
    ASSERT_EQ(FMessages.size(), 1) << "the last-chance report";
    EXPECT_TRUE(FMessages[0].contains(QStringLiteral("NoSuchSetting")));
    EXPECT_FALSE(QFile::exists(settingsPath())) << "nothing is saved";
}

} // namespace
