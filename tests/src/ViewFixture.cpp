/*
 * Extends the form fixture for the image view. Its `SetUp` writes an images folder and replaces
 * the base dialog hook with one that records every dialog as `DialogSeen` and answers from its own
 * queue, optionally with a filter index. The helpers open images by the button, the file list or a
 * simulated drop, click the view, resize the window and take a `ViewState` snapshot of the view
 * and its controls. `ExpectedFitScale` gives the scale the tests expect when the image is fitted
 * to its area.
 */
#include "ViewFixture.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <cmath>

#include "FileNames.h"
#include "Graphics.h"
#include "ImageFixtures.h"

void PrintTo(const ViewState& s, std::ostream* os)
{
    *os << "{bitmap " << s.bitmap.width() << "x" << s.bitmap.height() << " #" << s.pixels << ", view " << s.width
        << "x" << s.height << ", scale " << s.scaleX << "," << s.scaleY << ", scroll " << s.scrollX << ","
        << s.scrollY << ", bars " << s.showScrollBars << ", label \"" << s.label.toStdString() << "\", history "
        << s.history.size() << "@" << s.historyIndex << ", files " << s.files.size() << "@" << s.fileIndex
        << ", dialog \"" << s.dialogFileName.toStdString() << "\"}";
}

// Takes the smaller of the two ratios, so the whole bitmap fits: an area of 400x300 with a bitmap
// of 800x400 gives min(0.5, 0.75) = 0.5.
float ExpectedFitScale(float areaWidth, float areaHeight, int bitmapWidth, int bitmapHeight)
{
    const float w = areaWidth / float(bitmapWidth);
    const float h = areaHeight / float(bitmapHeight);
    return w > h ? h : w;
}

void ViewTest::SetUp()
{
    // Runs the base setup first, because the hook installed next replaces the one set there;
    // `answerDialogs` and `FDialogOffers` then go unused by dialogs.
    FormTest::SetUp();
    ASSERT_TRUE(QDir().mkpath(imageDir()));
    // Stands for the user in every dialog, the "[F]" one and the image view's own.
    TOpenDialog::SetExecuteHook([this](TOpenDialog& d) {
        DialogSeen seen;
        seen.dialog = &d;
        // `Form1` is null until `start`, so dialogs opened before it are never counted as
        // `OpenDialog1`.
        seen.isOpenDialog1 = Form1 && &d == Form1->OpenDialog1;
        seen.fileName = d.FileName();
        seen.initialDir = d.InitialDir();
        seen.filter = d.Filter();
        seen.title = d.Title();
        seen.filterIndex = d.FilterIndex();
        seen.options = d.Options();
        FDialogs.push_back(seen);
        if (FViewAnswers.empty())
            return false;
        const auto [path, filterIndex] = FViewAnswers.front();
        FViewAnswers.pop_front();
        if (path.isEmpty())
            return false;
        d.SetFileName(path);
        // A filter index of 0 or less leaves the dialog's own filter choice unchanged.
        if (filterIndex > 0)
            d.SetFilterIndex(filterIndex);
        return true;
    });
}

QString ViewTest::put(const QString& name, const QByteArray& bytes) const
{
    const QString path = imageDir() + QLatin1Char('/') + name;
    // A non-fatal check, so the path is returned even when writing fails.
    EXPECT_TRUE(fixtures::WriteFile(path, bytes)) << path.toStdString();
    return path;
}

QString ViewTest::putPng(const QString& name, int width, int height, QRgb colour) const
{
    return put(name, fixtures::Png(fixtures::Solid(width, height, colour)));
}

void ViewTest::answer(const QString& path, int filterIndex) { FViewAnswers.emplace_back(path, filterIndex); }

void ViewTest::openWithButton(const QString& path)
{
    // Queued before the click, since the dialog is answered while the click is being handled.
    answer(path);
    clickOpenButton();
}

void ViewTest::startWithPictures()
{
    // The saved history holds one entry, the images folder with a trailing "/", ahead of the fixed
    // entries.
    writeSettings("[Cbb1]\nN=1\nS1=\"" + imageDir().toUtf8() + "/\"\n");
    start();
}

void ViewTest::openFromList(const QString& name)
{
    // Must be in the history, which holds only when the window was started with
    // `startWithPictures`.
    const int folder = history().indexOf(imageDir() + QLatin1Char('/'));
    ASSERT_GE(folder, 0) << "start with startWithPictures()";
    // Picks the folder again only when it is not selected or its listing lacks `name`.
    if (Form1->ComboBox1->ItemIndex() != folder || !fileList().contains(name)) {
        // A pick of the selected entry lists nothing anew: pick the executable's folder first.
        if (Form1->ComboBox1->ItemIndex() == folder)
            pickHistory(int(history().indexOf(appPath())));
        pickHistory(int(history().indexOf(imageDir() + QLatin1Char('/'))));
    }
    const int file = int(fileList().indexOf(name));
    ASSERT_GE(file, 0) << name.toStdString();
    clickFile(file);
}

QWidget* ViewTest::imageView() const { return Form1->ImageControl1->View(); }
QWidget* ViewTest::viewArea() const { return imageView()->parentWidget(); }

// Three pixels inside the visible part, so the point lies on the view even when it is partly
// scrolled out.
QPoint ViewTest::visiblePoint() const
{
    return imageView()->visibleRegion().boundingRect().topLeft() + QPoint(3, 3);
}

QWindow* ViewTest::window() const { return Form1->Widget()->windowHandle(); }

// QTest clicks are delivered to the window, so the point is mapped into top-level widget
// coordinates.
QPoint ViewTest::onImageView() const { return imageView()->mapTo(Form1->Widget(), visiblePoint()); }

void ViewTest::clickImageView(Qt::MouseButton button)
{
    QTest::mouseClick(window(), button, {}, onImageView());
    processEvents();
}

void ViewTest::doubleClickImageView()
{
    QTest::mouseDClick(window(), Qt::LeftButton, {}, onImageView());
    processEvents();
}

bool ViewTest::dropAt(QPoint windowPos, const QStringList& files, Qt::KeyboardModifiers modifiers,
                      Qt::DropAction* action)
{
    QWidget* top = Form1->Widget();
    // Walks up from the innermost widget at the point to the first one accepting drops, stopping
    // after the top widget.
    QWidget* target = top->childAt(windowPos);
    while (target && !target->acceptDrops())
        target = target == top ? nullptr : target->parentWidget();
    if (!target)
        return false;
    QMimeData mime;
    if (files.isEmpty()) {
        // With no files the drag carries plain text only, and no URLs.
        mime.setText(QStringLiteral("just text"));
    } else {
        QList<QUrl> urls;
        for (const QString& f : files) // as a file manager names a file: its bytes, percent-encoded
            urls.append(QUrl::fromEncoded("file://" + EncodeFileName(f).toPercentEncoding("/")));
        mime.setUrls(urls);
    }
    const QPoint pos = target->mapFrom(top, windowPos);
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(pos, actions, &mime, Qt::LeftButton, modifiers);
    // Each event starts out ignored, so its acceptance reflects only what the target did.
    enter.ignore();
    QApplication::sendEvent(target, &enter);
    bool accepted = enter.isAccepted();
    if (accepted) {
        QDragMoveEvent move(pos, actions, &mime, Qt::LeftButton, modifiers);
        move.ignore();
        QApplication::sendEvent(target, &move);
        accepted = move.isAccepted();
    }
    if (!accepted) {
        // Qt delivers no drop to a widget that refused the drag.
        QDragLeaveEvent leave;
        QApplication::sendEvent(target, &leave);
        processEvents();
        return false;
    }
    // Sent only after enter and move were both accepted, the same order Qt uses.
    QDropEvent drop(QPointF(pos), actions, &mime, Qt::LeftButton, modifiers);
    drop.ignore();
    QApplication::sendEvent(target, &drop);
    processEvents();
    // The caller may pass null when it does not need the chosen action.
    if (action)
        *action = drop.dropAction();
    return drop.isAccepted();
}

bool ViewTest::dropOnImageView(const QStringList& files)
{
    return dropAt(onImageView(), files);
}

ViewState ViewTest::state() const
{
    ViewState s;
    TImageControl* ic = Form1->ImageControl1;
    s.bitmap = QSize(ic->Bitmap()->Width(), ic->Bitmap()->Height());
    // The cache key identifies the pixel data, so a new or changed image shows up as a different
    // number.
    s.pixels = ic->Bitmap()->Image().cacheKey();
    s.width = ic->Width();
    s.height = ic->Height();
    s.scaleX = ic->Scale()->X();
    s.scaleY = ic->Scale()->Y();
    s.scrollX = Form1->ScrollBox1->HScrollBar()->Value();
    s.scrollY = Form1->ScrollBox1->VScrollBar()->Value();
    s.showScrollBars = Form1->ScrollBox1->ShowScrollBars();
    s.label = Form1->Label1->Text();
    s.history = history();
    s.historyIndex = Form1->ComboBox1->ItemIndex();
    s.files = fileList();
    s.fileIndex = Form1->ListBox1->ItemIndex();
    s.dialogFileName = Form1->OpenDialog1->FileName();
    return s;
}

QStringList ViewTest::changeSenders() const
{
    QStringList senders;
    for (const HandlerRun& r : FRuns)
        if (r.handler == u"ImageControl1Change")
            senders.append(r.sender);
    return senders;
}

void ViewTest::setWindowClientSize(int width, int height)
{
    // Frame size is the outer size minus the rounded client size: with `Width` 810 and
    // `ClientWidth` 800.4 the frame is 10, so a client width of 640 needs an outer width of 650.
    const int frameW = Form1->Width() - int(std::lround(Form1->ClientWidth()));
    const int frameH = Form1->Height() - int(std::lround(Form1->ClientHeight()));
    Form1->SetBounds(Form1->Left(), Form1->Top(), width + frameW, height + frameH);
    processEvents();
}
