// The open-file dialog.
#pragma once

#include <QString>
#include <functional>
#include <set>

#include "Classes.h"

enum class TOpenOption { ofHideReadOnly, ofPathMustExist, ofFileMustExist, ofEnableSizing, ofAllowMultiSelect };
using TOpenOptions = std::set<TOpenOption>;

class TOpenDialog : public TComponent {
public:
    TOpenDialog();

    const QString& FileName() const { return FFileName; }
    void SetFileName(const QString& v) { FFileName = v; }
    const QString& InitialDir() const { return FInitialDir; }
    void SetInitialDir(const QString& v) { FInitialDir = v; }
    // Label|pattern pairs joined by "|".
    const QString& Filter() const { return FFilter; }
    void SetFilter(const QString& v) { FFilter = v; }
    // 1-based index of the preselected pair.
    int FilterIndex() const { return FFilterIndex; }
    void SetFilterIndex(int v) { FFilterIndex = v; }
    const TOpenOptions& Options() const { return FOptions; }
    void SetOptions(const TOpenOptions& v) { FOptions = v; }
    const QString& Title() const { return FTitle; }

    // Shows the modal dialog; true when the user confirmed a file, FileName then holding its
    // full path and FilterIndex the pair chosen.
    bool Execute();

    // The toolkit's filter list for the pairs of a filter text ("Label (*.a *.b)" each).
    static QStringList QtNameFilters(const QString& filter);

    // Stands in for the user while set (tests): called instead of showing the dialog.
    using ExecuteHook = std::function<bool(TOpenDialog& dialog)>;
    static void SetExecuteHook(ExecuteHook hook);

    bool SetDefinitionProperty(const QString& name, const QString& value);

private:
    QString FFileName;
    QString FInitialDir;
    QString FFilter;
    int FFilterIndex = 1;
    TOpenOptions FOptions{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing};
    QString FTitle;
};
