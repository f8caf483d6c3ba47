// The window: built from its definition, its bounds kept by the window system's reports, shown
// and closed.
#include "Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QWidget>

void ReadFormDefinition(TCommonCustomForm& form, const TFormClass& info);

namespace {

int loadingDepth = 0;
bool readingDefinition = false;

// The smallest client area of a sizeable window.
constexpr int kMinClientWidth = 136;
constexpr int kMinClientHeight = 39;

// The root of a window's control tree: its size is the window's client area and its view the
// window itself.
class TFormClient : public TControl {
public:
    explicit TFormClient(std::unique_ptr<QWidget> window) { SetView(std::move(window)); }
    void SetClientSize(QSize s, std::vector<TControl*>& changed)
    {
        if (SetBoundsRaw(QRectF(0, 0, s.width(), s.height())))
            changed.push_back(this);
    }
};

} // namespace

// The window's own widget: hands the window system's reports and close requests to the form.
class FormWidget : public QWidget {
public:
    explicit FormWidget(TCommonCustomForm* form) : FForm(form) {}

protected:
    void closeEvent(QCloseEvent* e) override
    {
        // The window never closes by itself: the close sequence decides, and the window stays
        // on screen until the process ends. Ending the desktop session saves nothing.
        e->ignore();
        if (qApp->isSavingSession())
            return;
        Guard([&] { FForm->Close(); });
    }
    // Only what the window system reports: the toolkit also replays its own held geometry when a
    // window is first shown, which says nothing about where the window really is.
    void moveEvent(QMoveEvent* e) override
    {
        if (e->spontaneous())
            Guard([&] { FForm->WindowSystemConfigured(); });
    }
    void resizeEvent(QResizeEvent* e) override
    {
        if (e->spontaneous())
            Guard([&] { FForm->WindowSystemConfigured(); });
    }
    void changeEvent(QEvent* e) override
    {
        QWidget::changeEvent(e);
        if (e->type() == QEvent::WindowStateChange)
            Guard([&] { FForm->WindowSystemStateChanged(); });
    }

private:
    TCommonCustomForm* FForm;
};

namespace {

geometry::Limits windowSystemLimits(const x11frame::FrameSource& frame)
{
    geometry::Limits limits;
    limits.minClientWidth = kMinClientWidth;
    limits.minClientHeight = kMinClientHeight;
    if (frame.SixteenBitCoordinates())
        limits.maxCoordinate = limits.maxSize = 32767;
    return limits;
}

geometry::WindowState stateOf(const QWidget* w)
{
    const Qt::WindowStates s = w->windowState();
    if (s & Qt::WindowMinimized)
        return geometry::WindowState::Minimised;
    if (s & Qt::WindowFullScreen)
        return geometry::WindowState::FullScreen;
    if (s & Qt::WindowMaximized)
        return geometry::WindowState::Maximised;
    return geometry::WindowState::Normal;
}

} // namespace

// ---- TCommonCustomForm: building ----

bool TCommonCustomForm::Loading() { return loadingDepth > 0; }
bool TCommonCustomForm::ReadingDefinition() { return readingDefinition; }

TCommonCustomForm::TCommonCustomForm() = default;

TCommonCustomForm::~TCommonCustomForm()
{
    FFrame.reset();
    // Children were created after their parents: free them first.
    while (!FComponents.empty())
        FComponents.pop_back();
    FClient.reset(); // and the window widget with it
    FWidget = nullptr;
}

void TCommonCustomForm::Create()
{
    auto window = std::make_unique<FormWidget>(this);
    FWidget = window.get();
    // A sizeable window has a smallest size: the toolkit never maps an empty window, and one
    // read from a hand-edited size of 0 must still be seen and closed.
    FWidget->setMinimumSize(kMinClientWidth, kMinClientHeight);
    FClient = std::make_unique<TFormClient>(std::move(window));
    FFrame = std::make_unique<x11frame::FrameSource>(
        FWidget, [this](geometry::Extents frame) { Guard([&] { Apply(FGeometry.FrameExtents(frame)); }); },
        [this] { Guard([&] { WindowSystemConfigured(); }); });
    FGeometry = geometry::WindowGeometry(windowSystemLimits(*FFrame));
    if (const auto frame = FFrame->FromTheStart())
        Apply(FGeometry.FrameExtents(*frame));
    ++loadingDepth;
    readingDefinition = true; // one layout after reading, not one per setting
    try {
        ReadFormDefinition(*this, ClassInfo());
    } catch (...) {
        --loadingDepth;
        readingDefinition = false;
        throw;
    }
    readingDefinition = false;
    --loadingDepth;
}

void TCommonCustomForm::AfterConstruction()
{
    ++loadingDepth;
    LayoutClient();
    --loadingDepth;
    if (OnCreate)
        OnCreate(this);
    if (OnResize)
        OnResize(this);
}

QWidget* TCommonCustomForm::Widget() const { return FWidget; }

void TCommonCustomForm::SetCaption(const QString& caption)
{
    FCaption = caption;
    if (FWidget)
        FWidget->setWindowTitle(caption);
}

// ---- TCommonCustomForm: bounds ----

void TCommonCustomForm::SetBounds(int left, int top, int width, int height)
{
    Apply(FGeometry.SetBounds(geometry::Rect{left, top, width, height}));
}

float TCommonCustomForm::ClientWidth() const { return FClient ? FClient->Width() : 0; }
float TCommonCustomForm::ClientHeight() const { return FClient ? FClient->Height() : 0; }

QMargins TCommonCustomForm::FrameMargins() const
{
    const geometry::Extents e = FGeometry.Frame().value_or(geometry::Extents{});
    return QMargins(e.left, e.top, e.right, e.bottom);
}

// Carries out what the geometry decided: the request to the window system first, then the
// layout when the client area's size changed (a new frame alone changes it too), and OnResize
// when the window's size changed.
void TCommonCustomForm::Apply(const geometry::Outcome& outcome)
{
    if (outcome.request)
        RequestFromWindowSystem(*outcome.request);
    if (FClient && (FClient->Width() != float(FGeometry.ClientWidth()) ||
                    FClient->Height() != float(FGeometry.ClientHeight())))
        LayoutClient();
    if (outcome.sizeChanged)
        DoResize();
}

void TCommonCustomForm::RequestFromWindowSystem(const geometry::Request& r)
{
    if (!FWidget)
        return;
    // The client area's place: the window exists from the start (its frame is asked for
    // then), so the toolkit positions the client, and the window manager keeps it there.
    FWidget->setGeometry(r.left, r.top, r.width, r.height);
}

void TCommonCustomForm::LayoutClient()
{
    if (!FClient)
        return;
    std::vector<TControl*> changed;
    const QSize client(int(FGeometry.ClientWidth()), int(FGeometry.ClientHeight()));
    static_cast<TFormClient*>(FClient.get())->SetClientSize(client, changed);
    FClient->RealignTree(changed);
}

void TCommonCustomForm::DoResize()
{
    if (!Loading() && OnResize)
        OnResize(this);
}

// ---- TCommonCustomForm: the window system's reports ----

void TCommonCustomForm::WindowSystemConfigured()
{
    if (!FWidget || !FWidget->isVisible())
        return;
    if (const auto frame = FFrame->WithReport())
        Apply(FGeometry.FrameExtents(*frame));
    // The server's own rectangle where there is one: the toolkit's can lag behind a frame's move.
    const QRect toolkit = FWidget->geometry();
    Apply(FGeometry.Configured(
        FFrame->ClientNow().value_or(geometry::Rect{toolkit.x(), toolkit.y(), toolkit.width(), toolkit.height()})));
}

void TCommonCustomForm::WindowSystemStateChanged()
{
    Apply(FGeometry.StateChanged(stateOf(FWidget)));
}

// ---- TCommonCustomForm: showing and closing ----

void TCommonCustomForm::Close()
{
    TCloseAction action = TCloseAction::caHide; // nothing to ask: no close query is bound
    if (OnClose)
        OnClose(this, action);
    if (action == TCloseAction::caNone)
        return;
    if (Application && Application->MainForm() == this) {
        if (action != TCloseAction::caMinimize)
            Application->Terminate();
    } else if (action == TCloseAction::caMinimize && FWidget) {
        FWidget->showMinimized();
    }
}

bool TCommonCustomForm::Visible() const { return FWidget && FWidget->isVisible(); }

void TCommonCustomForm::Show()
{
    // Knowing the frame before the first map lets the window appear at its final outer size.
    if (const auto frame = FFrame->AwaitAnswer())
        Apply(FGeometry.FrameExtents(*frame));
    FWidget->show();
    FWidget->raise();
    FWidget->activateWindow();
}
