// Loading images through every road a user has: LoadImageFile behind the "[F]" dialog and the
// file list, the image view's own dialog and the image drop.
#include <QDir>
#include <QTest>

#include <cerrno>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FileNames.h"
#include "Graphics.h"
#include "Paths.h"
#include "ImageFixtures.h"
#include "ViewFixture.h"

namespace {

using namespace fixtures;

// What a load may change in the image view and the status bar (the "[F]" road also pushes the
// history and lists the folder, whether or not the load succeeds).
ViewState shown(ViewState s)
{
    // The "[F]" road pushes the history and relists the folder even when the load fails, and it
    // sets the dialog's file name, so these fields are blanked before a comparison. Comparing
    // shown(after) with shown(before) then checks only what the image view and the status bar
    // show.
    s.history.clear();
    s.historyIndex = 0;
    s.files.clear();
    s.fileIndex = 0;
    s.dialogFileName.clear();
    return s;
}

// Names of the entries (files or folders) opened in the watched folders.
class OpenWatch {
public:
    // Each folder gets its own inotify watch for IN_OPEN. Inotify is not recursive, so a file
    // counts only when it sits directly in one of the listed folders. For example,
    // "pics.2014/photo" is reported as "photo" by the watch on pics.2014.
    explicit OpenWatch(const QStringList& folders)
    {
        // Non-blocking, so that read() in opened() fails once the queue is empty instead of
        // waiting for another event. IN_CLOEXEC closes the descriptor across an exec.
        FFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // EncodeFileName turns the path into the bytes the kernel expects. The watch descriptor
        // that inotify_add_watch returns is not kept, because opened() reports names only.
        for (const QString& f : folders)
            ::inotify_add_watch(FFd, EncodeFileName(f).constData(), IN_OPEN);
    }
    // Closing the inotify descriptor also removes every watch added on it.
    ~OpenWatch() { ::close(FFd); }
    // Returns the names of all events queued so far, in the order they arrived. Reading consumes
    // them, so a later call sees only opens that happened after this one.
    QStringList opened() const
    {
        QStringList names;
        // The alignment lets the cast below treat any event start as an inotify_event. The buffer
        // holds many events per read, and the outer loop reads again until nothing is left.
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(FFd, buffer, sizeof buffer);
            // With IN_NONBLOCK an empty queue makes read() return -1, which ends the loop.
            if (n <= 0)
                break;
            // Events have different lengths: a fixed header followed by len bytes of name, padded
            // with NULs. The cursor therefore moves by the header size plus len, never by a fixed
            // stride.
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                if (e->len > 0) // events of the watched folder itself have no name
                    names.append(DecodeFileName(QByteArray(e->name)));
                p += sizeof(inotify_event) + e->len;
            }
        }
        return names;
    }

private:
    // Stays -1 only if construction never reached inotify_init1.
    int FFd = -1;
};

// Small solid images whose pixel size identifies which file ended up in the view.
QByteArray jpeg(int w, int h, QRgb c = 0xFF20A040) { return Jpeg(Solid(w, h, c)); }
QByteArray png(int w, int h, QRgb c = 0xFFC04020) { return Png(Solid(w, h, c)); }
// Bytes in no image format. A file with an image extension and this content passes any extension
// test but fails to decode.
QByteArray text() { return QByteArray("not an image, just some words\n"); }

// ---------------------------------------------------------------------------------------------
// The extension test, then the load: through the "[F]" dialog, over an image already shown and
// scrolled, so that "nothing changes" has something to keep.

struct ExtensionCase {
    const char* name;
    // Relative to imageDir. It may contain a subfolder, as in "pics.2014/photo".
    QString file; // under imageDir
    // Capture-free lambdas in the case table convert to this plain function pointer.
    QByteArray (*bytes)();
    // A default QSize is (-1,-1), which counts as empty, so `{}` in the table means nothing may
    // change.
    QSize loads; // empty: nothing changes
    bool testFails = false; // fails the extension test: the file is not even opened
};

// Makes gtest print the case name in failure output instead of the raw bytes of the struct.
void PrintTo(const ExtensionCase& c, std::ostream* os) { *os << c.name; }

class ExtensionTest : public ViewTest, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ExtensionTest, AdmitsByTheExtensionAnywhereInTheListThenLoadsByContent)
{
    const ExtensionCase& c = GetParam();
    // Folders with a dot in their name. A dot before the last separator must not give "photo"
    // inside them an extension.
    ASSERT_TRUE(QDir().mkpath(imageDir() + QStringLiteral("/pics.2014")));
    ASSERT_TRUE(QDir().mkpath(imageDir() + QStringLiteral("/pics.old")));
    const QString path = put(c.file, c.bytes());
    // A 600x400 base image is larger than the view, so it can be scrolled. The ASSERT below would
    // catch a view that clamped the scroll to 0, which would leave "nothing changes" nothing to
    // keep.
    const QString base = putPng(QStringLiteral("base.png"), 600, 400);
    start();
    openWithButton(base);
    Form1->ScrollBox1->HScrollBar()->SetValue(40);
    Form1->ScrollBox1->VScrollBar()->SetValue(30);
    const ViewState before = state();
    ASSERT_EQ(before.scrollX, 40.0f);
    // Drops the ImageControl1Change runs from the base load, so runs() counts only the load under
    // test.
    FRuns.clear();

    // The watch starts after the base load, so only opens caused by the tested path are recorded.
    OpenWatch watch({imageDir(), imageDir() + QStringLiteral("/pics.2014"), imageDir() + QStringLiteral("/pics.old")});
    openWithButton(path);
    const ViewState after = state();
    // Cases with empty `loads` include both those rejected by the extension test and those
    // admitted by name whose content does not load, for example notes.png, cut.jpg, photo.jp or
    // "photo.png;".
    if (c.loads.isEmpty()) {
        EXPECT_EQ(shown(after), shown(before));
        EXPECT_EQ(runs(QStringLiteral("ImageControl1Change")), 0);
    } else {
        EXPECT_EQ(after.bitmap, c.loads);
        EXPECT_EQ(after.label, path);
        // After a load the layout size equals the bitmap size, and both scroll positions return to
        // 0.
        EXPECT_EQ(QSizeF(after.width, after.height), QSizeF(c.loads));
        EXPECT_EQ(after.scrollX, 0.0f);
        EXPECT_EQ(after.scrollY, 0.0f);
    }
    // Only cases flagged testFails are checked for opens. A file admitted by its extension is
    // opened by the load attempt itself, even when decoding then fails.
    if (c.testFails) {
        EXPECT_FALSE(watch.opened().contains(ExtractFileName(path))) << "a failed extension test reads nothing";
    }
    // Neither a rejected extension nor undecodable content produces a message on this road.
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(u'\n').toStdString();
}

// The cases in order: upper- and mixed-case extensions, where only the last dot counts
// ("photo.tar.png" is a png); a name that is only ".png"; and a png named .jpg, which loads by its
// content. Next come extensions that pass the test but load nothing ("jp", the empty one after
// "photo.", "png;"). Then come names the test turns away, including full-width letters and dots
// that lie only in a folder name, and finally admitted names whose content fails.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtensionTest,
    ::testing::Values(
        ExtensionCase{"upperCase", QStringLiteral("Photo.JPG"), [] { return jpeg(40, 30); }, {40, 30}},
        ExtensionCase{"mixedCase", QStringLiteral("photo.Png"), [] { return png(41, 31); }, {41, 31}},
        ExtensionCase{"jpegUpper", QStringLiteral("photo.JPEG"), [] { return jpeg(42, 32); }, {42, 32}},
        ExtensionCase{"lastDotCounts", QStringLiteral("photo.tar.png"), [] { return png(43, 33); }, {43, 33}},
        ExtensionCase{"dotNameInFolder", QStringLiteral(".png"), [] { return png(44, 34); }, {44, 34}},
        ExtensionCase{"pngNamedJpg", QStringLiteral("really-a-png.jpg"), [] { return png(45, 35); }, {45, 35}},
        ExtensionCase{"partOfAnEntry", QStringLiteral("photo.jp"), [] { return jpeg(40, 30); }, {}},
        ExtensionCase{"dotAlone", QStringLiteral("photo."), [] { return jpeg(40, 30); }, {}},
        ExtensionCase{"withSeparator", QStringLiteral("photo.png;"), [] { return png(40, 30); }, {}},
        ExtensionCase{"tiff", QStringLiteral("photo.tiff"), [] { return Tiff({Solid(40, 30, 0xFF112233)}); }, {}, true},
        ExtensionCase{"jpgx", QStringLiteral("photo.jpgx"), [] { return jpeg(40, 30); }, {}, true},
        ExtensionCase{"fullWidthCapitals", QStringLiteral("photo.\uFF30\uFF2E\uFF27"), [] { return png(40, 30); }, {}, true},
        ExtensionCase{"none", QStringLiteral("README"), [] { return png(40, 30); }, {}, true},
        ExtensionCase{"dotInFolderOnly", QStringLiteral("pics.2014/photo"), [] { return png(40, 30); }, {}, true},
        ExtensionCase{"slashEndsTheExtension", QStringLiteral("pics.old/photo"), [] { return png(40, 30); }, {}, true},
        ExtensionCase{"textNamedPng", QStringLiteral("notes.png"), text, {}},
        ExtensionCase{"truncatedJpeg", QStringLiteral("cut.jpg"), [] { return Truncated(Jpeg(Pattern(64, 48))); }, {}},
        ExtensionCase{"emptyFile", QStringLiteral("empty.gif"), [] { return QByteArray(); }, {}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The existence test: folders, missing files and links.

struct ExistenceCase {
    const char* name;
    QString file;
    // Creates whatever entry the case needs at path. dir is imageDir, for cases whose link points
    // inside it.
    void (*make)(const QString& dir, const QString& path);
    bool loads;
};

void PrintTo(const ExistenceCase& c, std::ostream* os) { *os << c.name; }

class ExistenceTest : public ViewTest, public ::testing::WithParamInterface<ExistenceCase> {};

TEST_P(ExistenceTest, OnlyAFileOrALinkToOneIsLoaded)
{
    const ExistenceCase& c = GetParam();
    const QString path = imageDir() + QLatin1Char('/') + c.file;
    // target.png is the image that the linkToImage and relativeLinkToImage cases lead to; 30x20
    // identifies it in the view.
    putPng(QStringLiteral("target.png"), 30, 20);
    c.make(imageDir(), path);
    startWithPictures();
    const ViewState before = state();
    FRuns.clear();

    // Only imageDir is watched. Opening the linked folder "sub" would show up there as an event
    // named "sub".
    OpenWatch watch({imageDir()});
    openWithButton(path);
    if (c.loads) {
        EXPECT_EQ(state().bitmap, QSize(30, 20));
        EXPECT_EQ(state().label, path);
    } else {
        // A rejected path leaves the view, the status bar and the ImageControl1Change count as
        // they were.
        EXPECT_EQ(shown(state()), shown(before));
        EXPECT_EQ(runs(QStringLiteral("ImageControl1Change")), 0);
        // Turned away before the load: neither the path nor what a link leads to is opened.
        const QStringList opened = watch.opened();
        // For the link cases this covers the target too: a dangling link has no target to open,
        // and a link to a folder must not lead to "sub" being opened.
        EXPECT_FALSE(opened.contains(c.file) || opened.contains(QStringLiteral("sub"))) << opened.join(u',').toStdString();
    }
    EXPECT_TRUE(FMessages.isEmpty()) << FMessages.join(u'\n').toStdString();
}

// symlink(target, link). A relative target such as "target.png" is resolved from the link's own
// folder, here imageDir. errno is printed when the call fails.
void makeLink(const QString& to, const QString& path)
{
    ASSERT_EQ(::symlink(EncodeFileName(to).constData(), EncodeFileName(path).constData()), 0) << errno;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExistenceTest,
    ::testing::Values(
        ExistenceCase{"folderNamedLikeAnImage", QStringLiteral("album.jpg"),
                      [](const QString&, const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }, false},
        ExistenceCase{"missing", QStringLiteral("missing.png"), [](const QString&, const QString&) {}, false},
        ExistenceCase{"danglingLink", QStringLiteral("dangling.png"),
                      [](const QString& d, const QString& p) { makeLink(d + QStringLiteral("/nowhere.png"), p); }, false},
        ExistenceCase{"linkToFolder", QStringLiteral("linked.jpg"),
                      [](const QString& d, const QString& p) {
                          // The link points at a real folder, so the existence test sees a folder
                          // behind an image name.
                          ASSERT_TRUE(QDir().mkpath(d + QStringLiteral("/sub")));
                          makeLink(d + QStringLiteral("/sub"), p);
                      },
                      false},
        ExistenceCase{"linkToImage", QStringLiteral("link.png"),
                      [](const QString& d, const QString& p) { makeLink(d + QStringLiteral("/target.png"), p); }, true},
        ExistenceCase{"relativeLinkToImage", QStringLiteral("rel.png"),
                      [](const QString&, const QString& p) { makeLink(QStringLiteral("target.png"), p); }, true}),
    [](const auto& info) { return info.param.name; });

// A file that exists but cannot be read passes the existence test and fails the load: nothing
// changes and nothing is reported, on both roads. Run without root's rights, which read anything.
TEST_F(ViewTest, AFileWithoutReadPermissionChangesNothingAndReportsNothing)
{
    const QString base = putPng(QStringLiteral("base.png"), 600, 400);
    const QString locked = putPng(QStringLiteral("locked.png"), 50, 40);
    // Mode 0 removes every permission but keeps the file in place, so it exists and is still
    // listed, yet opening it fails for a process without root's rights.
    ASSERT_EQ(::chmod(EncodeFileName(locked).constData(), 0), 0);
    startWithPictures();
    // The base image is loaded from the list and then scrolled, giving a failed load of the locked
    // file a layout and a label to keep.
    openFromList(QStringLiteral("base.png"));
    Form1->ScrollBox1->HScrollBar()->SetValue(25);
    Form1->ScrollBox1->VScrollBar()->SetValue(15);
    ASSERT_EQ(state().label, base);

    // The lambda's bit mask comes back as rc. Each bit marks one failed check, decoded in the
    // message at the end, so several failures can be told apart from a single number.
    const int rc = RunAsUnprivileged([&] {
        // Through the user-action entries alone: the child has none of the toolkit's worker
        // threads, so it must not paint.
        const ViewState before = state();
        FRuns.clear();
        int failed = 0;
        // Queues locked.png as the answer to the next "[F]" dialog, so the button click below
        // confirms that file.
        answer(locked);
        Guard([] { Form1->Button1->Click(); });
        if (shown(state()) != shown(before))
            failed |= 1;
        // A file without read permission must still appear in the list, because listing does not
        // open it. If it is missing, bit 16 is set.
        const int index = int(fileList().indexOf(QStringLiteral("locked.png")));
        if (index < 0)
            failed |= 16; // listed all the same
        Guard([&] { Form1->ListBox1->UserSelect(index); });
        // The list selection must move to the locked entry even though the view keeps showing
        // base.png.
        if (Form1->ListBox1->ItemIndex() != index || shown(state()) != shown(before))
            failed |= 2;
        if (!FMessages.isEmpty())
            failed |= 4;
        if (runs(QStringLiteral("ImageControl1Change")) != 0)
            failed |= 8;
        return failed;
    });
    EXPECT_EQ(rc, 0) << "1: dialog road changed the view, 2: file list road did, 4: a message, "
                        "8: ImageControl1Change ran, 16: not listed";
}

// ---------------------------------------------------------------------------------------------
// After a load.

TEST_F(ViewTest, ASuccessfulLoadShowsThePathExactlyAsPassed)
{
    ASSERT_TRUE(QDir().mkpath(imageDir() + QStringLiteral("/sub")));
    putPng(QStringLiteral("Photo.PNG"), 30, 20);
    start();
    // A doubled slash plus "sub/.." and "." resolve to Photo.PNG in imageDir. The label must show
    // this string as passed, not a cleaned-up path.
    const QString path = imageDir() + QStringLiteral("//sub/.././Photo.PNG");
    openWithButton(path);
    EXPECT_EQ(Form1->Label1->Text(), path);
    EXPECT_EQ(state().bitmap, QSize(30, 20));
}

// Until the view has been drawn its bitmap raises no OnChange: the layout after a load then
// comes from LoadImageFile's own call alone.
TEST_F(ViewTest, LoadImageFileLaysTheViewOutItselfEvenWithoutTheViewsOnChange)
{
    const QString big = putPng(QStringLiteral("big.png"), 600, 400);
    // The form is created without processing any event, so the image view has not yet been drawn
    // when the load runs.
    Application->CreateFormAs<TForm1>(Form1);
    Application->RealCreateForms();
    Application->CreateMainForm();
    ASSERT_FALSE(Form1->ImageControl1->Drawn()) << "no event has been processed yet";
    answer(big);
    Guard([] { Form1->Button1->Click(); });
    EXPECT_EQ(state().bitmap, QSize(600, 400));
    // With no OnChange from the undrawn bitmap, a 600x400 layout can only come from
    // LoadImageFile's own layout call.
    EXPECT_EQ(QSizeF(state().width, state().height), QSizeF(600, 400));
    EXPECT_EQ(state().label, big);
}

TEST_F(ViewTest, AFailedLoadBeforeAnyImageLeavesTheViewEmptyAndTheStatusBlank)
{
    // An undecodable file with an admitted extension, loaded while no image has ever been shown.
    const QString notes = put(QStringLiteral("notes.png"), text());
    start();
    const ViewState before = state();
    openWithButton(notes);
    EXPECT_EQ(shown(state()), shown(before));
    // The status bar starts empty and a failed load leaves it empty, not showing the rejected
    // path.
    EXPECT_EQ(Form1->Label1->Text(), QString());
    EXPECT_TRUE(Form1->ImageControl1->Bitmap()->IsEmpty());
    EXPECT_TRUE(FMessages.isEmpty());
}

// Each road: the runs of ImageControl1Change raised by the view (a size change and the pixel
// write each raise its OnChange; LoadImageFile's own call after them leaves the same layout), the
// scroll positions back at 0 on every load, the same file included, and what the road leaves
// alone.

enum class Road { Button, List, ViewDialog, Drop };

struct RoadCase {
    const char* name;
    Road road;
};

void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class EveryRoad : public ViewTest, public ::testing::WithParamInterface<RoadCase> {
protected:
    // Drives one load through the case's road. The list road selects by bare file name, because
    // the list holds names, not paths.
    void load(const QString& path)
    {
        switch (GetParam().road) {
        case Road::Button:
            openWithButton(path);
            break;
        case Road::List:
            openFromList(ExtractFileName(path));
            break;
        case Road::ViewDialog:
            answer(path);
            clickImageView();
            break;
        case Road::Drop:
            // A drop that is not accepted fails here but still lets the step's other checks run.
            EXPECT_TRUE(dropOnImageView({path}));
            break;
        }
    }
    // Only the button and list roads go through LoadImageFile, which writes the path to the status
    // bar.
    bool viaLoadImageFile() const { return GetParam().road == Road::Button || GetParam().road == Road::List; }
};

TEST_P(EveryRoad, RunsImageControl1ChangePerSizeChangeAndPixelWriteAndResetsTheScrollPositions)
{
    const QString a = putPng(QStringLiteral("a.png"), 600, 400, 0xFF102030);
    const QString b = putPng(QStringLiteral("b.png"), 600, 400, 0xFF405060);
    const QString c = putPng(QStringLiteral("c.png"), 700, 500, 0xFF708090);
    startWithPictures();
    // The image view's own roads must keep label, history and list untouched, so a list load gives
    // them non-empty values to keep.
    if (!viaLoadImageFile())
        openFromList(QStringLiteral("c.png")); // a label, history and list for the road to keep

    struct Step {
        QString path;
        QSize size;
        bool resized;
    } steps[] = {{a, {600, 400}, true}, {a, {600, 400}, false}, {b, {600, 400}, false}, {c, {700, 500}, true}};
    for (const Step& s : steps) {
        // On the list road this leaves three loads, a, b and c.
        if (GetParam().road == Road::List && &s == &steps[1])
            continue; // a click on the selected entry selects nothing anew
        SCOPED_TRACE(s.path.toStdString());
        // The scroll is set on every step, so each load, including a reload of the same file, must
        // return it to 0.
        Form1->ScrollBox1->HScrollBar()->SetValue(35);
        Form1->ScrollBox1->VScrollBar()->SetValue(25);
        const ViewState before = state();
        FRuns.clear();
        // Cleared per step, so any listing the view's roads cause shows up below as a non-empty
        // FListings.
        FListings.clear();
        load(s.path);
        const ViewState after = state();

        QStringList expected;
        if (s.resized)
            expected << QStringLiteral("ImageControl1");
        expected << QStringLiteral("ImageControl1");
        EXPECT_EQ(changeSenders(), expected);

        EXPECT_NE(after.pixels, before.pixels) << "the file is read again";
        EXPECT_EQ(after.bitmap, s.size);
        EXPECT_EQ(QSizeF(after.width, after.height), QSizeF(s.size));
        EXPECT_EQ(after.scaleX, 1.0f);
        EXPECT_EQ(after.scaleY, 1.0f);
        EXPECT_EQ(after.scrollX, 0.0f);
        EXPECT_EQ(after.scrollY, 0.0f);
        // Every road leaves the image at scale 1 with scrollbars shown.
        EXPECT_TRUE(after.showScrollBars);
        if (viaLoadImageFile()) {
            EXPECT_EQ(after.label, s.path);
        } else {
            // The image view's own roads touch neither the status bar, nor the history, nor the
            // file list, nor the "[F]" dialog.
            EXPECT_EQ(after.label, before.label);
            EXPECT_EQ(after.history, before.history);
            EXPECT_EQ(after.historyIndex, before.historyIndex);
            EXPECT_EQ(after.files, before.files);
            EXPECT_EQ(after.fileIndex, before.fileIndex);
            EXPECT_EQ(after.dialogFileName, before.dialogFileName);
            EXPECT_TRUE(FListings.isEmpty());
        }
    }
    EXPECT_TRUE(FMessages.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Roads, EveryRoad,
                         ::testing::Values(RoadCase{"openButton", Road::Button}, RoadCase{"fileList", Road::List},
                                           RoadCase{"viewDialog", Road::ViewDialog}, RoadCase{"drop", Road::Drop}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The image view's own dialog.

TEST_F(ViewTest, EachClickOffersAFreshDialogWithTheFilterAndNothingElse)
{
    const QString picture = putPng(QStringLiteral("picture.png"), 30, 20);
    start();
    const ViewState before = state();

    // No answer is queued, so this dialog is cancelled and the state must be exactly as before.
    clickImageView(); // cancelled
    EXPECT_EQ(state(), before) << "a cancelled dialog changes nothing";
    // The answer also selects filter index 3, to prove the next dialog starts at index 1 again.
    answer(picture, 3); // the user also picks the third pair
    clickImageView();
    EXPECT_EQ(state().bitmap, QSize(30, 20));
    // A third click with no answer, after a successful load, shows whether the earlier choice
    // carries over.
    clickImageView();

    // Three clicks must make three dialogs. Each is checked for the same fixed setup, with no file
    // name, folder or title remembered from an earlier use.
    ASSERT_EQ(FDialogs.size(), 3u);
    for (const DialogSeen& d : FDialogs) {
        EXPECT_FALSE(d.isOpenDialog1);
        EXPECT_EQ(d.filter, TBitmapCodecManager::GetFilterString());
        EXPECT_EQ(d.filterIndex, 1);
        EXPECT_EQ(d.initialDir, QString());
        EXPECT_EQ(d.fileName, QString()) << "no initial file name, not even the one chosen before";
        EXPECT_EQ(d.title, QString());
        EXPECT_EQ(d.options, TOpenOptions({TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing}));
    }
    // U+3000 is the value the "[F]" dialog's file name holds before anything is confirmed there.
    // Since it is still there, no view-dialog choice was written into it.
    EXPECT_EQ(Form1->OpenDialog1->FileName(), QString(QChar(0x3000))) << "the \"[F]\" dialog is not touched";
    EXPECT_TRUE(FMessages.isEmpty());
}

struct MouseCase {
    const char* name;
    // Through the window; on: a point on the image view, beside: one in the view area beside it.
    void (*act)(QWindow* w, QPoint on, QPoint beside);
    // How many image-view dialogs the action must open.
    size_t dialogs;
};

void PrintTo(const MouseCase& c, std::ostream* os) { *os << c.name; }

class ViewMouse : public ViewTest, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(ViewMouse, OnlyALeftPressAndReleaseOnTheViewOpensTheDialog)
{
    // A small image at full size: the view area around it is not the image view.
    const QString small = putPng(QStringLiteral("small.png"), 40, 30);
    start();
    openWithButton(small);
    // A 40x30 image at full size makes the image view exactly 40x30, so (90,90) in the view area
    // lies beside it.
    ASSERT_EQ(imageView()->size(), QSize(40, 30));
    const size_t before = FDialogs.size();
    // The point beside is mapped to form coordinates, the same space as onImageView(), because the
    // events go to the window.
    GetParam().act(window(), onImageView(), viewArea()->mapTo(Form1->Widget(), QPoint(90, 90)));
    // Lets the release's handler run and open its dialog before the count is taken.
    processEvents();
    EXPECT_EQ(FDialogs.size() - before, GetParam().dialogs);
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, ViewMouse,
    ::testing::Values(
        MouseCase{"leftClick", [](QWindow* w, QPoint on, QPoint) { QTest::mouseClick(w, Qt::LeftButton, {}, on); }, 1},
        MouseCase{"twoClicks",
                  [](QWindow* w, QPoint on, QPoint) {
                      QTest::mouseClick(w, Qt::LeftButton, {}, on);
                      QTest::mouseClick(w, Qt::LeftButton, {}, on);
                  },
                  2},
        // Opens at the release of the first press; the second press is no click.
        MouseCase{"doubleClick", [](QWindow* w, QPoint on, QPoint) { QTest::mouseDClick(w, Qt::LeftButton, {}, on); }, 1},
        MouseCase{"rightClick", [](QWindow* w, QPoint on, QPoint) { QTest::mouseClick(w, Qt::RightButton, {}, on); }, 0},
        MouseCase{"middleClick", [](QWindow* w, QPoint on, QPoint) { QTest::mouseClick(w, Qt::MiddleButton, {}, on); }, 0},
        MouseCase{"releasedBeside",
                  [](QWindow* w, QPoint on, QPoint beside) {
                      // Pressed on the view but released beside it, so no click completes on the
                      // view and no dialog opens.
                      QTest::mousePress(w, Qt::LeftButton, {}, on);
                      QTest::mouseRelease(w, Qt::LeftButton, {}, beside);
                  },
                  0},
        MouseCase{"pressedBesideReleasedOn",
                  [](QWindow* w, QPoint on, QPoint beside) {
                      // Released on the view after a press beside it: a release alone does not
                      // open the dialog.
                      QTest::mousePress(w, Qt::LeftButton, {}, beside);
                      QTest::mouseRelease(w, Qt::LeftButton, {}, on);
                  },
                  0},
        MouseCase{"clickBesideTheImage",
                  [](QWindow* w, QPoint, QPoint beside) { QTest::mouseClick(w, Qt::LeftButton, {}, beside); }, 0}),
    [](const auto& info) { return info.param.name; });

struct ChosenCase {
    const char* name;
    QString file;
    // Files are created only for cases with bytes, and the folderNamedJpg case makes a folder
    // instead.
    QByteArray (*bytes)(); // nullptr: the file does not exist
    bool loads;
    int messages;
    // Creates a folder at the chosen path instead of a file.
    bool folder = false;
};

void PrintTo(const ChosenCase& c, std::ostream* os) { *os << c.name; }

class ViewDialogChoice : public ViewTest, public ::testing::WithParamInterface<ChosenCase> {};

TEST_P(ViewDialogChoice, LoadsWithoutTestsOfItsOwnAndReportsOnlyAFileThatCannotBeOpened)
{
    const ChosenCase& c = GetParam();
    const QString base = putPng(QStringLiteral("base.png"), 600, 400);
    const QString path = imageDir() + QLatin1Char('/') + c.file;
    if (c.bytes)
        put(c.file, c.bytes());
    if (c.folder) {
        ASSERT_TRUE(QDir().mkpath(path));
    }
    startWithPictures();
    openFromList(QStringLiteral("base.png"));
    // The scroll offset makes a failed choice's "nothing changes" cover the scroll position as
    // well.
    Form1->ScrollBox1->HScrollBar()->SetValue(20);
    const ViewState before = state();

    answer(path);
    clickImageView();
    ASSERT_EQ(FDialogs.size(), 1u);
    if (c.loads) {
        // A successful load replaces the pixels, yet the status bar still shows base.png's path.
        EXPECT_NE(state().pixels, before.pixels);
        EXPECT_EQ(state().label, before.label);
    } else {
        EXPECT_EQ(state(), before);
    }
    // By the table, only a codec-named path that cannot be opened reports a message: missing.png
    // and the folder album.jpg. An unknown or missing extension fails silently, as do undecodable
    // content and photo.jp.
    EXPECT_EQ(FMessages.size(), c.messages) << FMessages.join(u'\n').toStdString();
}

// page.TIF loads here although LoadImageFile's extension test rejects .tiff, while photo.jp, which
// passes that test, does not load.
INSTANTIATE_TEST_SUITE_P(
    Files, ViewDialogChoice,
    ::testing::Values(ChosenCase{"png", QStringLiteral("good.png"), [] { return png(30, 20); }, true, 0},
                      // No extension test of its own: .jp passes LoadImageFile's test, .tif is a codec's.
                      ChosenCase{"missingPng", QStringLiteral("missing.png"), nullptr, false, 1},
                      ChosenCase{"missingUnknownExtension", QStringLiteral("missing.xyz"), nullptr, false, 0},
                      ChosenCase{"missingNoExtension", QStringLiteral("missing"), nullptr, false, 0},
                      ChosenCase{"textNamedPng", QStringLiteral("notes.png"), text, false, 0},
                      ChosenCase{"jpegNamedJp", QStringLiteral("photo.jp"), [] { return jpeg(30, 20); }, false, 0},
                      ChosenCase{"folderNamedJpg", QStringLiteral("album.jpg"), nullptr, false, 1, true},
                      ChosenCase{"tif", QStringLiteral("page.TIF"), [] { return Tiff({Solid(30, 20, 0xFF445566)}); },
                                 true, 0}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The image drop.

struct DropCase {
    const char* name;
    QStringList files; // under imageDir; "-" for a drag without files
    bool accepted;
    // `{}` is an empty QSize: the drop may be accepted or refused, but the view must stay as it
    // was.
    QSize shows; // empty: nothing changes
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class ImageDrop : public ViewTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(ImageDrop, TakesOnlyADragWhoseFirstFileExistsWithACodecsExtension)
{
    const DropCase& c = GetParam();
    // Every file, folder and link that any case names is created up front, so each case differs
    // only in the paths it drops.
    put(QStringLiteral("Photo.JPG"), jpeg(30, 20));
    put(QStringLiteral("photo.jp"), jpeg(30, 20));
    put(QStringLiteral("photo.tiff"), Tiff({Solid(30, 20, 0xFF112233)}));
    put(QStringLiteral("photo."), jpeg(30, 20));
    put(QStringLiteral("second.png"), png(35, 25));
    put(QStringLiteral("notes.txt"), text());
    put(QStringLiteral("notes.png"), text());
    ASSERT_TRUE(QDir().mkpath(imageDir() + QStringLiteral("/album.jpg")));
    // Relative target, resolved in imageDir, so link.jpg leads to Photo.JPG's 30x20 image.
    makeLink(QStringLiteral("Photo.JPG"), imageDir() + QStringLiteral("/link.jpg"));
    makeLink(QStringLiteral("nowhere.jpg"), imageDir() + QStringLiteral("/dangling.jpg"));
    const QString base = putPng(QStringLiteral("base.png"), 600, 400);
    startWithPictures();
    openFromList(QStringLiteral("base.png"));
    // A vertical offset that an accepted, decodable drop resets to 0 and a refused drop keeps.
    Form1->ScrollBox1->VScrollBar()->SetValue(20);
    const ViewState before = state();
    FRuns.clear();

    QStringList paths;
    for (const QString& f : c.files)
        paths.append(imageDir() + QLatin1Char('/') + f);
    // dropOnImageView reports whether the image view accepted the drag.
    EXPECT_EQ(dropOnImageView(paths), c.accepted);
    const ViewState after = state();
    if (c.shows.isEmpty()) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(runs(QStringLiteral("ImageControl1Change")), 0);
    } else {
        EXPECT_EQ(after.bitmap, c.shows);
        EXPECT_EQ(after.scrollY, 0.0f);
        // A drop loads without touching the status bar, which keeps base.png's path.
        EXPECT_EQ(after.label, before.label);
    }
    EXPECT_TRUE(FMessages.isEmpty());
}

// Only the first file decides, by its existence and extension: textFirst is refused although
// second.png follows, and imageFirst shows 35x25 and ignores notes.txt. A link counts by what it
// leads to. textNamedPng is accepted by name yet changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Drags, ImageDrop,
    ::testing::Values(DropCase{"upperCaseJpg", {QStringLiteral("Photo.JPG")}, true, {30, 20}},
                      DropCase{"partOfAnExtension", {QStringLiteral("photo.jp")}, false, {}},
                      DropCase{"tiff", {QStringLiteral("photo.tiff")}, false, {}},
                      DropCase{"dotAlone", {QStringLiteral("photo.")}, false, {}},
                      DropCase{"folder", {QStringLiteral("album.jpg")}, false, {}},
                      DropCase{"missing", {QStringLiteral("missing.png")}, false, {}},
                      DropCase{"linkToImage", {QStringLiteral("link.jpg")}, true, {30, 20}},
                      DropCase{"danglingLink", {QStringLiteral("dangling.jpg")}, false, {}},
                      DropCase{"noFiles", {}, false, {}},
                      DropCase{"textFirst", {QStringLiteral("notes.txt"), QStringLiteral("second.png")}, false, {}},
                      DropCase{"imageFirst", {QStringLiteral("second.png"), QStringLiteral("notes.txt")}, true, {35, 25}},
                      // Accepted by name; the content cannot be decoded, so the image stays.
                      DropCase{"textNamedPng", {QStringLiteral("notes.png")}, true, {}}),
    [](const auto& info) { return info.param.name; });

// Whatever the user's keys propose, the drop only reads the file: it never tells the source
// that the file was moved, which would have the source delete it.
TEST_F(ViewTest, ADropTakesACopyEvenWhenTheDragProposesAMove)
{
    const QString picture = putPng(QStringLiteral("picture.png"), 30, 20);
    start();
    // No key, Shift and Control each propose a different drop action. Every one must be accepted
    // and end in something other than a move.
    for (const Qt::KeyboardModifiers keys : {Qt::KeyboardModifiers(), Qt::KeyboardModifiers(Qt::ShiftModifier),
                                             Qt::KeyboardModifiers(Qt::ControlModifier)}) {
        Qt::DropAction action = Qt::IgnoreAction;
        // dropAt stores the action the drop settled on in `action`.
        ASSERT_TRUE(dropAt(onImageView(), {picture}, keys, &action)) << int(keys);
        EXPECT_NE(action, Qt::MoveAction) << int(keys);
        EXPECT_EQ(state().bitmap, QSize(30, 20));
    }
}

TEST_F(ViewTest, ADropBesideTheImageOrOnAnotherControlChangesNothing)
{
    const QString small = putPng(QStringLiteral("small.png"), 40, 30);
    // other.png is 50x35, unlike small's 40x30, so a load of it would show in the bitmap size.
    const QString other = putPng(QStringLiteral("other.png"), 50, 35);
    startWithPictures();
    openFromList(QStringLiteral("small.png"));
    const ViewState before = state();
    QWidget* top = Form1->Widget();
    // Four targets in form coordinates: the view area beside the 40x30 image, the file list, the
    // history box and the status bar.
    const QPoint beside = viewArea()->mapTo(top, QPoint(90, 90));
    const QPoint onList = Form1->ListBox1->View()->mapTo(top, QPoint(10, 10));
    const QPoint onHistory = Form1->ComboBox1->View()->mapTo(top, QPoint(10, 10));
    const QPoint onStatus = Form1->Label1->View()->mapTo(top, QPoint(10, 10));
    for (const QPoint& p : {beside, onList, onHistory, onStatus}) {
        EXPECT_FALSE(dropAt(p, {other})) << p.x() << "," << p.y();
        // No refused drop may change anything, including the list selection and the history.
        EXPECT_EQ(state(), before);
    }
    // The same file dropped on the image view itself is taken, which shows the refusals above came
    // from the target alone.
    EXPECT_TRUE(dropOnImageView({other})) << "the image view itself takes it";
    EXPECT_EQ(state().bitmap, QSize(50, 35));
}

} // namespace
