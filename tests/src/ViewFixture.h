// The main window with a folder of generated images: loads through the "[F]" dialog and the file
// list, clicks and drops on the image view through Qt events, and a snapshot of everything a
// load may change.
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWindow>
#include <deque>
#include <ostream>
#include <vector>

#include "Dialogs.h"
#include "FormFixture.h"

// One open-file dialog as it was offered (the "[F]" dialog or the image view's own).
struct DialogSeen {
    const TOpenDialog* dialog = nullptr;
    bool isOpenDialog1 = false;
    QString fileName;
    QString initialDir;
    QString filter;
    QString title;
    int filterIndex = 0;
    TOpenOptions options;
};

// Everything a load or a layout may change.
struct ViewState {
    QSize bitmap;
    qint64 pixels = 0; // the image's identity: a new image, even of the same file, differs
    float width = 0, height = 0;
    float scaleX = 0, scaleY = 0;
    float scrollX = 0, scrollY = 0;
    bool showScrollBars = false;
    QString label;
    QStringList history;
    int historyIndex = 0;
    QStringList files;
    int fileIndex = 0;
    QString dialogFileName; // OpenDialog1's
    bool operator==(const ViewState&) const = default;
};
void PrintTo(const ViewState& s, std::ostream* os);

class ViewTest : public FormTest {
protected:
    void SetUp() override;

    // The folder of the test's images (created empty).
    QString imageDir() const { return FDir.path() + QStringLiteral("/pics"); }
    // Writes bytes under imageDir and returns the path.
    QString put(const QString& name, const QByteArray& bytes) const;
    // A PNG of one colour.
    QString putPng(const QString& name, int width, int height, QRgb colour = 0xFF3366CC) const;

    // The next dialogs, "[F]" or the image view's, answer in turn: an empty path cancels;
    // filterIndex > 0 stands for the user picking that pair.
    void answer(const QString& path, int filterIndex = 0);
    // "[F]" with the dialog confirming the path (LoadImageFile, then the history push).
    void openWithButton(const QString& path);
    // Starts with imageDir as the one saved history entry.
    void startWithPictures();
    // Selects imageDir in the history (listing it anew) and clicks the named file in the list.
    void openFromList(const QString& name);

    QWidget* imageView() const;
    QWidget* viewArea() const; // the scroll box's viewport, the image view's parent
    // A point of the image view, in its own coordinates, that shows in the view area.
    QPoint visiblePoint() const;
    // The window, and visiblePoint() in its coordinates.
    QWindow* window() const;
    QPoint onImageView() const;
    // Mouse input through the window (Qt routes it and makes double clicks) at onImageView().
    void clickImageView(Qt::MouseButton button = Qt::LeftButton);
    void doubleClickImageView();

    // A drag of these files (none: a drag of text alone) brought over a point of the window and
    // dropped there; Qt's routing is followed: the innermost widget under the point, or the
    // nearest parent of it, that takes drops. True when the drop was accepted; action receives
    // what the drop tells the source it did (a move lets the source delete its file).
    bool dropAt(QPoint windowPos, const QStringList& files, Qt::KeyboardModifiers modifiers = {},
                Qt::DropAction* action = nullptr);
    bool dropOnImageView(const QStringList& files);

    ViewState state() const;
    // Runs of ImageControl1Change by sender since the last clear of FRuns.
    QStringList changeSenders() const;
    void setWindowClientSize(int width, int height);

    std::vector<DialogSeen> FDialogs;

private:
    std::deque<std::pair<QString, int>> FViewAnswers;
};

// The fit scale: the smaller of the two ratios, each in single precision.
float ExpectedFitScale(float areaWidth, float areaHeight, int bitmapWidth, int bitmapHeight);
