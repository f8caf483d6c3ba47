// The application object, the window base class and the top-level failure handler.
#pragma once

#include <QMargins>
#include <QRect>
#include <optional>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Classes.h"
#include "Controls.h"
#include "SysUtils.h"
#include "WindowGeometry.h"
#include "X11Frame.h"

class QWidget;
class QEventLoop;
class FormWidget;
class TCommonCustomForm;

enum class TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

// What the form definition may name on a window class: its published fields and methods.
struct TFormClass {
    const char* Definition = nullptr;
    std::map<QString, std::function<bool(TCommonCustomForm&, TComponent*)>> Fields;
    std::map<QString, std::function<TNotifyEvent(TCommonCustomForm&)>> NotifyMethods;
    std::map<QString, std::function<TCloseEvent(TCommonCustomForm&)>> CloseMethods;

    template <class F, class C>
    TFormClass& Field(const QString& name, C* F::*member)
    {
        Fields[name] = [member](TCommonCustomForm& form, TComponent* c) {
            auto* typed = dynamic_cast<C*>(c);
            if (!typed)
                return false;
            static_cast<F&>(form).*member = typed;
            return true;
        };
        return *this;
    }
    template <class F>
    TFormClass& Method(const QString& name, void (F::*m)(TObject*))
    {
        NotifyMethods[name] = [m](TCommonCustomForm& form) {
            F* self = static_cast<F*>(&form);
            return TNotifyEvent([self, m](TObject* sender) { (self->*m)(sender); });
        };
        return *this;
    }
    template <class F>
    TFormClass& Method(const QString& name, void (F::*m)(TObject*, TCloseAction&))
    {
        CloseMethods[name] = [m](TCommonCustomForm& form) {
            F* self = static_cast<F*>(&form);
            return TCloseEvent([self, m](TObject* sender, TCloseAction& a) { (self->*m)(sender, a); });
        };
        return *this;
    }
};

class TCommonCustomForm : public TComponent {
public:
    TCommonCustomForm();
    ~TCommonCustomForm() override;

    // Outer rectangle in screen pixels, frame included, as the window system last reported it
    // (or as code last set it, until the window system answers).
    int Left() const { return int(FGeometry.Bounds().left); }
    int Top() const { return int(FGeometry.Bounds().top); }
    int Width() const { return int(FGeometry.Bounds().width); }
    int Height() const { return int(FGeometry.Bounds().height); }
    void SetLeft(int v) { SetBounds(v, Top(), Width(), Height()); }
    void SetTop(int v) { SetBounds(Left(), v, Width(), Height()); }
    void SetWidth(int v) { SetBounds(Left(), Top(), v, Height()); }
    void SetHeight(int v) { SetBounds(Left(), Top(), Width(), v); }
    // The four values, held to what the window system can carry (a smallest client area; X11's
    // 16-bit coordinates), become the bounds: nothing when they equal the current ones;
    // otherwise the window is asked at once (hidden or not, unless minimised), and when the size
    // changed the controls are laid out and OnResize runs before this returns. The window
    // system's answer arrives later as a report.
    void SetBounds(int left, int top, int width, int height);
    float ClientWidth() const;
    float ClientHeight() const;
    // The frame the window system draws around the client area (none while not known).
    QMargins FrameMargins() const;

    const QString& Caption() const { return FCaption; }
    void SetCaption(const QString& caption);

    TNotifyEvent OnCreate;
    TNotifyEvent OnResize;
    TCloseEvent OnClose;

    // The close sequence: OnClose with caHide, then the application ends when this is the
    // main form. The window stays on screen.
    void Close();
    bool Visible() const;
    void Show();

    TControl* ClientControl() const { return FClient.get(); }
    QWidget* Widget() const;
    const std::vector<std::unique_ptr<TComponent>>& Components() const { return FComponents; }

    // Building: the hidden window and the controls from the form definition; then layout,
    // OnCreate and the first resize.
    void Create();
    void AfterConstruction();

    // Reports of the window system: the client area moved or was sized; the window state
    // changed. (Changes of the frame come from the frame's source.)
    void WindowSystemConfigured();
    void WindowSystemStateChanged();

    // Whether events are held back while the definition is read.
    static bool Loading();
    // Whether the layout waits for the definition to be read whole.
    static bool ReadingDefinition();

    virtual const TFormClass& ClassInfo() const = 0;

private:
    friend class FormReader;
    void Apply(const geometry::Outcome& outcome);
    void RequestFromWindowSystem(const geometry::Request& request);
    void LayoutClient();
    void DoResize();

    geometry::WindowGeometry FGeometry;
    std::unique_ptr<x11frame::FrameSource> FFrame;
    QString FCaption;
    std::unique_ptr<TControl> FClient;
    FormWidget* FWidget = nullptr; // the client control's view, which it owns
    std::vector<std::unique_ptr<TComponent>> FComponents;
};

class TForm : public TCommonCustomForm {};

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();
    // Records the class and the variable; creates nothing.
    template <class T>
    void CreateForm(T*& reference)
    {
        CreateFormAs<T>(reference);
    }
    // The same, creating a T into a variable of a base class of T (tests use a subclass).
    template <class T, class V>
    void CreateFormAs(V*& reference)
    {
        FRecorded.push_back([&reference]() -> TCommonCustomForm* {
            auto* form = new T;
            reference = form; // valid while the window is built
            try {
                form->Create();
                form->AfterConstruction();
            } catch (...) {
                reference = nullptr;
                delete form;
                throw;
            }
            return form;
        });
    }
    // Creates the recorded windows, shows the main form, runs the message loop until
    // Terminate, and returns.
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }
    TCommonCustomForm* MainForm() const { return FMainForm; }

    // Steps of Run, for tests that drive a window without the loop.
    void RealCreateForms();
    void CreateMainForm();
    void DestroyForms();

    // The top-level failure handler; call inside a catch block.
    void HandleException(TObject* Sender) noexcept;
    void ShowException(const Exception& e);
    // The window a message box belongs to: the active one, else the main form.
    QWidget* MessageBoxOwner() const;
    // The text the failure handler shows for an exception.
    static QString ExceptionText(const Exception& e);

    // Replaces the message box while set (tests): receives the text that would be shown.
    using MessageBoxHook = std::function<void(const QString& text)>;
    static void SetMessageBoxHook(MessageBoxHook hook);

private:
    std::vector<std::function<TCommonCustomForm*()>> FRecorded;
    std::vector<TCommonCustomForm*> FForms;
    TCommonCustomForm* FMainForm = nullptr;
    bool FTerminated = false;
    QEventLoop* FLoop = nullptr;
};

extern TApplication* Application;

// Runs a failure-prone action from a toolkit entry point: any failure goes to the top-level
// handler, so none crosses a toolkit frame.
template <class F>
void Guard(F&& f) noexcept
{
    try {
        f();
    } catch (...) {
        if (Application)
            Application->HandleException(nullptr);
    }
}

// The run-time's start and end around the start-up block: the toolkit and the application
// object come up first (no command-line argument is read), a failure of the block gets the
// last-chance report and exit code 1, and the windows are destroyed at the end.
int RunProgram(int argc, char** argv, const std::function<void()>& block);
// The part of RunProgram after the toolkit is up: makes the application object, runs the block,
// reports a failure and returns the exit code, and frees the application with its windows.
int RunStartUpBlock(const std::function<void()>& block);
