// The application object, the top-level failure handler, and the run-time's start and end
// around the start-up block.
#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#if LUMORA_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

#include "Forms.h"
#include "NumberText.h"

TApplication* Application = nullptr;

namespace {

TApplication::MessageBoxHook& messageBoxHook()
{
    static TApplication::MessageBoxHook hook;
    return hook;
}

} // namespace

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
    // Right after a dialog closes the toolkit may still count it active, or no window is active
    // yet (the window system hands the focus back later): the box then belongs to the main
    // window, not to a hidden one.
    QWidget* active = QApplication::activeWindow();
    if (active && active->isVisible())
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
