/*
 * Runs the viewer's main window: a folder combo, a list of that folder's image files and a picture
 * view. FormCreate puts the executable's folder and the roaming app-data folder in the combo, and
 * ReadSettings inserts the saved history ahead of them. Picking a folder, through the open dialog
 * or the combo, moves it to the top and refills the list through FillFileList. Picking a list
 * entry loads that file through LoadImageFile, which goes on to ImageControl1Change and, in fit
 * mode, FormResize. FormClose saves the window, the panel and the history back to the ini file.
 */
#include "Unit1.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Directory.h"
#include "Graphics.h"
#include "IniFiles.h"
#include "NumberText.h"
#include "Paths.h"
#include "SysUtils.h"

// The form definition text, which FormClass passes on together with the name table below.
extern const char* const Unit1_FormDefinition;

TForm1* Form1 = nullptr;

// Builds the table on the first call, as a function-local static, and returns that same object on
// every later call. Each string must match a name in the form definition, so renaming a member
// means changing its string here too.
const TFormClass& TForm1::FormClass()
{
    static const TFormClass info = [] {
        TFormClass c;
        c.Definition = Unit1_FormDefinition;
        c.Field(QStringLiteral("StatusBar1"), &TForm1::StatusBar1)
            .Field(QStringLiteral("Label1"), &TForm1::Label1)
            .Field(QStringLiteral("Panel1"), &TForm1::Panel1)
            .Field(QStringLiteral("ImageControl1"), &TForm1::ImageControl1)
            .Field(QStringLiteral("ScrollBox1"), &TForm1::ScrollBox1)
            .Field(QStringLiteral("CheckBox1"), &TForm1::CheckBox1)
            .Field(QStringLiteral("ListBox1"), &TForm1::ListBox1)
            .Field(QStringLiteral("OpenDialog1"), &TForm1::OpenDialog1)
            .Field(QStringLiteral("Splitter1"), &TForm1::Splitter1)
            .Field(QStringLiteral("Panel2"), &TForm1::Panel2)
            .Field(QStringLiteral("Button1"), &TForm1::Button1)
            .Field(QStringLiteral("ComboBox1"), &TForm1::ComboBox1)
            .Method(QStringLiteral("FormCreate"), &TForm1::FormCreate)
            .Method(QStringLiteral("FormClose"), &TForm1::FormClose)
            .Method(QStringLiteral("FormResize"), &TForm1::FormResize)
            .Method(QStringLiteral("ImageControl1Change"), &TForm1::ImageControl1Change)
            .Method(QStringLiteral("Button1Click"), &TForm1::Button1Click)
            .Method(QStringLiteral("CheckBox1Change"), &TForm1::CheckBox1Change)
            .Method(QStringLiteral("ComboBox1Change"), &TForm1::ComboBox1Change)
            .Method(QStringLiteral("ListBox1Change"), &TForm1::ListBox1Change);
        return c;
    }();
    return info;
}

// ---- set-up and close ----

void TForm1::FormCreate(TObject* /*Sender*/)
{
    // AppPath keeps the executable's folder: the open dialog starts there, and it becomes one of
    // the two fixed combo entries.
    AppPath = ExtractFilePath(GetModuleFileName());
    Label1->SetText(QString());
    OpenDialog1->SetInitialDir(AppPath);
    OpenDialog1->SetFilter(TBitmapCodecManager::GetFilterString());
    // The fixed folders go in first; ReadSettings then inserts the history ahead of them, so they
    // end up last, which is what the Count - 2 in WriteSettings counts on.
    ComboBox1->Items()->Clear();
    ComboBox1->Items()->Add(AppPath);
    ComboBox1->Items()->Add(GetRoamingAppDataFolder());
    ReadSettings();
}

// Settings are written on every close of the form, whatever the close action.
void TForm1::FormClose(TObject* /*Sender*/, TCloseAction& /*Action*/) { WriteSettings(); }

// ---- image view and fit mode ----

namespace {

// The scale that fits a bitmap into the view area: the smaller of the two ratios, each in
// single precision.
float FitScale(float areaWidth, float areaHeight, int bitmapWidth, int bitmapHeight)
{
    // Example: an 800x600 area and a 1600x900 bitmap give 0.5 and about 0.667, so 0.5 is returned
    // and the whole picture fits, with a gap below it.
    const float widthRatio = areaWidth / float(bitmapWidth);
    const float heightRatio = areaHeight / float(bitmapHeight);
    return widthRatio > heightRatio ? heightRatio : widthRatio;
}

} // namespace

void TForm1::FormResize(TObject* /*Sender*/)
{
    TBitmap* bitmap = ImageControl1->Bitmap();
    // With no picture, the control fills the scroll area and the scroll bars are shown, whether
    // fit mode is on or off.
    if (bitmap->IsEmpty()) {
        ImageControl1->SetWidth(ScrollBox1->ClientWidth());
        ImageControl1->SetHeight(ScrollBox1->ClientHeight());
        ScrollBox1->SetShowScrollBars(true);
        return;
    }
    // Without fit mode, the scale that ImageControl1Change set (1) stays, and the scroll bars are
    // used for panning.
    if (!CheckBox1->IsChecked())
        return;
    const float areaWidth = ScrollBox1->ClientWidth();
    const float areaHeight = ScrollBox1->ClientHeight();
    const float scale = FitScale(areaWidth, areaHeight, bitmap->Width(), bitmap->Height());
    // The same factor on both axes keeps the picture's aspect ratio.
    ImageControl1->Scale()->SetX(scale);
    ImageControl1->Scale()->SetY(scale);
}

void TForm1::ImageControl1Change(TObject* Sender)
{
    TBitmap* bitmap = ImageControl1->Bitmap();
    if (bitmap->IsEmpty())
        return;
    // Returns to actual size at the scroll origin and sizes the control to the bitmap's pixels;
    // only then does fit mode rescale it through FormResize.
    ImageControl1->Scale()->SetX(1);
    ImageControl1->Scale()->SetY(1);
    ScrollBox1->HScrollBar()->SetValue(0);
    ScrollBox1->VScrollBar()->SetValue(0);
    ImageControl1->SetWidth(float(bitmap->Width()));
    ImageControl1->SetHeight(float(bitmap->Height()));
    if (CheckBox1->IsChecked())
        FormResize(Sender);
}

void TForm1::CheckBox1Change(TObject* Sender)
{
    // Scroll bars are hidden while fitting. Redoing the layout means that clearing the box brings
    // the picture back to scale 1 at its top-left corner.
    ScrollBox1->SetShowScrollBars(!CheckBox1->IsChecked());
    ImageControl1Change(Sender);
}

// ---- image loading ----

void TForm1::LoadImageFile(const QString& FileName)
{
    // Pos is 1-based and returns 0 when nothing is found. The extension only has to occur
    // somewhere in the lowercase list of file types.
    const QString fileTypes = LowerCase(TBitmapCodecManager::GetFileTypes());
    const QString ext = ExtractFileExt(LowerCase(FileName));
    if (Pos(ext, fileTypes) < 1)
        return; // an empty extension is never found
    if (!FileExists(FileName))
        return;
    // A failing or throwing LoadFromFile leaves the layout and the label as they were; the label
    // names the file only after a load that succeeds.
    try {
        if (!ImageControl1->Bitmap()->LoadFromFile(FileName))
            return;
        ImageControl1Change(this);
        Label1->SetText(FileName);
    } catch (...) {
        // A file that cannot be shown changes nothing and reports nothing.
    }
}

// ---- file list ----

void TForm1::FillFileList()
{
    const int folderIndex = ComboBox1->ItemIndex();
    // The index is checked before it is used. On a bad index the old list stays, because the Clear
    // below comes after this check.
    if (ComboBox1->Items()->Count() == 0 || folderIndex < 0 || folderIndex >= ComboBox1->Items()->Count())
        return;
    const QString folder = ComboBox1->Items()->Strings(folderIndex);
    const QString fileTypes = LowerCase(TBitmapCodecManager::GetFileTypes());
    ListBox1->Items()->Clear();
    // Every file in the folder is listed, and only names whose extension occurs in the type list
    // are added, without their folder.
    const QStringList files = TDirectory::GetFiles(folder, QStringLiteral("*"));
    for (const QString& path : files) {
        const QString name = ExtractFileName(path);
        const QString ext = ExtractFileExt(LowerCase(name));
        if (Pos(ext, fileTypes) > 0)
            ListBox1->Items()->Add(name);
    }
}

void TForm1::ListBox1Change(TObject* /*Sender*/)
{
    const int folderIndex = ComboBox1->ItemIndex();
    if (ComboBox1->Items()->Count() == 0 || folderIndex < 0 || folderIndex >= ComboBox1->Items()->Count())
        return;
    const QString folder = ComboBox1->Items()->Strings(folderIndex);
    const int fileIndex = ListBox1->ItemIndex();
    if (ListBox1->Items()->Count() == 0 || fileIndex < 0 || fileIndex >= ListBox1->Items()->Count())
        return;
    const QString name = ListBox1->Items()->Strings(fileIndex);
    // Rebuilds the full path from the selected folder and the bare name that FillFileList stored.
    LoadImageFile(TPath::Combine(folder, name));
}

// ---- folder history and the open button ----

void TForm1::Button1Click(TObject* /*Sender*/)
{
    if (!OpenDialog1->Execute())
        return;
    const QString path = OpenDialog1->FileName();
    LoadImageFile(path);
    const QString folder = ExtractFilePath(path);

    // History push: an equal entry near the top moves up; a full history drops its entry 20.
    const int a = ComboBox1->Items()->IndexOf(folder);
    // IndexOf returns -1 when the folder is absent. Example: with 21 history entries and 2 fixed
    // ones (23 in all), a new folder first deletes index 20, the oldest history entry, and the
    // insert brings the count back to 23. An existing entry at index 20 or later, a fixed folder
    // included, stays in place and a second copy goes on top.
    if (a >= 0 && a <= 19)
        ComboBox1->Items()->Delete(a);
    else if (a == -1 && ComboBox1->Items()->Count() > 22)
        ComboBox1->Items()->Delete(20);
    ComboBox1->Items()->Insert(0, folder);

    // Selects the new top entry and lists its files.
    ComboBox1->SetItemIndex(0);
    FillFileList();
}

void TForm1::ComboBox1Change(TObject* /*Sender*/)
{
    // Example with 5 entries: choosing index 1 or 2 moves that entry to the top, while choosing 0,
    // 3 or 4 moves nothing. FillFileList runs in every case.
    const int i = ComboBox1->ItemIndex();
    // Move to top; the first entry and the last two stay where they are.
    if (i >= 1 && i <= ComboBox1->Items()->Count() - 3) {
        const QString folder = ComboBox1->Items()->Strings(i);
        ComboBox1->Items()->Delete(i);
        ComboBox1->Items()->Insert(0, folder);
        ComboBox1->SetItemIndex(0);
    }
    FillFileList();
}

// ---- settings ----

namespace {

// The executable's path with its extension replaced by .ini.
QString SettingsPath() { return ChangeFileExt(GetModuleFileName(), QStringLiteral(".ini")); }

// The indices i (1 <= i <= n) of the keys "S" + i present in the section, in rising order. A
// missing key reads as empty and is skipped anyway, so only present ones need reading, and a
// huge N costs nothing.
std::vector<qint64> SavedEntryIndices(TIniFile& ini, int n)
{
    std::vector<qint64> indices;
    for (const QString& key : ini.ReadSection(QStringLiteral("Cbb1"))) {
        // Skips keys that are too short, that do not start with S or s, or that have a leading
        // zero; "S01" is never read, because ReadSettings looks up "S" + IntToStr(i), which never
        // produces that key.
        if (key.size() < 2 || (key.at(0) != u'S' && key.at(0) != u's') || key.at(1) == u'0')
            continue;
        bool ok = false;
        const QStringView digits = QStringView(key).mid(1);
        // Digits only, so signs and spaces, which toLongLong might accept, are rejected.
        if (!std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            continue;
        // ok is false when the digits overflow a qint64; such keys are dropped along with indices
        // outside 1..n.
        const qint64 i = digits.toLongLong(&ok);
        if (ok && i >= 1 && i <= n)
            indices.push_back(i);
    }
    // Sorting and then removing duplicates turns keys that differ only in case, such as "S3" and
    // "s3", into a single index 3, so that entry is read once.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

} // namespace

void TForm1::ReadSettings()
{
    // The unique_ptr frees the ini file on every path, a caught exception included.
    const auto ini = std::make_unique<TIniFile>(SettingsPath());
    try {
        // Applied through the global Form1, not through this. A missing key gives 0, 0, 320 and
        // 240, and 150 for the panel width.
        Form1->SetLeft(ini->ReadInteger(QStringLiteral("Form"), QStringLiteral("X"), 0));
        Form1->SetTop(ini->ReadInteger(QStringLiteral("Form"), QStringLiteral("Y"), 0));
        Form1->SetWidth(ini->ReadInteger(QStringLiteral("Form"), QStringLiteral("W"), 320));
        Form1->SetHeight(ini->ReadInteger(QStringLiteral("Form"), QStringLiteral("H"), 240));
        Panel1->SetWidth(DoubleToSingle(ini->ReadFloat(QStringLiteral("Pan1"), QStringLiteral("W"), 150)));
        const int n = ini->ReadInteger(QStringLiteral("Cbb1"), QStringLiteral("N"), 0);
        // A missing N reads as 0, and a negative one is written when the combo had fewer than two
        // entries; both load no history.
        if (n > 0) {
            // k counts only the inserted entries, so the history keeps its key order and stays
            // ahead of the two fixed folders.
            int k = 0;
            for (const qint64 i : SavedEntryIndices(*ini, n)) {
                QString entry = ini->ReadString(QStringLiteral("Cbb1"), QStringLiteral("S") + IntToStr(i), QString());
                // Example: a stored "\"/a/b/\"" becomes "/a/b/".
                if (!entry.isEmpty() && entry.at(0) == u'"')
                    entry = entry.mid(1, entry.size() - 2); // drops the last character, whatever it is
                // An entry that is empty after stripping, such as a stored pair of quotes, is
                // skipped and takes no position.
                if (entry.isEmpty())
                    continue;
                ComboBox1->Items()->Insert(k, entry);
                ++k;
            }
        }
    } catch (...) {
        // A damaged settings file never stops the start; what was applied stays.
    }
}

void TForm1::WriteSettings()
{
    const auto ini = std::make_unique<TIniFile>(SettingsPath());
    try {
        ini->WriteInteger(QStringLiteral("Form"), QStringLiteral("X"), Form1->Left());
        ini->WriteInteger(QStringLiteral("Form"), QStringLiteral("Y"), Form1->Top());
        ini->WriteInteger(QStringLiteral("Form"), QStringLiteral("W"), Form1->Width());
        ini->WriteInteger(QStringLiteral("Form"), QStringLiteral("H"), Form1->Height());
        ini->WriteFloat(QStringLiteral("Pan1"), QStringLiteral("W"), double(Panel1->Width()));
        // Saves every entry but the last two. With fewer than two entries n is negative, the loop
        // writes nothing, and ReadSettings ignores that N. Keys above n left from earlier saves
        // stay in the file, but they are never read because reading stops at N.
        const int n = ComboBox1->Items()->Count() - 2;
        ini->WriteInteger(QStringLiteral("Cbb1"), QStringLiteral("N"), n);
        // Entry i - 1 goes under key S{i}, so S1 holds the top entry. The quotes around it are the
        // ones that ReadSettings strips.
        for (int i = 1; i <= n; ++i)
            ini->WriteString(QStringLiteral("Cbb1"), QStringLiteral("S") + IntToStr(i),
                             QStringLiteral("\"") + ComboBox1->Items()->Strings(i - 1) + QStringLiteral("\""));
    } catch (...) {
        // An unwritable settings file only cuts the save short.
    }
}
