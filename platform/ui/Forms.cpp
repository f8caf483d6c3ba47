#include "Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QImage>
#include <QMessageBox>
#include <QMoveEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QThread>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <thread>
#if LUMORA_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "Graphics.h"
#include "NumberText.h"

TApplication* Application = nullptr;

void ReadFormDefinition(TCommonCustomForm& form, const TFormClass& info);

namespace {

int loadingDepth = 0;
bool readingDefinition = false;

// The smallest client area of a sizeable window.
constexpr int kMinClientWidth = 136;
constexpr int kMinClientHeight = 39;

TApplication::MessageBoxHook& messageBoxHook()
{
    static TApplication::MessageBoxHook hook;
    return hook;
}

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

geometry::Limits windowSystemLimits(x11frame::FrameSupport support)
{
    geometry::Limits limits;
    limits.minClientWidth = kMinClientWidth;
    limits.minClientHeight = kMinClientHeight;
    if (support != x11frame::FrameSupport::NotX11)
        limits.maxCoordinate = limits.maxSize = 32767; // X11 carries 16-bit coordinates and sizes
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
    FFrameWatch.reset();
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
    AskForFrame();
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

// ---- TCommonCustomForm: the frame and the window system's reports ----

void TCommonCustomForm::AskForFrame()
{
    // Knowing the frame before the first map lets the window appear at its final outer size.
    FFrameSupport = x11frame::Support();
    FGeometry = geometry::WindowGeometry(windowSystemLimits(FFrameSupport));
    switch (FFrameSupport) {
    case x11frame::FrameSupport::NoWindowManager:
        Apply(FGeometry.FrameExtents(geometry::Extents{}));
        break;
    case x11frame::FrameSupport::RequestAndExtents:
        x11frame::RequestFrameExtents(FWidget->winId());
        [[fallthrough]];
    case x11frame::FrameSupport::Extents:
        FFrameWatch = std::make_unique<x11frame::FrameExtentsWatch>(FWidget->winId(), [this] {
            Guard([&] { WindowSystemFrameChanged(); });
        });
        break;
    default:
        break;
    }
}

void TCommonCustomForm::LearnFrameBeforeShowing()
{
    if (FFrameSupport != x11frame::FrameSupport::RequestAndExtents || FGeometry.Frame())
        return;
    // The manager answers the request made at creation within a moment; a manager that never
    // does leaves the frame to be learnt from the reports after the map.
    QDeadlineTimer deadline(1000);
    while (!deadline.hasExpired()) {
        if (const auto e = x11frame::ReadFrameExtents(FWidget->winId())) {
            Apply(FGeometry.FrameExtents(*e));
            return;
        }
        QThread::msleep(2);
    }
}

std::optional<geometry::Extents> TCommonCustomForm::ReportedFrame() const
{
    switch (FFrameSupport) {
    case x11frame::FrameSupport::NoWindowManager:
        return geometry::Extents{};
    case x11frame::FrameSupport::Extents:
    case x11frame::FrameSupport::RequestAndExtents:
        return x11frame::ReadFrameExtents(FWidget->winId());
    default: {
        // What the toolkit knows of the frame, once the window is on screen.
        const QRect frame = FWidget->frameGeometry(), client = FWidget->geometry();
        return geometry::Extents{client.left() - frame.left(), frame.right() - client.right(),
                                 client.top() - frame.top(), frame.bottom() - client.bottom()};
    }
    }
}

void TCommonCustomForm::WindowSystemConfigured()
{
    if (!FWidget || !FWidget->isVisible())
        return;
    if (const auto frame = ReportedFrame())
        Apply(FGeometry.FrameExtents(*frame));
    const QRect client = FWidget->geometry();
    Apply(FGeometry.Configured(geometry::Rect{client.x(), client.y(), client.width(), client.height()}));
}

void TCommonCustomForm::WindowSystemFrameChanged()
{
    if (const auto frame = x11frame::ReadFrameExtents(FWidget->winId()))
        Apply(FGeometry.FrameExtents(*frame));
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
    LearnFrameBeforeShowing();
    FWidget->show();
    FWidget->raise();
    FWidget->activateWindow();
}

// ---- TApplication ----

TApplication::TApplication() = default;

TApplication::~TApplication() { DestroyForms(); }

void TApplication::Initialize()
{
    // The GUI thread's services are up once the toolkit exists; nothing else to start.
}

void TApplication::RealCreateForms()
{
    for (auto& create : FRecorded)
        FForms.push_back(create());
    FRecorded.clear();
}

void TApplication::CreateMainForm()
{
    if (!FMainForm && !FForms.empty())
        FMainForm = FForms.front();
    if (FMainForm)
        FMainForm->Show();
}

void TApplication::DestroyForms()
{
    for (auto it = FForms.rbegin(); it != FForms.rend(); ++it)
        delete *it;
    FForms.clear();
    FMainForm = nullptr;
    FTerminated = false;
}

void TApplication::Run()
{
    RealCreateForms();
    CreateMainForm();
    QEventLoop loop;
    FLoop = &loop;
    while (!FTerminated) {
        try {
            loop.exec();
        } catch (...) {
            HandleException(nullptr);
        }
    }
    FLoop = nullptr;
}

void TApplication::Terminate()
{
    // Like a posted quit message: the loop ends when it takes it.
    QMetaObject::invokeMethod(
        qApp,
        [this] {
            FTerminated = true;
            if (FLoop)
                FLoop->quit();
        },
        Qt::QueuedConnection);
}

void TApplication::SetMessageBoxHook(MessageBoxHook hook) { messageBoxHook() = std::move(hook); }

QString TApplication::ExceptionText(const Exception& e)
{
    QString text = e.Message();
    const Exception* base = e.GetBaseException();
    if (base && !base->Message().isEmpty())
        text = base->Message();
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += u'.';
    return text;
}

QWidget* TApplication::MessageBoxOwner() const
{
    // Right after a dialog closes no window is active yet (the window system hands the focus
    // back later): the box then belongs to the main window, not to the toolkit's hidden one.
    if (QWidget* active = QApplication::activeWindow())
        return active;
    return FMainForm ? FMainForm->Widget() : nullptr;
}

void TApplication::ShowException(const Exception& e)
{
    const QString text = ExceptionText(e);
    if (messageBoxHook()) {
        messageBoxHook()(text);
        return;
    }
    QWidget* owner = MessageBoxOwner();
    // X11 shows the program's name for an empty title; a blank one shows nothing.
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral(" "), text, QMessageBox::Ok, owner);
    box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
    box.exec();
}

void TApplication::HandleException(TObject*) noexcept
{
    try {
        try {
            throw;
        } catch (const EAbort&) {
            // Silent by design.
        } catch (const Exception& e) {
            ShowException(e);
        } catch (const std::bad_alloc&) {
            ShowException(EOutOfMemory(QStringLiteral("Out of memory")));
        } catch (const std::exception& e) {
            ShowException(Exception(QString::fromUtf8(e.what())));
        } catch (...) {
            ShowException(Exception(QStringLiteral("An unknown failure occurred")));
        }
    } catch (...) {
        std::fputs("t590: the failure report itself failed\n", stderr);
    }
}

// ---- start and end ----

namespace {

// The run-time's last-chance report: the failure in an error box when there is a window
// service to show one, and always on the standard error stream.
void lastChanceReport(const QString& text, bool canShowBox = true)
{
    std::fprintf(stderr, "t590: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (messageBoxHook()) {
        messageBoxHook()(text);
        return;
    }
    if (canShowBox && qApp) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
        box.exec();
    }
}

QtMessageHandler toolkitMessages = nullptr;

// The toolkit stops the process when it finds no window service to connect to. For the
// program that is a failure of the start like any other: the last-chance report and exit
// code 1 (there is nothing to save yet).
void startFailsWithoutWindowService(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        toolkitMessages(type, context, message);
        return;
    }
    lastChanceReport(message, false);
    std::_Exit(1);
}

std::unique_ptr<QApplication> connectToWindowService(int& argc, char** argv)
{
    toolkitMessages = qInstallMessageHandler(startFailsWithoutWindowService);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(toolkitMessages);
    return app;
}

// The font configuration and the font list take about half of the start-up's work, and the
// first text drawn waits for them: load them while the window is built. Only once the
// application object exists, whose construction changes the locale and the environment that
// the font configuration reads.
std::thread loadFontsAside()
{
    return std::thread([font = QApplication::font()] {
#if LUMORA_HAVE_FONTCONFIG
        FcInit();
#endif
        QImage scratch(8, 8, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&scratch);
        painter.setFont(font);
        painter.drawText(0, 8, QStringLiteral("Fit"));
    });
}

} // namespace

int RunStartUpBlock(const std::function<void()>& block)
{
    Application = new TApplication;
    int code = 0;
    try {
        block();
    } catch (const Exception& e) {
        lastChanceReport(TApplication::ExceptionText(e));
        code = 1;
    } catch (const std::exception& e) {
        lastChanceReport(QString::fromUtf8(e.what()));
        code = 1;
    } catch (...) {
        lastChanceReport(QStringLiteral("An unknown failure occurred"));
        code = 1;
    }
    delete Application;
    Application = nullptr;
    return code;
}

int RunProgram(int argc, char** argv, const std::function<void()>& block)
{
    // Prefer X11 where it is there: on Wayland a window cannot place itself.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") && qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("t590"), nullptr};
    const std::unique_ptr<QApplication> app = connectToWindowService(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::thread fonts = loadFontsAside();
    DecimalSeparator(); // the locale's separator as it is at start
    const int code = RunStartUpBlock(block);
    fonts.join();
    return code;
}
