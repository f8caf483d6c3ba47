// Keys and drops as the toolkit delivers them reach the window's handlers: what a control reacts
// to loads, raises and shows exactly what a click would.
#include <QCheckBox>
#include <QListView>
#include <QTest>

#include "FileNames.h"
#include "ViewFixture.h"

namespace {

class InputTest : public ViewTest {
protected:
    void typeInto(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::keyClick(w, key, modifiers);
        processEvents();
    }
    QWidget* fileListView() const { return Form1->ListBox1->View(); }
    // The entries the list shows highlighted.
    QList<int> highlighted() const
    {
        QList<int> rows;
        for (const QModelIndex& i : static_cast<QListView*>(fileListView())->selectionModel()->selectedIndexes())
            rows.append(i.row());
        return rows;
    }
};

// Typing a name's first letter in the file list chooses that file as a click does: it loads, the
// status bar names it, and the next arrow key goes on from there.
TEST_F(InputTest, ALetterInTheFileListChoosesTheFileAndTheNextArrowGoesOnFromIt)
{
    putPng(QStringLiteral("apple.png"), 30, 20);
    putPng(QStringLiteral("banana.png"), 31, 21);
    putPng(QStringLiteral("cherry.png"), 32, 22);
    putPng(QStringLiteral("date.png"), 33, 23);
    startWithPictures();
    openFromList(QStringLiteral("apple.png"));
    const int cherry = int(fileList().indexOf(QStringLiteral("cherry.png")));
    FRuns.clear();

    typeInto(fileListView(), Qt::Key_C);
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), cherry);
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), 1);
    EXPECT_EQ(state().label, imageDir() + QStringLiteral("/cherry.png"));
    EXPECT_EQ(state().bitmap, QSize(32, 22));
    EXPECT_EQ(highlighted(), QList<int>{cherry});

    typeInto(fileListView(), Qt::Key_Down);
    const QString next = fileList().value(cherry + 1, fileList().value(cherry));
    EXPECT_EQ(Form1->ListBox1->ItemIndex(), std::min(cherry + 1, int(fileList().size()) - 1));
    EXPECT_EQ(state().label, imageDir() + QLatin1Char('/') + next);
}

// Keys that the list does not take for a choice leave the window as it was, highlight included.
TEST_F(InputTest, CtrlSpaceAndOtherKeysOfTheFileListChangeNothing)
{
    putPng(QStringLiteral("apple.png"), 30, 20);
    putPng(QStringLiteral("banana.png"), 31, 21);
    startWithPictures();
    openFromList(QStringLiteral("banana.png"));
    const ViewState before = state();
    const QList<int> shown = highlighted();
    ASSERT_EQ(shown.size(), 1);
    FRuns.clear();
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Space, Qt::ControlModifier}, {Qt::Key_Space, {}},   {Qt::Key_A, Qt::ControlModifier},
        {Qt::Key_Left, {}},                   {Qt::Key_Right, {}},   {Qt::Key_X, {}},
        {Qt::Key_Return, {}},                 {Qt::Key_Escape, {}},
    };
    for (const auto& [key, modifiers] : keys) {
        typeInto(fileListView(), key, modifiers);
        EXPECT_EQ(state(), before) << QKeySequence(key | modifiers).toString().toStdString();
        EXPECT_EQ(highlighted(), shown) << QKeySequence(key | modifiers).toString().toStdString();
    }
    EXPECT_EQ(runs(QStringLiteral("ListBox1Change")), 0);
}

// "Fit" with the keyboard focus: Space, Return and the keypad's Enter each toggle it once, as a
// click does.
TEST_F(InputTest, SpaceReturnAndKeypadEnterToggleFit)
{
    const QString path = putPng(QStringLiteral("wide.png"), 900, 300);
    start();
    openWithButton(path);
    QWidget* box = Form1->CheckBox1->View();
    box->setFocus();
    FRuns.clear();
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, {}}, {Qt::Key_Enter, Qt::KeypadModifier}, {Qt::Key_Space, {}}, {Qt::Key_Return, {}}};
    bool fit = false;
    int toggles = 0;
    for (const auto& [key, modifiers] : keys) {
        typeInto(box, key, modifiers);
        fit = !fit;
        ++toggles;
        EXPECT_EQ(Form1->CheckBox1->IsChecked(), fit) << toggles;
        EXPECT_EQ(static_cast<QCheckBox*>(box)->isChecked(), fit) << toggles;
        EXPECT_EQ(runs(QStringLiteral("CheckBox1Change")), toggles);
        EXPECT_EQ(Form1->ScrollBox1->ShowScrollBars(), !fit) << toggles;
        EXPECT_EQ(Form1->ImageControl1->Scale()->X() < 1.0f, fit) << toggles;
    }
}

// A dropped file keeps its name's bytes: one that is not valid UTF-8 is taken and shown.
TEST_F(InputTest, ADroppedFileWhoseNameIsNotUtf8IsShown)
{
    const QString name = QStringLiteral("photo") + DecodeFileName(QByteArray("\xff", 1)) + QStringLiteral(".png");
    ASSERT_EQ(EncodeFileName(name), QByteArray("photo\xff.png"));
    const QString path = putPng(name, 44, 33);
    start();
    EXPECT_TRUE(dropOnImageView({path}));
    EXPECT_EQ(state().bitmap, QSize(44, 33));
    EXPECT_TRUE(FMessages.isEmpty());
}

} // namespace
