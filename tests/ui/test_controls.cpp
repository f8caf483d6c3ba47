// Controls: the selected-index rules of the combo and list boxes, the layout pass, the scroll
// box's view area, the codec registry and the open-file dialog.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QTest>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "Graphics.h"
#include "Paths.h"
#include "Support.h"

namespace {

void settle()
{
    // Three rounds of event processing let events posted while other events were being handled
    // take effect before a check.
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
    // OnChange runs inside SetItemIndex, once for each real change. Setting 1 twice records one
    // event, and -1 counts as an ordinary change.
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
    // Insert, Delete, Add and Clear all leave the index at 2. This holds even after Clear, when no
    // entry is at 2 any more, and none of them raises OnChange.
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
    // The combo must keep the toolkit from selecting the first entry after the Adds.
    EXPECT_EQ(view->currentIndex(), -1) << "the toolkit must not select the first entry by itself";
    // A toolkit index change is handled as a user pick through the setter: the index becomes 2 and
    // OnChange runs once. Repeating the same index raises nothing.
    view->setCurrentIndex(2); // as a pick in the drop-down does
    EXPECT_EQ(c.ItemIndex(), 2);
    EXPECT_EQ(changes, 1);
    view->setCurrentIndex(2);
    EXPECT_EQ(changes, 1);
    // A wheel or key step is a pick too.
    view->setFocus();
    // Up moves from 2 to 1, which is the second change.
    QTest::keyClick(view, Qt::Key_Up);
    EXPECT_EQ(c.ItemIndex(), 1);
    EXPECT_EQ(changes, 2);
}

// The history's box reacts to keys, the wheel and its drop-down list: each gesture that selects
// an entry goes through the index (OnChange once), the rest leave the index and the box alone.
TEST(ComboBox, KeysWheelAndTheDropDownSelectOnlyThroughTheIndex)
{
    TComboBox c;
    for (const char* s : {"apple", "banana", "blueberry", "cherry"})
        c.Items()->Add(QString::fromLatin1(s));
    auto* view = static_cast<QComboBox*>(c.View());
    view->resize(120, 25);
    view->show();
    view->setFocus();
    settle();
    std::vector<int> seen;
    c.OnChange = [&](TObject*) { seen.push_back(c.ItemIndex()); };
    const auto wheel = [&](int delta) {
        // Sends a wheel event with a vertical angle delta straight to the view; -120 is one notch
        // down.
        QWheelEvent e(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &e);
    };
    QTest::keyClick(view, Qt::Key_C);  // a letter selects the matching entry
    QTest::keyClick(view, Qt::Key_Home);
    wheel(-120);                       // a step down
    QTest::keyClick(view, Qt::Key_End);
    QTest::keyClick(view, Qt::Key_Up);
    QTest::keyClick(view, Qt::Key_Return); // no gesture
    // Step by step: C jumps to "cherry" (3), Home goes to 0, the wheel goes to 1, End goes to 3
    // and Up goes to 2. Return selects nothing.
    EXPECT_EQ(seen, std::vector<int>({3, 0, 1, 3, 2}));
    // The drop-down's highlight moves freely; only a pick selects.
    view->showPopup();
    settle();
    QWidget* list = view->view();
    // In the open drop-down, Down only moves the highlight. Escape closes it, so the index stays
    // 2.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Escape);
    settle();
    EXPECT_EQ(c.ItemIndex(), 2);
    view->showPopup();
    settle();
    // Up and Return pick entry 1. That adds exactly one change, and afterwards the box shows the
    // control's index.
    QTest::keyClick(view->view(), Qt::Key_Up);
    QTest::keyClick(view->view(), Qt::Key_Return);
    settle();
    EXPECT_EQ(seen, std::vector<int>({3, 0, 1, 3, 2, 1}));
    EXPECT_EQ(view->currentIndex(), c.ItemIndex());
}

TEST(ComboBox, ANestedSetInsideOnChangeRunsOneLevelDeep)
{
    TComboBox c;
    for (const char* s : {"a", "b", "c", "d"})
        c.Items()->Add(QString::fromLatin1(s));
    std::vector<int> seen;
    c.OnChange = [&](TObject*) {
        seen.push_back(c.ItemIndex());
        // Setting 2 raises OnChange, which sets 0 inside the handler and raises OnChange again.
        // The nested handler sees 0 and sets nothing, so the recorded sequence is {2, 0}.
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
    // Only ASCII letters compare without case: "/pics/" and "/PICS/" match "/Pics/", but "/ä/"
    // does not match "/Ä/".
    EXPECT_EQ(s.IndexOf(QStringLiteral("/pics/")), 0);
    EXPECT_EQ(s.IndexOf(QStringLiteral("/PICS/")), 0);
    EXPECT_EQ(s.IndexOf(QStringLiteral("/pics")), -1) << "a trailing delimiter makes a difference";
    EXPECT_EQ(s.IndexOf(QStringLiteral("/ä/")), -1) << "letters beyond ASCII compare exactly";
    EXPECT_EQ(s.IndexOf(QStringLiteral("/Ä/")), 1);
}

// A name cut from a long path (the name part shares the path's characters) is kept in storage
// of its own: the list must not hold the whole path, or a listing's block of paths, alive.
TEST(ListBoxStrings, AnEntryCutFromALongerTextKeepsOnlyItsOwnCharacters)
{
    TListBoxStrings s([] {});
    // The path is 4000 'd' characters, then "/photo.png"; ExtractFileName with the Posix style
    // returns "photo.png".
    QString path = QString(4000, u'd') + QStringLiteral("/photo.png");
    const QString name = ExtractFileName(path, TPathStyle::Posix);
    s.Add(name);
    s.Add(QStringLiteral("plain.png"));
    path.clear();
    EXPECT_EQ(s.Strings(0), QStringLiteral("photo.png"));
    // A capacity below 100 shows that the stored entry does not keep the long path's buffer.
    EXPECT_LT(s.Strings(0).capacity(), 100);
    EXPECT_EQ(s.Strings(1), QStringLiteral("plain.png"));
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
    // Clear and Add leave the index at 2 and raise no OnChange.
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
        // Clicks the centre of the row's rectangle in the viewport.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(view->model()->index(row, 0)).center());
    };
    // A click on row 2, which is already selected, raises nothing. Clicks on 4 and then 2 raise
    // one change each.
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
    // Index 5 lies past the two entries. Up steps from the stored index to 4, which is still past
    // the end. Home then gives 0 and Down gives 1, and a second Down on the last entry raises
    // nothing.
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

// What the list view shows: the selected rows and the focus entry must be the control's index.
void expectViewShows(TListBox& l, int index, const char* what)
{
    // An index outside 0..Count-1 must show no selected row and no current row.
    auto* view = static_cast<QListView*>(l.View());
    QList<int> rows;
    for (const QModelIndex& i : view->selectionModel()->selectedIndexes())
        rows.append(i.row());
    const bool shown = index >= 0 && index < l.Items()->Count();
    EXPECT_EQ(rows, shown ? QList<int>{index} : QList<int>{}) << what;
    EXPECT_EQ(view->currentIndex().isValid() ? view->currentIndex().row() : -1, shown ? index : -1) << what;
}

// Every key the file list reacts to either picks an entry through the control (OnChange once,
// and the next key starts from there) or changes nothing on screen.
TEST(ListBox, EveryKeyGoesThroughTheIndexOrChangesNothing)
{
    // from is the index set before the key and to is the expected index after it. When the two are
    // equal, no OnChange is expected.
    struct Key {
        const char* name;
        int from;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int to;
    } keys[] = {
        {"letter jumps to the first name after the selected one", 1, Qt::Key_C, {}, 3},
        {"the selected name's own letter goes to the next such name", 1, Qt::Key_B, {}, 2},
        {"a letter without a match", 1, Qt::Key_X, {}, 1},
        {"upper-case letter", 0, Qt::Key_D, Qt::ShiftModifier, 4},
        {"a letter from past the end searches from the top", 7, Qt::Key_B, {}, 1},
        {"a letter with nothing selected", -1, Qt::Key_B, {}, 1},
        {"Ctrl+Space", 1, Qt::Key_Space, Qt::ControlModifier, 1},
        {"Space", 1, Qt::Key_Space, {}, 1},
        {"Ctrl+A", 1, Qt::Key_A, Qt::ControlModifier, 1},
        {"Left", 2, Qt::Key_Left, {}, 2},
        {"Right", 2, Qt::Key_Right, {}, 2},
        {"Ctrl+Down", 1, Qt::Key_Down, Qt::ControlModifier, 2},
        {"Shift+Down", 1, Qt::Key_Down, Qt::ShiftModifier, 2},
        {"Ctrl+End", 1, Qt::Key_End, Qt::ControlModifier, 4},
        {"Return", 1, Qt::Key_Return, {}, 1},
        {"Escape", 1, Qt::Key_Escape, {}, 1},
        {"F2", 1, Qt::Key_F2, {}, 1},
    };
    for (const Key& k : keys) {
        // A fresh list for each key keeps one case's state out of the next one.
        TListBox l;
        l.View()->resize(200, 300);
        l.View()->show();
        for (const char* s : {"apple", "banana", "blueberry", "cherry", "date"})
            l.Items()->Add(QString::fromLatin1(s));
        l.SetItemIndex(k.from);
        settle();
        std::vector<int> seen;
        l.OnChange = [&](TObject*) { seen.push_back(l.ItemIndex()); };
        l.View()->setFocus();
        QTest::keyClick(l.View(), k.key, k.modifiers);
        settle();
        EXPECT_EQ(l.ItemIndex(), k.to) << k.name;
        EXPECT_EQ(seen, k.to == k.from ? std::vector<int>{} : std::vector<int>{k.to}) << k.name;
        expectViewShows(l, k.to, k.name);
        // The next arrow starts from the control's index.
        QTest::keyClick(l.View(), Qt::Key_Down);
        // Down after the key: from -1 it goes to 0, from past the end to 4, and otherwise one row
        // on, stopping at the last row 4. For example, to = 1 gives 2 and to = 4 stays 4.
        EXPECT_EQ(l.ItemIndex(), k.to < 0 || k.to >= 5 ? (k.to < 0 ? 0 : 4) : std::min(k.to + 1, 4)) << k.name;
        expectViewShows(l, l.ItemIndex(), k.name);
    }
    // Letters typed in quick succession make one name's start; Ctrl+Space is no part of it.
    TListBox l;
    for (const char* s : {"apple", "banana", "blueberry", "cherry", "date"})
        l.Items()->Add(QString::fromLatin1(s));
    settle();
    // B selects "banana" (1). Ctrl+Space leaves the typed prefix alone, and L extends it to "bl",
    // which selects "blueberry" (2).
    QTest::keyClick(l.View(), Qt::Key_B);
    QTest::keyClick(l.View(), Qt::Key_Space, Qt::ControlModifier);
    QTest::keyClick(l.View(), Qt::Key_L);
    EXPECT_EQ(l.ItemIndex(), 2);
}

// Mouse gestures of the toolkit's list that would move or clear its highlight by themselves.
TEST(ListBox, MouseGesturesPickOnlyThroughTheIndex)
{
    TListBox l;
    l.View()->resize(200, 300);
    l.View()->show();
    for (int i = 0; i < 5; ++i)
        l.Items()->Add(QStringLiteral("file%1").arg(i));
    l.SetItemIndex(1);
    settle();
    std::vector<int> seen;
    l.OnChange = [&](TObject*) { seen.push_back(l.ItemIndex()); };
    auto* view = static_cast<QListView*>(l.View());
    QWidget* vp = view->viewport();
    const auto at = [&](int row) { return view->visualRect(view->model()->index(row, 0)).center(); };
    // In a plain list, Ctrl+click on the selected row would deselect it; here row 1 must stay
    // shown.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ControlModifier, at(1)); // would deselect
    expectViewShows(l, 1, "Ctrl+click on the selected entry");
    QTest::mouseClick(vp, Qt::RightButton, {}, at(3));
    QTest::mouseClick(vp, Qt::MiddleButton, {}, at(3));
    expectViewShows(l, 1, "right and middle button");
    // A point 3 pixels above the viewport's bottom lies below all five rows in this 300-high view.
    QTest::mouseClick(vp, Qt::LeftButton, {}, QPoint(5, vp->height() - 3)); // below the entries
    expectViewShows(l, 1, "click below the entries");
    EXPECT_TRUE(seen.empty());
    // A drag over the entries picks the pressed one only.
    QTest::mousePress(vp, Qt::LeftButton, {}, at(2));
    QTest::mouseMove(vp, at(4));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, at(4));
    expectViewShows(l, 2, "drag");
    QTest::mouseClick(vp, Qt::LeftButton, Qt::ShiftModifier, at(4));
    expectViewShows(l, 4, "Shift+click");
    // A double click as the window system delivers it (press, release, double-click press, release).
    QTest::mouseDClick(view->windowHandle(), Qt::LeftButton, {}, vp->mapTo(view, at(0)));
    expectViewShows(l, 0, "double click");
    // The drag, the Shift+click and the double click raise one change each: 2, 4, 0.
    EXPECT_EQ(seen, std::vector<int>({2, 4, 0}));
    // Taking the focus with nothing selected puts no focus entry on the list.
    l.SetItemIndex(-1);
    settle();
    view->clearFocus();
    // A Tab focus change with index -1 must not let the toolkit put a current row on the list.
    view->setFocus(Qt::TabFocusReason);
    settle();
    expectViewShows(l, -1, "focus by Tab");
}

// ---- check box ----

TEST(CheckBox, ClickSpaceAndEnterToggleThroughTheStateAndOtherInputDoesNot)
{
    TCheckBox c;
    c.SetText(QStringLiteral("Fit"));
    c.View()->resize(60, 24);
    c.View()->show();
    c.View()->setFocus();
    std::vector<bool> seen;
    c.OnChange = [&](TObject*) { seen.push_back(c.IsChecked()); };
    auto* box = static_cast<QCheckBox*>(c.View());
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, 12));
    QTest::keyClick(box, Qt::Key_Space);
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClick(box, Qt::Key_Enter, Qt::KeypadModifier);
    // Click, Space, Return and keypad Enter each toggle once, starting from unchecked, so the
    // states alternate true, false, true, false.
    EXPECT_EQ(seen, std::vector<bool>({true, false, true, false}));
    QTest::mouseClick(box, Qt::RightButton, {}, QPoint(8, 12));
    QTest::mouseClick(box, Qt::MiddleButton, {}, QPoint(8, 12));
    QTest::keyClick(box, Qt::Key_A);
    QTest::keyClick(box, Qt::Key_Escape);
    // The right and middle buttons, a letter and Escape toggle nothing. Afterwards the toolkit box
    // agrees with the control's state.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(box->isChecked(), c.IsChecked());
}

// ---- views ----

// A view belongs to its control alone, not to the view it is shown in: controls may go in any
// order.
TEST(Views, EachGoesWithItsOwnControlWhateverOrderTheControlsGo)
{
    auto panel = std::make_unique<TPanel>();
    auto list = std::make_unique<TListBox>();
    auto box = std::make_unique<TCheckBox>();
    list->SetParent(panel.get());
    box->SetParent(panel.get());
    // A QPointer turns null when its widget is deleted, which is how the test sees each view's
    // destruction.
    const QPointer<QWidget> listView = list->View(), boxView = box->View();
    ASSERT_EQ(listView->parentWidget(), panel->View());
    // Destroying the box removes its view from the still-living panel. Destroying the panel then
    // leaves the list's view alive and still updated by the list.
    box.reset();
    EXPECT_TRUE(boxView.isNull());
    panel.reset();
    ASSERT_FALSE(listView.isNull()) << "the list's view outlives the panel it was shown in";
    list->Items()->Add(QStringLiteral("still shown"));
    settle();
    EXPECT_EQ(static_cast<QListView*>(listView.data())->model()->rowCount(), 1);
    list.reset();
    EXPECT_TRUE(listView.isNull());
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
    // Start from a 300x200 root. left1 takes 50 at full height, and top takes 30 of the remaining
    // 250 width from x = 50. left2 takes 20 of the 170 height left at (50, 30), and bottom takes
    // 40 at y = 160 over width 230. The client was added first but gets the rest: 230x130 at (70,
    // 30).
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
    // Widening left1 to 80 narrows the client from 230 to 200. Both handlers run, left1's before
    // the client's, and left1's handler already sees the client's new width.
    left1.SetWidth(80);
    EXPECT_EQ(resized, std::vector<QString>({QStringLiteral("left1"), QStringLiteral("client")}));
    left1.OnResize = nullptr;
    // With the handler removed, a width of -5 is stored as 0.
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
    // The image gets pixels; its laid-out size comes only from SetSize in each case.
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
    // w and h are the image's size, show switches the bars on, and cw and ch are the expected view
    // area. A bar appears only for content larger than the room. Once one bar takes room, the
    // other side is checked again against what is left.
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
    // The image is 500 wide and exactly fits the height under a horizontal bar, so only that bar
    // shows. The view is 100 wide, so the range ends at 400, and values outside 0..400 are
    // clamped.
    image.SetSize(500, 100 - TScrollBox::BarThickness);
    box.HScrollBar()->SetValue(1000);
    EXPECT_EQ(box.HScrollBar()->Value(), 400.0f);
    box.HScrollBar()->SetValue(-3);
    EXPECT_EQ(box.HScrollBar()->Value(), 0.0f);
    box.HScrollBar()->SetValue(400);
    // At scale 0.5 the content is 250 wide, so the range ends at 150 and the stored 400 is clamped
    // down to it.
    image.Scale()->SetX(0.5f); // content now 250 wide
    EXPECT_EQ(box.HScrollBar()->Value(), 150.0f);

    // A range ending between two pixels: the bar, dragged past the end, shows the end the
    // control holds.
    image.SetWidth(500.6f);
    const float end = box.HScrollBar()->Max();
    ASSERT_NE(end, std::round(end));
    QScrollBar* bar = box.View()->findChild<QScrollBar*>();
    ASSERT_EQ(bar->orientation(), Qt::Horizontal);
    for (int i = 0; i < 2; ++i) {
        bar->setValue(bar->maximum());
        EXPECT_EQ(box.HScrollBar()->Value(), end);
        EXPECT_EQ(bar->value(), int(std::lround(end)));
    }
}

// ---- bitmap and codecs ----

TEST(Bitmap, ReportsASizeChangeAndThePixelWrite)
{
    TBitmap b;
    int changes = 0;
    b.SetOnChange([&] { ++changes; });
    // The first Assign changes the size from empty to 4x3 and writes pixels, which gives two
    // notifications. The second Assign keeps the size and gives one.
    b.Assign(QImage(4, 3, QImage::Format_RGB32));
    EXPECT_EQ(changes, 2);
    b.Assign(QImage(4, 3, QImage::Format_RGB32));
    EXPECT_EQ(changes, 3);
    // An extension no codec takes returns false, while a known extension on a file that cannot be
    // opened throws EFOpenError. Neither raises a notification or changes the bitmap.
    EXPECT_FALSE(b.LoadFromFile(QStringLiteral("/nonexistent/x.txt"))) << "no codec takes .txt";
    EXPECT_THROW(b.LoadFromFile(QStringLiteral("/nonexistent/x.png")), EFOpenError);
    EXPECT_EQ(changes, 3);
    EXPECT_EQ(b.Width(), 4);
}

TEST(Codecs, ReportTheEightTypesInOrderAndTheFilterPairs)
{
    EXPECT_EQ(TBitmapCodecManager::GetFileTypes(),
              QStringLiteral("*.bmp;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.ico;*.wmp"));
    // The filter string holds description|patterns pairs: one pair for all types plus eight pairs,
    // one per type, for 18 fields in all.
    const QStringList f = TBitmapCodecManager::GetFilterString().split(u'|');
    ASSERT_EQ(f.size(), 18);
    EXPECT_TRUE(f[0].endsWith(QStringLiteral(" (*.bmp;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.ico;*.wmp)")));
    EXPECT_EQ(f[1], TBitmapCodecManager::GetFileTypes());
    const char* exts[] = {".bmp", ".jpg", ".jpeg", ".png", ".gif", ".tif", ".ico", ".wmp"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(f[2 + 2 * i].endsWith(QStringLiteral(" (*") + QLatin1String(exts[i]) + u')')) << exts[i];
        EXPECT_EQ(f[3 + 2 * i], QStringLiteral("*") + QLatin1String(exts[i]));
    }
    // f[4] is the description for .jpg and f[6] the one for .jpeg.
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
    // ".tiff" and ".jp" match no codec exactly, and "/p.png/x" shows that only the last name's
    // extension counts. A name that is only an extension, like ".png", is still taken.
    for (const auto& c : cases)
        EXPECT_EQ(TBitmapCodecManager::IsCodedExists(QString::fromUtf8(c.path)), c.taken) << c.path;
}

// ---- open-file dialog ----

TEST(OpenDialog, FilterPairsBecomeTheToolkitsFilterList)
{
    // Semicolons in a description's pattern list become spaces. A description without a list, like
    // "Plain", gets its patterns appended in parentheses.
    EXPECT_EQ(TOpenDialog::QtNameFilters(QStringLiteral("All (*.a;*.b)|*.a;*.b|Bee (*.b)|*.b")),
              QStringList({QStringLiteral("All (*.a *.b)"), QStringLiteral("Bee (*.b)")}));
    EXPECT_EQ(TOpenDialog::QtNameFilters(QStringLiteral("Plain|*.x")), QStringList({QStringLiteral("Plain (*.x)")}));
}

TEST(OpenDialog, ShowsItsSettingsAndReturnsTheTypedPathAndTheChosenPair)
{
    TempFolder dir;
    TOpenDialog d;
    // Before Execute, FileName holds the single character QChar(0x3000), and the dialog's name
    // field shows that same text.
    EXPECT_EQ(d.FileName(), QString(QChar(0x3000)));
    d.SetInitialDir(dir.path());
    d.SetFilter(TBitmapCodecManager::GetFilterString());
    d.SetOptions({TOpenOption::ofHideReadOnly, TOpenOption::ofPathMustExist, TOpenOption::ofEnableSizing});
    const QString typed = dir.path() + QStringLiteral("/missing.png");
    bool checked = false;
    // The zero-delay timer runs inside Execute's modal loop. It checks the dialog's settings,
    // picks the fifth filter and confirms the path of a file that does not exist.
    QTimer::singleShot(0, [&] {
        auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(fd, nullptr);
        checked = true;
        EXPECT_EQ(fd->directory().absolutePath(), dir.path());
        // The nine filters are the all-types filter plus one filter per type.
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
    // FilterIndex counts from 1, so the toolkit's filter at position 4 is reported as 5.
    EXPECT_EQ(d.FilterIndex(), 5);
}

} // namespace
