// Controls: the selected-index rules of the combo and list boxes, the layout pass, the scroll
// box's view area, the codec registry and the open-file dialog.
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Graphics.h"
#include "Support.h"

namespace {

void settle()
{
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
}

// ---- combo box ----

TEST(ComboBox, SetterRaisesOnChangeSynchronouslyAndOnlyOnAChange)
{
    TComboBox c;
    c.Items()->Add(QStringLiteral("a"));
    c.Items()->Add(QStringLiteral("b"));
    std::vector<int> seen;
    c.OnChange = [&](TObject* s) {
        EXPECT_EQ(s, &c);
        seen.push_back(c.ItemIndex()); // already the new value
    };
    c.SetItemIndex(1);
    EXPECT_EQ(seen, std::vector<int>({1}));
    c.SetItemIndex(1);
    EXPECT_EQ(seen.size(), 1u);
    c.SetItemIndex(-1);
    EXPECT_EQ(seen, std::vector<int>({1, -1}));
}

TEST(ComboBox, EntryChangesNeverMoveTheIndexNorRaiseAnything)
{
    TComboBox c;
    for (const char* s : {"a", "b", "c", "d"})
        c.Items()->Add(QString::fromLatin1(s));
    c.SetItemIndex(2);
    int changes = 0;
    c.OnChange = [&](TObject*) { ++changes; };
    c.Items()->Insert(0, QStringLiteral("top"));
    EXPECT_EQ(c.ItemIndex(), 2);
    c.Items()->Delete(2);
    EXPECT_EQ(c.ItemIndex(), 2);
    c.Items()->Add(QStringLiteral("end"));
    c.Items()->Clear();
    EXPECT_EQ(c.ItemIndex(), 2);
    EXPECT_EQ(changes, 0);
    settle();
    EXPECT_EQ(static_cast<QComboBox*>(c.View())->currentIndex(), -1) << "an index naming no entry shows nothing";
}

TEST(ComboBox, AUserPickGoesThroughTheSetterAndAPickOfTheSelectedEntryRaisesNothing)
{
    TComboBox c;
    for (const char* s : {"a", "b", "c"})
        c.Items()->Add(QString::fromLatin1(s));
    settle();
    int changes = 0;
    c.OnChange = [&](TObject*) { ++changes; };
    auto* view = static_cast<QComboBox*>(c.View());
    EXPECT_EQ(view->currentIndex(), -1) << "the toolkit must not select the first entry by itself";
    view->setCurrentIndex(2); // as a pick in the drop-down does
    EXPECT_EQ(c.ItemIndex(), 2);
    EXPECT_EQ(changes, 1);
    view->setCurrentIndex(2);
    EXPECT_EQ(changes, 1);
    // A wheel or key step is a pick too.
    view->setFocus();
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(c.ItemIndex(), 1);
    EXPECT_EQ(changes, 2);
}

TEST(ComboBox, ANestedSetInsideOnChangeRunsOneLevelDeep)
{
    TComboBox c;
    for (const char* s : {"a", "b", "c", "d"})
        c.Items()->Add(QString::fromLatin1(s));
    std::vector<int> seen;
    c.OnChange = [&](TObject*) {
        seen.push_back(c.ItemIndex());
        if (c.ItemIndex() != 0)
            c.SetItemIndex(0);
    };
    c.SetItemIndex(2);
    EXPECT_EQ(seen, std::vector<int>({2, 0}));
}

TEST(ListBoxStrings, IndexOfIgnoresTheCaseOfAsciiLettersOnly)
{
    TListBoxStrings s([] {});
    s.Add(QStringLiteral("/Pics/"));
    s.Add(QStringLiteral("/Ä/"));
    EXPECT_EQ(s.IndexOf(QStringLiteral("/pics/")), 0);
    EXPECT_EQ(s.IndexOf(QStringLiteral("/PICS/")), 0);
    EXPECT_EQ(s.IndexOf(QStringLiteral("/pics")), -1) << "a trailing delimiter makes a difference";
    EXPECT_EQ(s.IndexOf(QStringLiteral("/ä/")), -1) << "letters beyond ASCII compare exactly";
    EXPECT_EQ(s.IndexOf(QStringLiteral("/Ä/")), 1);
}

// ---- list box ----

TEST(ListBox, ClearAndAddKeepTheIndexAndRaiseNothing)
{
    TListBox l;
    for (const char* s : {"a", "b", "c"})
        l.Items()->Add(QString::fromLatin1(s));
    l.SetItemIndex(2);
    int changes = 0;
    l.OnChange = [&](TObject*) { ++changes; };
    l.Items()->Clear();
    EXPECT_EQ(l.ItemIndex(), 2);
    l.Items()->Add(QStringLiteral("x"));
    EXPECT_EQ(l.ItemIndex(), 2);
    EXPECT_EQ(changes, 0);
}

TEST(ListBox, AClickOnTheEntryAtTheStoredIndexRaisesNothingAndAnotherDoes)
{
    TListBox l;
    l.View()->resize(200, 300);
    l.View()->show();
    for (int i = 0; i < 5; ++i)
        l.Items()->Add(QStringLiteral("file%1").arg(i));
    l.SetItemIndex(2);
    settle();
    std::vector<int> seen;
    l.OnChange = [&](TObject*) { seen.push_back(l.ItemIndex()); };
    auto* view = static_cast<QListView*>(l.View());
    const auto click = [&](int row) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
    };
    click(2);
    EXPECT_TRUE(seen.empty());
    click(4);
    click(2);
    EXPECT_EQ(seen, std::vector<int>({4, 2}));
}

TEST(ListBox, SelectionKeysStepFromAnIndexPastTheEnd)
{
    TListBox l;
    for (int i = 0; i < 2; ++i)
        l.Items()->Add(QStringLiteral("f%1").arg(i));
    l.SetItemIndex(5);
    std::vector<int> seen;
    l.OnChange = [&](TObject*) { seen.push_back(l.ItemIndex()); };
    l.UserStep(TListBox::Step::Up, 10);
    EXPECT_EQ(seen, std::vector<int>({4})) << "still past the end";
    l.UserStep(TListBox::Step::Home, 10);
    l.UserStep(TListBox::Step::Down, 10);
    l.UserStep(TListBox::Step::Down, 10); // at the last entry: no change
    EXPECT_EQ(seen, std::vector<int>({4, 0, 1}));
}

// ---- layout ----

TEST(Layout, AlignsInDefinitionOrderWithTheClientAreaLast)
{
    TPanel root;
    root.SetSize(300, 200);
    TPanel client, left1, top, left2, bottom;
    client.SetParent(&root);
    client.SetAlign(TAlignLayout::Client);
    left1.SetParent(&root);
    left1.SetSize(50, 10);
    left1.SetAlign(TAlignLayout::Left);
    top.SetParent(&root);
    top.SetSize(10, 30);
    top.SetAlign(TAlignLayout::Top);
    left2.SetParent(&root);
    left2.SetSize(20, 10);
    left2.SetAlign(TAlignLayout::Left);
    bottom.SetParent(&root);
    bottom.SetSize(10, 40);
    bottom.SetAlign(TAlignLayout::Bottom);
    const auto rect = [](const TControl& c) { return QRectF(c.Left(), c.Top(), c.Width(), c.Height()); };
    EXPECT_EQ(rect(left1), QRectF(0, 0, 50, 200));
    EXPECT_EQ(rect(top), QRectF(50, 0, 250, 30));
    EXPECT_EQ(rect(left2), QRectF(50, 30, 20, 170)) << "the bottom control comes later in the order";
    EXPECT_EQ(rect(bottom), QRectF(70, 160, 230, 40));
    EXPECT_EQ(rect(client), QRectF(70, 30, 230, 130));

    std::vector<QString> resized;
    left1.OnResize = [&](TObject*) {
        resized.push_back(QStringLiteral("left1"));
        EXPECT_EQ(client.Width(), 200.0f) << "the whole tree is laid out before any OnResize runs";
    };
    client.OnResize = [&](TObject*) { resized.push_back(QStringLiteral("client")); };
    left1.SetWidth(80);
    EXPECT_EQ(resized, std::vector<QString>({QStringLiteral("left1"), QStringLiteral("client")}));
    left1.OnResize = nullptr;
    left1.SetWidth(-5);
    EXPECT_EQ(left1.Width(), 0.0f) << "a negative width is taken as 0";
}

// ---- scroll box ----

TEST(ScrollBox, TheViewAreaLosesTheRoomOfEachShownBar)
{
    TScrollBox box;
    box.SetSize(200, 100);
    TImageControl image;
    image.SetParent(&box);
    QImage pixels(10, 10, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    image.Bitmap()->Assign(pixels);
    struct {
        float w, h;
        bool show;
        float cw, ch;
    } cases[] = {
        {50, 50, true, 200, 100},                                    // fits
        {300, 50, true, 200, 100 - TScrollBox::BarThickness},        // too wide
        {50, 300, true, 200 - TScrollBox::BarThickness, 100},        // too tall
        {195, 95, true, 200, 100},                                   // fits exactly without bars
        {195, 150, true, 200 - TScrollBox::BarThickness, 100 - TScrollBox::BarThickness}, // the vertical bar narrows it below 195
        {300, 300, false, 200, 100},                                 // bars switched off
    };
    for (const auto& c : cases) {
        image.SetSize(c.w, c.h);
        box.SetShowScrollBars(c.show);
        EXPECT_EQ(box.ClientWidth(), c.cw) << c.w << "x" << c.h;
        EXPECT_EQ(box.ClientHeight(), c.ch) << c.w << "x" << c.h;
    }
}

TEST(ScrollBox, PositionsStayWithinTheRange)
{
    TScrollBox box;
    box.SetSize(100, 100);
    TImageControl image;
    image.SetParent(&box);
    QImage pixels(10, 10, QImage::Format_RGB32);
    image.Bitmap()->Assign(pixels);
    image.SetSize(500, 100 - TScrollBox::BarThickness);
    box.HScrollBar()->SetValue(1000);
    EXPECT_EQ(box.HScrollBar()->Value(), 400.0f);
    box.HScrollBar()->SetValue(-3);
    EXPECT_EQ(box.HScrollBar()->Value(), 0.0f);
    box.HScrollBar()->SetValue(400);
    image.Scale()->SetX(0.5f); // content now 250 wide
    EXPECT_EQ(box.HScrollBar()->Value(), 150.0f);
}

// ---- bitmap and codecs ----

TEST(Bitmap, ReportsASizeChangeAndThePixelWrite)
{
    TBitmap b;
    int changes = 0;
    b.SetOnChange([&] { ++changes; });
    b.Assign(QImage(4, 3, QImage::Format_RGB32));
    EXPECT_EQ(changes, 2);
    b.Assign(QImage(4, 3, QImage::Format_RGB32));
    EXPECT_EQ(changes, 3);
    EXPECT_FALSE(b.LoadFromFile(QStringLiteral("/nonexistent/x.txt"))) << "no codec takes .txt";
    EXPECT_THROW(b.LoadFromFile(QStringLiteral("/nonexistent/x.png")), EFOpenError);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(b.Width(), 4);
}

TEST(Codecs, ReportTheEightTypesInOrderAndTheFilterPairs)
{
    EXPECT_EQ(TBitmapCodecManager::GetFileTypes(),
              QStringLiteral("*.bmp;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.ico;*.wmp"));
    const QStringList f = TBitmapCodecManager::GetFilterString().split(u'|');
    ASSERT_EQ(f.size(), 18);
    EXPECT_TRUE(f[0].endsWith(QStringLiteral(" (*.bmp;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.ico;*.wmp)")));
    EXPECT_EQ(f[1], TBitmapCodecManager::GetFileTypes());
    const char* exts[] = {".bmp", ".jpg", ".jpeg", ".png", ".gif", ".tif", ".ico", ".wmp"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(f[2 + 2 * i].endsWith(QStringLiteral(" (*") + QLatin1String(exts[i]) + u')')) << exts[i];
        EXPECT_EQ(f[3 + 2 * i], QStringLiteral("*") + QLatin1String(exts[i]));
    }
    EXPECT_EQ(f[4].section(u'(', 0, 0), f[6].section(u'(', 0, 0)) << ".jpg and .jpeg share a description";
}

TEST(Codecs, TakeAnExtensionOnlyWhenItEqualsACodecsInAnyCase)
{
    struct {
        const char* path;
        bool taken;
    } cases[] = {{"/p/a.JPG", true}, {"/p/a.Png", true}, {"/p/a.wmp", true},  {"/p/a.jp", false},
                 {"/p/a.tiff", false}, {"/p/a.", false}, {"/p/README", false}, {"/p.png/x", false},
                 {"/p/.png", true}};
    for (const auto& c : cases)
        EXPECT_EQ(TBitmapCodecManager::IsCodedExists(QString::fromUtf8(c.path)), c.taken) << c.path;
}

// ---- open-file dialog ----

TEST(OpenDialog, FilterPairsBecomeTheToolkitsFilterList)
{
    EXPECT_EQ(TOpenDialog::QtNameFilters(QStringLiteral("All (*.a;*.b)|*.a;*.b|Bee (*.b)|*.b")),
              QStringList({QStringLiteral("All (*.a *.b)"), QStringLiteral("Bee (*.b)")}));
    EXPECT_EQ(TOpenDialog::QtNameFilters(QStringLiteral("Plain|*.x")), QStringList({QStringLiteral("Plain (*.x)")}));
}

TEST(OpenDialog, ShowsItsSettingsAndReturnsTheTypedPathAndTheChosenPair)
{
    TempFolder dir;
    TOpenDialog d;
    EXPECT_EQ(d.FileName(), QString(QChar(0x3000)));
    d.SetInitialDir(dir.path());
    d.SetFilter(TBitmapCodecManager::GetFilterString());
    d.SetOptions({TOpenOption::ofHideReadOnly, TOpenOption::ofPathMustExist, TOpenOption::ofEnableSizing});
    const QString typed = dir.path() + QStringLiteral("/missing.png");
    bool checked = false;
    QTimer::singleShot(0, [&] {
        auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(fd, nullptr);
        checked = true;
        EXPECT_EQ(fd->directory().absolutePath(), dir.path());
        EXPECT_EQ(fd->nameFilters().size(), 9);
        EXPECT_EQ(fd->selectedNameFilter(), fd->nameFilters().value(0));
        auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->text(), QString(QChar(0x3000)));
        fd->selectNameFilter(fd->nameFilters().value(4));
        edit->setText(typed);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    ASSERT_TRUE(d.Execute()) << "a file that does not exist is confirmed: it need not exist";
    EXPECT_TRUE(checked);
    EXPECT_EQ(d.FileName(), typed);
    EXPECT_EQ(d.FilterIndex(), 5);
}

} // namespace
