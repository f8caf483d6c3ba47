// Drives the main window as a user would: a temporary folder stands in for the executable's
// folder (and holds its settings file), the window is created and shown as at start, and the
// handlers' runs, the folder listings and the message boxes are recorded.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

#include "Support.h"
#include "Unit1.h"

// One run of a handler, with what the window looked like then.
struct HandlerRun {
    QString handler;  // "FormResize", "ImageControl1Change", ...
    QString sender;   // the sender's name ("Form1", "Panel1", ...), empty when none
    bool visible = false;
    bool inCreate = false;
};

// What one "[F]" dialog was opened with.
struct DialogOffer {
    QString fileName;
    QString initialDir;
    int filterIndex = 0;
};

class FormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The executable's stand-in path, its folder (with "/") and its settings file.
    QString exePath() const { return FDir.path() + QStringLiteral("/t590"); }
    QString appPath() const { return FDir.path() + QStringLiteral("/"); }
    QString settingsPath() const { return FDir.path() + QStringLiteral("/t590.ini"); }
    QString tempPath() const { return FDir.path(); }
    // The application-data folder the window finds (not created by the fixture).
    QString appDataPath() const { return FDir.path() + QStringLiteral("/config"); }
    void writeSettings(const QByteArray& content);
    QByteArray readSettings() const;

    // Creates the window as the application does at start and shows it.
    void start();
    // Starts with these entries saved in the history, ahead of the two fixed ones.
    void startWithHistory(const QStringList& saved);
    // A close request, as the window manager sends it.
    void requestClose();

    // User actions.
    void pickHistory(int index);
    void clickFile(int index);
    // The next "[F]" dialogs answer with these paths in turn (an empty path cancels).
    void answerDialogs(const QStringList& paths);
    void clickOpenButton();
    void clickFit();
    void dragSplitterTo(float panelWidth);

    // Lets the event loop catch up (views refresh once per turn).
    static void processEvents();

    QStringList history() const;
    QStringList fileList() const;
    int runs(const QString& handler) const;

    std::vector<HandlerRun> FRuns;
    QStringList FListings;     // folders listed, in order
    QStringList FMessages;     // texts of the failure message boxes
    QStringList FDialogFileNames; // FileName offered by each "[F]" dialog
    std::vector<DialogOffer> FDialogOffers;
    TempFolder FDir;

private:
    std::deque<QString> FAnswers;
};
