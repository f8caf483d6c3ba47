/*
 * Shows an open-file dialog built from a TOpenDialog's settings, or passes the call to the hook
 * set with SetExecuteHook when one is set. Execute converts the "|"-joined filter text with
 * QtNameFilters and opens a non-native FileDialog. That dialog's accept refuses names in missing
 * folders when ofPathMustExist is set. On confirmation, Execute writes the chosen path and 1-based
 * filter index back into the dialog's fields. SetDefinitionProperty fills those same fields from a
 * form definition's property text, read through FormValues.
 */
#include "Dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

#include "FormValues.h"

namespace {

// One hook for every TOpenDialog, created on first use; an empty function means the real dialog is
// shown.
TOpenDialog::ExecuteHook& hookSlot()
{
    static TOpenDialog::ExecuteHook hook;
    return hook;
}

// Refuses a confirmed name whose folder does not exist, as the path-must-exist option asks.
class FileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    bool PathMustExist = false;

    void accept() override
    {
        const QStringList files = selectedFiles();
        // A directory name passes so the dialog can open it; otherwise the name's parent must be a
        // folder, so "/no/such/a.txt" with no "/no/such" shows the warning and keeps the dialog
        // open.
        if (PathMustExist && !files.isEmpty()) {
            const QFileInfo info(files.first());
            if (!info.isDir() && !QFileInfo(info.absolutePath()).isDir()) {
                QMessageBox::warning(this, windowTitle(), tr("The folder %1 does not exist.").arg(info.absolutePath()));
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

TOpenDialog::TOpenDialog() : FFileName(QString(QChar(0x3000))) {}

void TOpenDialog::SetExecuteHook(ExecuteHook hook) { hookSlot() = std::move(hook); }

QStringList TOpenDialog::QtNameFilters(const QString& filter)
{
    QStringList out;
    const QStringList parts = filter.split(QLatin1Char('|'));
    // Walks label/pattern pairs; a trailing label without patterns is dropped.
    // "Text|*.txt;*.log|All|*" gives "Text (*.txt *.log)" and "All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString label = parts.at(i);
        const QString patterns = QString(parts.at(i + 1)).replace(QLatin1Char(';'), QLatin1Char(' '));
        // The toolkit reads the patterns from the last parentheses of each entry; a label that
        // already names them in parentheses keeps its words only.
        const qsizetype open = label.lastIndexOf(QStringLiteral(" ("));
        // "Images (*.png)" with patterns "*.png" loses its " (*.png)" and gets it back from the
        // patterns, so the entry is never doubled.
        if (open >= 0 && label.endsWith(QLatin1Char(')')))
            label.truncate(open);
        out.append(label + QStringLiteral(" (") + patterns + QLatin1Char(')'));
    }
    return out;
}

bool TOpenDialog::Execute()
{
    if (hookSlot())
        return hookSlot()(*this);

    FileDialog dlg(QApplication::activeWindow());
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // Without ofFileMustExist any typed name is accepted, existing or not.
    dlg.setFileMode(FOptions.count(TOpenOption::ofFileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dlg.PathMustExist = FOptions.count(TOpenOption::ofPathMustExist) > 0;
    dlg.setSizeGripEnabled(FOptions.count(TOpenOption::ofEnableSizing) > 0);
    if (!FTitle.isEmpty())
        dlg.setWindowTitle(FTitle);
    const QStringList filters = QtNameFilters(FFilter);
    if (!filters.isEmpty()) {
        dlg.setNameFilters(filters);
        // An index outside 1..count leaves the toolkit's first filter selected.
        if (FFilterIndex >= 1 && FFilterIndex <= filters.size())
            dlg.selectNameFilter(filters.at(FFilterIndex - 1));
    }
    if (!FInitialDir.isEmpty())
        dlg.setDirectory(FInitialDir);
    if (!FFileName.isEmpty())
        dlg.selectFile(FFileName);
    if (dlg.exec() != QDialog::Accepted)
        return false;
    const QStringList files = dlg.selectedFiles();
    if (files.isEmpty())
        return false;
    FFileName = QDir::toNativeSeparators(files.first());
    // The selected filter text is looked up in the same list that was handed to the dialog; if it
    // is not found, FFilterIndex keeps its previous value.
    const qsizetype chosen = filters.indexOf(dlg.selectedNameFilter());
    if (chosen >= 0)
        FFilterIndex = int(chosen) + 1;
    return true;
}

// Returns false for a name it does not know. For Options it also returns false on an unknown flag,
// and the set then holds only the flags read before that flag.
bool TOpenDialog::SetDefinitionProperty(const QString& name, const QString& value)
{
    if (name == u"FileName") {
        // The value is written as a quoted form-definition string, not as bare text.
        FFileName = FormValues::String(value);
    } else if (name == u"Options") {
        // Options replaces the whole set, so the defaults from the header are gone once the
        // property appears.
        FOptions.clear();
        for (const QString& o : FormValues::Set(value)) {
            if (o == u"ofHideReadOnly")
                FOptions.insert(TOpenOption::ofHideReadOnly);
            else if (o == u"ofPathMustExist")
                FOptions.insert(TOpenOption::ofPathMustExist);
            else if (o == u"ofFileMustExist")
                FOptions.insert(TOpenOption::ofFileMustExist);
            else if (o == u"ofEnableSizing")
                FOptions.insert(TOpenOption::ofEnableSizing);
            else if (o == u"ofAllowMultiSelect")
                FOptions.insert(TOpenOption::ofAllowMultiSelect);
            else
                return false;
        }
    } else if (name == u"FilterIndex") {
        FFilterIndex = FormValues::Int(value);
    } else if (name == u"Left" || name == u"Top") {
        // Its place on the design surface.
    } else {
        return false;
    }
    return true;
}
