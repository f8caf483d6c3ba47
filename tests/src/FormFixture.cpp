/*
 * Implements the form fixture. `SetUp` points the executable path at a temporary folder, so the
 * settings file lives there, and points the configuration folder into it. It also hooks message
 * boxes, folder listings and the open dialog into the fixture's lists. The window is created as
 * `TRecordedForm1`, whose handlers first append a `HandlerRun` to the fixture's log and then do
 * their normal work. User actions change the controls and then turn the event loop. `TearDown`
 * destroys the forms before the hooks and globals are cleared.
 */
#include "FormFixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include "Directory.h"
#include "FileNames.h"
#include "Paths.h"

namespace {

// Holds the running fixture from `SetUp` until `TearDown`, and null outside that span.
FormTest* current = nullptr;
// The recorder appends only while this is set, so handlers that run outside a test record nothing.
std::vector<HandlerRun>* runLog = nullptr;
// True while a FormCreate handler runs, so handlers it triggers are logged with `inCreate` set.
bool creating = false;

// TForm1 with every handler bound through a recorder.
class TRecordedForm1 : public TForm1 {
public:
    const TFormClass& ClassInfo() const override
    {
        // Built once on first use from `TForm1`'s class description, with each handler factory
        // replaced by a wrapping one.
        static const TFormClass info = [] {
            TFormClass c = TForm1::FormClass();
            for (auto& [name, make] : c.NotifyMethods) {
                const QString handler = name;
                // `make` itself is overwritten below; the lambda keeps a copy of the old factory
                // so it does not call itself.
                auto inner = make;
                make = [handler, inner](TCommonCustomForm& form) {
                    TNotifyEvent call = inner(form);
                    // `form` is captured by reference, so the event must not outlive the form it
                    // was made for.
                    return TNotifyEvent([handler, call, &form](TObject* sender) {
                        const bool isCreate = handler == u"FormCreate";
                        if (runLog) {
                            auto* component = dynamic_cast<TComponent*>(sender);
                            // Logged before the call, so `visible` and `creating` show the state
                            // on entry. A FormCreate run itself is logged with `inCreate` false.
                            runLog->push_back({handler, component ? component->Name() : QString(), form.Visible(), creating});
                        }
                        if (isCreate)
                            creating = true;
                        call(sender);
                        if (isCreate)
                            creating = false;
                    });
                };
            }
            for (auto& [name, make] : c.CloseMethods) {
                const QString handler = name;
                auto inner = make;
                make = [handler, inner](TCommonCustomForm& form) {
                    TCloseEvent call = inner(form);
                    return TCloseEvent([handler, call, &form](TObject* sender, TCloseAction& action) {
                        if (runLog)
                            runLog->push_back({handler, form.Name(), form.Visible(), creating});
                        call(sender, action);
                    });
                };
            }
            return c;
        }();
        return info;
    }
};

} // namespace

void FormTest::SetUp()
{
    current = this;
    runLog = &FRuns;
    ASSERT_TRUE(FDir.isValid());
    // The executable's folder becomes the temporary folder, so the settings file is "t590.ini"
    // there.
    SetModuleFileNameOverride(exePath());
    // Points the application-data folder at an absolute folder inside the temporary one.
    qputenv("XDG_CONFIG_HOME", (FDir.path() + QStringLiteral("/config")).toLocal8Bit());
    TApplication::SetMessageBoxHook([this](const QString& text) { FMessages.append(text); });
    TDirectory::SetListingObserver([this](const QString& folder) { FListings.append(folder); });
    // Each dialog takes the next queued answer. An empty queue or an empty answer returns false,
    // meaning cancelled.
    TOpenDialog::SetExecuteHook([this](TOpenDialog& d) {
        FDialogFileNames.append(d.FileName());
        FDialogOffers.push_back({d.FileName(), d.InitialDir(), d.FilterIndex()});
        if (FAnswers.empty())
            return false;
        const QString answer = FAnswers.front();
        FAnswers.pop_front();
        if (answer.isEmpty())
            return false;
        d.SetFileName(answer);
        return true;
    });
}

void FormTest::TearDown()
{
    // Forms go first, then the event loop runs while the hooks and `runLog` are still installed.
    Application->DestroyForms();
    Form1 = nullptr;
    processEvents();
    TApplication::SetMessageBoxHook(nullptr);
    TDirectory::SetListingObserver(nullptr);
    TOpenDialog::SetExecuteHook(nullptr);
    SetModuleFileNameOverride(QString());
    runLog = nullptr;
    current = nullptr;
}

void FormTest::writeSettings(const QByteArray& content)
{
    // Truncates, so earlier content never survives.
    QFile f(settingsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

QByteArray FormTest::readSettings() const
{
    QFile f(settingsPath());
    // A missing settings file reads as empty rather than failing the test.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

void FormTest::start()
{
    // Created as the recording subclass so every handler run enters `FRuns`.
    Application->CreateFormAs<TRecordedForm1>(Form1);
    Application->RealCreateForms();
    Application->CreateMainForm();
    if (!Form1->Widget()->size().isEmpty()) { // a window of no area is never exposed
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form1->Widget()));
    }
    processEvents();
}

void FormTest::startWithHistory(const QStringList& saved)
{
    // For saved {"/a/"} this writes "[Cbb1]\nN=1\nS1=\"/a/\"\n"; entries are numbered from 1.
    QByteArray ini = "[Cbb1]\nN=" + QByteArray::number(saved.size()) + "\n";
    for (qsizetype i = 0; i < saved.size(); ++i)
        ini += "S" + QByteArray::number(i + 1) + "=\"" + EncodeFileName(saved.at(i)) + "\"\n";
    writeSettings(ini);
    start();
}

void FormTest::requestClose()
{
    // Goes through the widget's close, so the window's close handlers run as for a close request.
    Form1->Widget()->close();
    processEvents();
}

void FormTest::processEvents()
{
    // Several turns, since one turn's refresh can post further events.
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

void FormTest::pickHistory(int index)
{
    Guard([&] { Form1->ComboBox1->UserSelect(index); });
    processEvents();
}

void FormTest::clickFile(int index)
{
    Guard([&] { Form1->ListBox1->UserSelect(index); });
    processEvents();
}

void FormTest::answerDialogs(const QStringList& paths)
{
    for (const QString& p : paths)
        FAnswers.push_back(p);
}

void FormTest::clickOpenButton()
{
    QTest::mouseClick(Form1->Button1->View(), Qt::LeftButton);
    processEvents();
}

void FormTest::clickFit()
{
    auto* box = static_cast<QCheckBox*>(Form1->CheckBox1->View());
    // Clicks 8 pixels in from the left edge, halfway down the box, rather than at the widget's
    // centre.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    processEvents();
}

void FormTest::dragSplitterTo(float panelWidth)
{
    Guard([&] { Form1->Splitter1->UserDrag(panelWidth); });
    processEvents();
}

QStringList FormTest::history() const { return Form1->ComboBox1->Items()->List(); }
QStringList FormTest::fileList() const { return Form1->ListBox1->Items()->List(); }

int FormTest::runs(const QString& handler) const
{
    int n = 0;
    // Each matching run adds 1, because the comparison yields a bool.
    for (const HandlerRun& r : FRuns)
        n += r.handler == handler;
    return n;
}
