#include "Forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <QMessageBox>
#include <QWidget>
#include <cstdio>
#include <thread>
#include <QPainter>
#include <QImage>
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

TApplication::MessageBoxHook& messageBoxHook()
{
    static TApplication::MessageBoxHook hook;
    return hook;
}

// The root of a window's control tree: its size is the window's client area and its view the
// window itself.
class TFormClient : public TControl {
public:
    explicit TFormClient(QWidget* w) { SetView(w); }
    ~TFormClient() override { SetView(nullptr); }
    void SetClientSize(QSize s, std::vector<TControl*>& changed)
    {
        if (SetBoundsRaw(QRectF(0, 0, s.width(), s.height())))
            changed.push_back(this);
    }
};

} // namespace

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
    void moveEvent(QMoveEvent*) override { Guard([&] { FForm->WindowSystemGeometryChanged(); }); }
    void resizeEvent(QResizeEvent*) override { Guard([&] { FForm->WindowSystemGeometryChanged(); }); }

private:
    TCommonCustomForm* FForm;
};

// ---- TCommonCustomForm ----

bool TCommonCustomForm::Loading() { return loadingDepth > 0; }
bool TCommonCustomForm::ReadingDefinition() { return readingDefinition; }

TCommonCustomForm::TCommonCustomForm() = default;

TCommonCustomForm::~TCommonCustomForm()
{
    // Children were created after their parents: free them first.
    while (!FComponents.empty())
        FComponents.pop_back();
    FClient.reset();
    delete FWidget;
}

QWidget* TCommonCustomForm::Widget() const { return FWidget; }

void TCommonCustomForm::SetCaption(const QString& caption)
{
    FCaption = caption;
    if (FWidget)
        FWidget->setWindowTitle(caption);
}

QSize TCommonCustomForm::ClientSizeFor(int w, int h) const
{
    return QSize(std::max(0, w - FFrame.left() - FFrame.right()), std::max(0, h - FFrame.top() - FFrame.bottom()));
}

float TCommonCustomForm::ClientWidth() const { return FClient ? FClient->Width() : 0; }
float TCommonCustomForm::ClientHeight() const { return FClient ? FClient->Height() : 0; }

void TCommonCustomForm::SetBounds(int left, int top, int width, int height)
{
    if (left == FLeft && top == FTop && width == FWidth && height == FHeight)
        return;
    const int oldWidth = FWidth, oldHeight = FHeight;
    FLeft = left;
    FTop = top;
    FWidth = width;
    FHeight = height;
    ApplyToWindow();
    TakeRealSize();
    if (FWidth != oldWidth || FHeight != oldHeight) {
        LayoutClient();
        DoResize();
    }
}

void TCommonCustomForm::ApplyToWindow()
{
    if (!FWidget || (FWidget->windowState() & Qt::WindowMinimized))
        return;
    FApplying = true;
    const QSize client = ClientSizeFor(FWidth, FHeight);
    FWidget->move(FLeft, FTop); // a top-level's move places its frame's corner
    if (FWidget->size() != client) {
        FPreviousClient = FWidget->size();
        FWidget->resize(client);
        FRequestedClient = client;
        FRequestTime = QDateTime::currentMSecsSinceEpoch();
        if (FWidget->isVisible())
            ScheduleRecheck();
    }
    FApplying = false;
}

void TCommonCustomForm::ScheduleRecheck()
{
    // A window manager may hold the window to a size of its own without reporting a change:
    // look at the real rectangle once it had time to answer.
    QTimer::singleShot(600, FWidget, [this] {
        Guard([&] {
            FRequestedClient = QSize();
            WindowSystemGeometryChanged();
        });
    });
}

void TCommonCustomForm::TakeRealSize()
{
    // The toolkit holds a window within its limits (no negative size): the bounds report what
    // the window really got.
    if (!FWidget || (FWidget->windowState() & Qt::WindowMinimized))
        return;
    const QSize real = FWidget->size();
    if (real == ClientSizeFor(FWidth, FHeight))
        return;
    FWidth = real.width() + FFrame.left() + FFrame.right();
    FHeight = real.height() + FFrame.top() + FFrame.bottom();
}

void TCommonCustomForm::LayoutClient()
{
    if (!FClient)
        return;
    std::vector<TControl*> changed;
    static_cast<TFormClient*>(FClient.get())->SetClientSize(ClientSizeFor(FWidth, FHeight), changed);
    FClient->RealignTree(changed);
}

void TCommonCustomForm::DoResize()
{
    if (!Loading() && OnResize)
        OnResize(this);
}

void TCommonCustomForm::WindowSystemGeometryChanged()
{
    if (FApplying || !FWidget || !FWidget->isVisible())
        return;
    const QRect frame = FWidget->frameGeometry();
    const QRect client = FWidget->geometry();
    const QMargins m(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                     frame.bottom() - client.bottom());
    if (m != FFrame && m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0) {
        // The frame became known: size the client so the outer rectangle stays the one we hold.
        FFrame = m;
        ApplyToWindow();
        LayoutClient();
        DoResize();
        return;
    }
    if (FRequestedClient.isValid()) {
        if (client.size() == FPreviousClient && client.size() != FRequestedClient &&
            QDateTime::currentMSecsSinceEpoch() - FRequestTime < 1000) {
            return; // a report from before our own request; the recheck follows

        }
        FRequestedClient = QSize();
    }
    const QRect held(FLeft, FTop, FWidth, FHeight);
    if (frame == held)
        return;
    // Taken over from the window system by the same rule, without sending it back.
    const bool sized = frame.width() != FWidth || frame.height() != FHeight;
    FLeft = frame.left();
    FTop = frame.top();
    FWidth = frame.width();
    FHeight = frame.height();
    if (sized) {
        LayoutClient();
        DoResize();
    }
}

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
    FWidget->show();
    FWidget->raise();
    FWidget->activateWindow();
    // Where the platform knows the frame at once, keep the outer rectangle now.
    WindowSystemGeometryChanged();
}

void TCommonCustomForm::Create()
{
    FWidget = new FormWidget(this);
    // A sizeable window has a smallest size: the toolkit never maps an empty window, and one
    // read from a hand-edited size of 0 must still be seen and closed.
    FWidget->setMinimumSize(136, 39);
    FClient = std::make_unique<TFormClient>(FWidget);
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

void TApplication::ShowException(const Exception& e)
{
    const QString text = ExceptionText(e);
    if (messageBoxHook()) {
        messageBoxHook()(text);
        return;
    }
    QWidget* owner = QApplication::activeWindow();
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

void lastChanceReport(const QString& text)
{
    std::fprintf(stderr, "t590: %s\n", text.toLocal8Bit().constData());
    if (messageBoxHook()) {
        messageBoxHook()(text);
        return;
    }
    if (qApp) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok);
        box.exec();
    }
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
    // The font configuration and the font list take about half of the start-up's work, and the
    // first text drawn waits for them: load them while the toolkit connects and the window is
    // built.
#if LUMORA_HAVE_FONTCONFIG
    std::thread fontConfig([] { FcInit(); });
#endif
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 ? argv[0] : const_cast<char*>("t590"), nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    std::thread fontList([font = QApplication::font()] {
        QImage scratch(8, 8, QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&scratch);
        painter.setFont(font);
        painter.drawText(0, 8, QStringLiteral("Fit"));
    });
    DecimalSeparator(); // the locale's separator as it is at start
    const int code = RunStartUpBlock(block);
    fontList.join();
#if LUMORA_HAVE_FONTCONFIG
    fontConfig.join();
#endif
    return code;
}
