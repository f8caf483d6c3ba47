// The top-level failure handler and the application's close road.
#include <QApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "Forms.h"

namespace {

// name becomes the suffix of the generated test's name. message is the exception's text, and
// expected is what ExceptionText must return for it.
struct TextCase {
    const char* name;
    QString message;
    QString expected;
};

class FailureText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FailureText, AppendsADotOnlyAfterACharacterAboveIt)
{
    EXPECT_EQ(TApplication::ExceptionText(Exception(GetParam().message)), GetParam().expected);
}

// A dot is added after a letter, a digit, a Japanese character or a slash. Text ending in '.',
// '!', ',', ')', a space or a line break is left as it is, and an empty message stays empty.
INSTANTIATE_TEST_SUITE_P(
    Messages, FailureText,
    ::testing::Values(TextCase{"endsInDot", QStringLiteral("Done."), QStringLiteral("Done.")},
                      TextCase{"endsInLetter", QStringLiteral("Failed"), QStringLiteral("Failed.")},
                      TextCase{"endsInDigit", QStringLiteral("Code 5"), QStringLiteral("Code 5.")},
                      TextCase{"japanese", QStringLiteral("指定されたパスが見つかりません"),
                               QStringLiteral("指定されたパスが見つかりません.")},
                      TextCase{"empty", QString(), QString()},
                      TextCase{"endsInSpace", QStringLiteral("Trailing "), QStringLiteral("Trailing ")},
                      TextCase{"endsInBang", QStringLiteral("Stop!"), QStringLiteral("Stop!")},
                      TextCase{"endsInComma", QStringLiteral("a,"), QStringLiteral("a,")},
                      TextCase{"endsInParen", QStringLiteral("(x)"), QStringLiteral("(x)")},
                      TextCase{"endsInLineBreak", QStringLiteral("line\n"), QStringLiteral("line\n")},
                      TextCase{"endsInSlash", QStringLiteral("a/"), QStringLiteral("a/.")}),
    [](const auto& info) { return info.param.name; });

TEST(FailureText, TakesTheInnermostNonEmptyMessageOfTheChain)
{
    // The chain runs outer → middle → inner, and the innermost message wins. In the second check
    // the inner message is empty, so the outer one is used.
    auto inner = std::make_shared<EInOutError>(QStringLiteral("disk gone"));
    auto middle = std::make_shared<Exception>(QStringLiteral("middle"), inner);
    const Exception outer(QStringLiteral("outer"), middle);
    EXPECT_EQ(TApplication::ExceptionText(outer), QStringLiteral("disk gone."));

    auto empty = std::make_shared<Exception>(QString());
    EXPECT_EQ(TApplication::ExceptionText(Exception(QStringLiteral("outer"), empty)), QStringLiteral("outer."));
}

// Sends each message box's text into shown instead of opening a window. TearDown removes the hook
// so that later tests show real boxes.
class Handler : public ::testing::Test {
protected:
    void SetUp() override
    {
        TApplication::SetMessageBoxHook([this](const QString& t) { shown.append(t); });
    }
    void TearDown() override { TApplication::SetMessageBoxHook(nullptr); }
    QStringList shown;
};

TEST_F(Handler, ShowsEachKindOfFailureExceptAbort)
{
    // An EAbort, including a class derived from it, is handled silently.
    Guard([] { throw EAbort(QStringLiteral("quiet")); });
    EXPECT_TRUE(shown.isEmpty());
    struct Derived : EAbort {
        using EAbort::EAbort;
    };
    Guard([] { throw Derived(QStringLiteral("quiet too")); });
    EXPECT_TRUE(shown.isEmpty());

    Guard([] { throw EDirectoryNotFoundException(QStringLiteral("指定されたパスが見つかりません")); });
    Guard([] { throw std::bad_alloc(); });
    Guard([] { throw std::runtime_error("plain"); });
    // For a thrown value that is not an exception, only a non-empty text is required; its wording
    // is not checked.
    Guard([] { throw 42; });
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0], QStringLiteral("指定されたパスが見つかりません."));
    EXPECT_EQ(shown[1], QStringLiteral("Out of memory."));
    EXPECT_EQ(shown[2], QStringLiteral("plain."));
    EXPECT_FALSE(shown[3].isEmpty());
}

TEST(MessageBox, HasAnEmptyTitleNoIconAndOneOkButtonAndIsModal)
{
    // With no hook, Guard opens a real box. The zero-delay timer then fires inside the box's modal
    // loop, checks the box and clicks Ok, which lets Guard return.
    TApplication::SetMessageBoxHook(nullptr);
    QWidget owner;
    owner.show();
    owner.activateWindow();
    QApplication::setActiveWindow(&owner);
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        seen = true;
        EXPECT_EQ(box->text(), QStringLiteral("Broken."));
        EXPECT_TRUE(box->windowTitle().trimmed().isEmpty());
        EXPECT_EQ(box->icon(), QMessageBox::NoIcon);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
        EXPECT_TRUE(box->isModal());
        EXPECT_EQ(box->parentWidget(), &owner);
        box->button(QMessageBox::Ok)->click();
    });
    // The message "Broken" gets its dot, so the box reads "Broken.".
    Guard([] { throw Exception(QStringLiteral("Broken")); });
    EXPECT_TRUE(seen);
}

} // namespace
