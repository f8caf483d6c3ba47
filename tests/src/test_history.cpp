// The folder history: the open button's push, the move to top of a pick, the nested change and
// the number of listings on each road, the failure roads, and what the "[F]" dialog is offered.
#include <QComboBox>
#include <QDir>
#include <QTest>
#include <set>

#include "FormFixture.h"
#include "ImageFixtures.h"
#include "IniFiles.h"

namespace {

using namespace fixtures;
using Tokens = std::vector<std::string>;

// "d0".."d<n-1>" from first on.
Tokens ds(int first, int end)
{
    Tokens t;
    for (int i = first; i < end; ++i)
        t.push_back(QStringLiteral("d%1").arg(i).toStdString());
    return t;
}
Tokens ds(int n) { return ds(0, n); }

Tokens cat(std::initializer_list<Tokens> parts)
{
    Tokens all;
    for (const Tokens& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

const QString kNotFound = QStringLiteral("指定されたパスが見つかりません.");

struct Step {
    enum Kind { Open, Cancel, Pick, KeyDown } kind;
    std::string folder; // Open: the folder whose img.png the dialog confirms
    int index = -1;     // Pick
    int listings = 0;   // listings this step runs
    bool fails = false; // this step ends in one failure message
};
Step Open(std::string folder, int listings, bool fails = false) { return {Step::Open, std::move(folder), -1, listings, fails}; }
Step Cancel() { return {Step::Cancel, {}, -1, 0, false}; }
Step Pick(int index, int listings, bool fails = false) { return {Step::Pick, {}, index, listings, fails}; }
Step KeyDown(int listings) { return {Step::KeyDown, {}, -1, listings, false}; }

// Tokens: "E" the executable-folder entry, "A" the application-data entry (no trailing
// delimiter), "A/" that folder as a push gives it, "gone" a folder that does not exist, any
// other token a folder of that name holding one image, img.png.
struct Road {
    const char* name;
    Tokens saved; // ahead of E and A
    std::vector<Step> steps;
    Tokens history;
    int selected;
    bool appDataExists = true;
};

class HistoryRoad : public FormTest, public ::testing::WithParamInterface<Road> {
protected:
    QString folderOf(const std::string& token) const
    {
        if (token == "E")
            return appPath();
        if (token == "A")
            return appDataPath();
        if (token == "A/")
            return appDataPath() + u'/';
        return tempPath() + u'/' + QString::fromStdString(token) + u'/';
    }

    QStringList entries(const Tokens& tokens) const
    {
        QStringList out;
        for (const std::string& t : tokens)
            out.append(folderOf(t));
        return out;
    }

    // Every folder the road names, with its image (but "gone").
    void makeFolders(const Road& road)
    {
        std::set<std::string> tokens(road.saved.begin(), road.saved.end());
        tokens.insert(road.history.begin(), road.history.end());
        for (const Step& s : road.steps)
            tokens.insert(s.folder);
        tokens.insert("E");
        if (road.appDataExists)
            tokens.insert("A");
        int width = 1;
        for (const std::string& t : tokens) {
            if (t.empty() || t == "gone" || (t == "A" && !road.appDataExists))
                continue;
            const QString folder = t == "A" ? appDataPath() + u'/' : folderOf(t);
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_TRUE(WriteFile(folder + QStringLiteral("img.png"), Png(Solid(++width, 2, qRgb(0, 90, 0)))));
        }
    }
};

TEST_P(HistoryRoad, OrderSelectionAndListingsFollowEachStep)
{
    const Road& road = GetParam();
    makeFolders(road);
    if (HasFatalFailure())
        return;
    startWithHistory(entries(road.saved));
    ASSERT_EQ(history(), entries(road.saved) + QStringList({appPath(), appDataPath()}));

    int failures = 0;
    for (size_t n = 0; n < road.steps.size(); ++n) {
        const Step& s = road.steps[n];
        const std::string at = QStringLiteral("step %1").arg(n + 1).toStdString();
        const qsizetype listingsBefore = FListings.size();
        const QString shownBefore = Form1->Label1->Text();
        switch (s.kind) {
        case Step::Open:
            answerDialogs({folderOf(s.folder) + QStringLiteral("img.png")});
            clickOpenButton();
            break;
        case Step::Cancel:
            answerDialogs({QString()});
            clickOpenButton();
            break;
        case Step::Pick:
            pickHistory(s.index);
            break;
        case Step::KeyDown:
            QTest::keyClick(Form1->ComboBox1->View(), Qt::Key_Down);
            processEvents();
            break;
        }
        failures += s.fails;
        EXPECT_EQ(FMessages, QStringList(failures, kNotFound)) << at;
        const QStringList listed = FListings.mid(listingsBefore);
        EXPECT_EQ(listed.size(), s.listings) << at;
        const int selected = Form1->ComboBox1->ItemIndex();
        for (const QString& folder : listed)
            EXPECT_EQ(folder, history().value(selected)) << at << ": only the current folder is listed";
        if (s.fails) {
            EXPECT_TRUE(fileList().isEmpty()) << at;
        } else if (s.listings > 0) {
            EXPECT_EQ(fileList(), QStringList{QStringLiteral("img.png")}) << at;
        }
        const bool loads = s.kind == Step::Open && s.folder != "gone";
        EXPECT_EQ(Form1->Label1->Text(), loads ? folderOf(s.folder) + QStringLiteral("img.png") : shownBefore) << at;
    }
    const QStringList expected = entries(road.history);
    EXPECT_EQ(history(), expected);
    EXPECT_EQ(Form1->ComboBox1->ItemIndex(), road.selected);
    const auto* combo = static_cast<QComboBox*>(Form1->ComboBox1->View());
    EXPECT_EQ(combo->count(), expected.size());
    EXPECT_EQ(combo->currentIndex(), road.selected);

    // At close every entry but the last two is saved, whichever entries those are.
    requestClose();
    TIniFile ini(settingsPath());
    const int n = ini.ReadInteger(QStringLiteral("Cbb1"), QStringLiteral("N"), -1);
    QStringList saved;
    for (int i = 1; i <= n; ++i)
        saved.append(ini.ReadString(QStringLiteral("Cbb1"), QStringLiteral("S%1").arg(i), QString()));
    QStringList quoted;
    for (const QString& e : expected.mid(0, expected.size() - 2))
        quoted.append(u'"' + e + u'"');
    EXPECT_EQ(saved, quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, HistoryRoad,
    ::testing::Values(
        // The push: a new folder on top; room is made at index 20 only beyond 22 entries.
        Road{"newFolderOntoTwo", {}, {Open("x", 2)}, {"x", "E", "A"}, 0},
        Road{"newFolderOntoFour", ds(2), {Open("x", 2)}, cat({{"x"}, ds(2), {"E", "A"}}), 0},
        Road{"newFolderOntoTwentyOne", ds(19), {Open("x", 2)}, cat({{"x"}, ds(19), {"E", "A"}}), 0},
        Road{"newFolderOntoTwentyTwoGrowsToTwentyThree", ds(20), {Open("x", 2)}, cat({{"x"}, ds(20), {"E", "A"}}), 0},
        Road{"newFolderOntoTwentyThree", ds(21), {Open("x", 2)}, cat({{"x"}, ds(20), {"E", "A"}}), 0},
        Road{"newFolderOntoTwentyFourDropsIndexTwenty", ds(22), {Open("x", 2)},
             cat({{"x"}, ds(20), {"d21", "E", "A"}}), 0},
        // An equal entry up to index 19 is replaced, in the new path's letter case.
        Road{"equalAtZeroWhileSelected", ds(2), {Pick(0, 1), Open("d0", 1)}, cat({ds(2), {"E", "A"}}), 0},
        Road{"equalAtZeroInOtherAsciiCase", {"Mixed"}, {Pick(0, 1), Open("MIXED", 1)}, {"MIXED", "E", "A"}, 0},
        Road{"equalAtNineteen", ds(21), {Open("d19", 2)}, cat({{"d19"}, ds(19), {"d20", "E", "A"}}), 0},
        Road{"equalAtTwentyStaysAndTheFolderComesTwice", ds(21), {Open("d20", 2)},
             cat({{"d20"}, ds(21), {"E", "A"}}), 0},
        Road{"otherCaseOutsideAsciiIsANewEntry", {"é"}, {Open("É", 2)}, {"É", "é", "E", "A"}, 0},
        // The executable-folder entry moves up like any other; the entry it leaves among the
        // last two then stays in place and is not saved.
        Road{"executableFolderMovesUp", {}, {Open("d0", 2), Open("E", 1), Pick(1, 1)}, {"E", "d0", "A"}, 1},
        Road{"executableFolderAtTwentyOneIsPushedAgain", ds(21), {Open("E", 2), Open("x", 1)},
             cat({{"x", "E"}, ds(19), {"d20", "E", "A"}}), 0},
        Road{"applicationDataFolderGetsAnEntryOfItsOwn", {}, {Open("A/", 2)}, {"A/", "E", "A"}, 0},
        Road{"openWhileOneOfTheLastTwoIsSelected", ds(1), {Pick(2, 1), Open("x", 2)}, {"x", "d0", "E", "A"}, 0},
        // Picks: entry 0 and the last two stay; entries between move to the top.
        Road{"pickOfEntryZero", ds(3), {Pick(0, 1)}, cat({ds(3), {"E", "A"}}), 0},
        Road{"pickInTheMiddle", ds(4), {Pick(2, 2)}, {"d2", "d0", "d1", "d3", "E", "A"}, 0},
        Road{"pickOfTheLastMovable", ds(3), {Pick(2, 2)}, {"d2", "d0", "d1", "E", "A"}, 0},
        Road{"pickOfTheExecutableEntry", ds(2), {Pick(2, 1)}, cat({ds(2), {"E", "A"}}), 2},
        Road{"pickOfTheApplicationDataEntry", ds(2), {Pick(3, 1)}, cat({ds(2), {"E", "A"}}), 3},
        Road{"pickOfEntryOneOfThree", ds(1), {Pick(1, 1)}, {"d0", "E", "A"}, 1},
        Road{"pickOfTheSelectedEntry", ds(2), {Pick(2, 1), Pick(2, 0), Pick(0, 1), Pick(0, 0)},
             cat({ds(2), {"E", "A"}}), 0},
        Road{"keyStepsDownSwapTheFirstTwo", ds(3), {Pick(0, 1), KeyDown(2), KeyDown(2)}, cat({ds(3), {"E", "A"}}), 0},
        Road{"cancelChangesNothing", ds(2), {Pick(1, 2), Cancel()}, {"d1", "d0", "E", "A"}, 0},
        // Failures: the folder is where the road put it, the list empty, one message each.
        Road{"pickOfAMissingFolder", {"d0", "gone", "d1"}, {Pick(0, 1), Pick(1, 1, true)},
             {"gone", "d0", "d1", "E", "A"}, 0},
        Road{"openFromAMissingFolder", ds(1), {Pick(0, 1), Open("gone", 1, true)}, {"gone", "d0", "E", "A"}, 0},
        Road{"openFromAMissingFolderWithNothingSelected", {}, {Open("gone", 1, true), Open("gone", 1, true)},
             {"gone", "E", "A"}, 0},
        Road{"pickOfAMissingApplicationDataFolder", ds(1), {Pick(0, 1), Pick(2, 1, true)}, {"d0", "E", "A"}, 2,
             false}),
    [](const auto& info) { return info.param.name; });

TEST_F(FormTest, TheDialogOffersOneIdeographicSpaceFirstAndThenTheLastConfirmedPath)
{
    const QString one = tempPath() + QStringLiteral("/one/a.png");
    const QString two = tempPath() + QStringLiteral("/two/b.png");
    ASSERT_TRUE(QDir().mkpath(tempPath() + QStringLiteral("/one")));
    ASSERT_TRUE(QDir().mkpath(tempPath() + QStringLiteral("/two")));
    ASSERT_TRUE(WriteFile(one, Png(Solid(3, 3, qRgb(1, 2, 3)))));
    ASSERT_TRUE(WriteFile(two, Png(Solid(4, 4, qRgb(1, 2, 3)))));
    start();
    answerDialogs({one, QString(), two, QString()});
    for (int i = 0; i < 4; ++i)
        clickOpenButton();
    ASSERT_EQ(FDialogOffers.size(), 4u);
    const QString offered[] = {QString(QChar(0x3000)), one, one, two};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(FDialogOffers[i].fileName, offered[i]) << "use " << i + 1;
        EXPECT_EQ(FDialogOffers[i].initialDir, appPath()) << "use " << i + 1;
        EXPECT_EQ(FDialogOffers[i].filterIndex, 1) << "use " << i + 1;
    }
    EXPECT_EQ(Form1->OpenDialog1->FileName(), two);
    EXPECT_EQ(Form1->Label1->Text(), two);
}

} // namespace
