// The JPEG XR helper process: whatever it does (crash, hang, lie about its result), the viewer
// gets a failure and goes on.
#include "JxrDecoder.h"
#include "Support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One scripted helper behaviour: the shell script it runs, how long the caller waits for it, and
// the status the result must carry.
struct THelperCase {
    const char* label;
    const char* script; // body of a /bin/sh script standing in for the helper
    // Passed as RunJxrHelper's last argument; the Hang case sets it far below the script's
    // 60-second sleep, so the wait ends the run.
    int timeoutMs;
    TDecodeStatus status;
};

class FakeHelper : public testing::TestWithParam<THelperCase> {};

// Whatever the script does, the image must come back null; only the status differs between cases.
TEST_P(FakeHelper, OutcomeIsAFailureNeverAHang)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString jxr = folder.path() + "/photo.wmp";
    ASSERT_TRUE(fixtures::WriteFile(jxr, fixtures::Jxr(fixtures::Solid(8, 8, qRgb(1, 2, 3)), fixtures::TJxrPixels::Bgr24)));
    const QString helper = folder.path() + "/fake-helper";
    // The shebang and the chmod below are both needed because RunJxrHelper is given this file's
    // path to run.
    ASSERT_TRUE(fixtures::WriteFile(helper, QByteArray("#!/bin/sh\n") + GetParam().script + "\n"));
    ASSERT_EQ(::chmod(helper.toUtf8().constData(), 0755), 0);

    const int fd = ::open(jxr.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The budget of 1 << 30 bytes is far above an 8 x 8 frame, so a TooLarge status here can only
    // follow from the script's exit code 2.
    const TDecodeResult r = codec::RunJxrHelper(helper.toUtf8(), fd, 1 << 30, GetParam().timeoutMs);
    ::close(fd);
    EXPECT_EQ(int(r.status), int(GetParam().status)) << r.message.toStdString();
    EXPECT_TRUE(r.image.isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FakeHelper,
    testing::Values(THelperCase{"Crash", "kill -SEGV $$", 30000, TDecodeStatus::Damaged},
                    THelperCase{"Hang", "exec sleep 60", 300, TDecodeStatus::Damaged},
                    THelperCase{"FailureExit", "exit 1", 30000, TDecodeStatus::Damaged},
                    THelperCase{"TooLargeExit", "exit 2", 30000, TDecodeStatus::TooLarge},
                    THelperCase{"SuccessWithoutResult", "exit 0", 30000, TDecodeStatus::Damaged},
                    // A 1 x 1 frame announced, its 4 bytes of pixels missing.
                    THelperCase{"ShortResult",
                                "printf 'LMJXRPX1\\001\\000\\000\\000\\001\\000\\000\\000' >&4\n"
                                "head -c 48 /dev/zero >&4\nexit 0",
                                30000, TDecodeStatus::Damaged}),
    [](const testing::TestParamInfo<THelperCase>& info) { return std::string(info.param.label); });

TEST(JxrHelper, MissingHelperIsAFailure)
{
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    // No file is opened; descriptor 0 goes in its place, and the missing helper alone must yield
    // Damaged.
    const TDecodeResult r = codec::RunJxrHelper((folder.path() + "/no-such-helper").toUtf8(), 0, 1 << 30, 30000);
    EXPECT_EQ(int(r.status), int(TDecodeStatus::Damaged));
}

TEST(JxrHelper, RealHelperLivesBesideTheExecutableAndKeepsToTheBudget)
{
    // The helper must be executable at the path JxrHelperPath returns; that path is printed when
    // it is not.
    ASSERT_EQ(::access(codec::JxrHelperPath().constData(), X_OK), 0) << codec::JxrHelperPath().constData();
    TempFolder folder;
    ASSERT_TRUE(folder.isValid());
    const QString jxr = folder.path() + "/photo.wmp";
    ASSERT_TRUE(fixtures::WriteFile(jxr, fixtures::Jxr(fixtures::Solid(64, 32, qRgb(1, 2, 3)), fixtures::TJxrPixels::Bgr24)));
    const int fd = ::open(jxr.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The frame needs 8192 bytes: one byte less is refused before the helper allocates.
    const TDecodeResult refused = codec::RunJxrHelper(codec::JxrHelperPath(), fd, 64 * 32 * 4 - 1, 30000);
    // The same descriptor serves both runs; a budget of exactly 64 * 32 * 4 = 8192 bytes is
    // enough, so the limit is inclusive.
    const TDecodeResult fits = codec::RunJxrHelper(codec::JxrHelperPath(), fd, 64 * 32 * 4, 30000);
    ::close(fd);
    EXPECT_EQ(int(refused.status), int(TDecodeStatus::TooLarge)) << refused.message.toStdString();
    ASSERT_EQ(int(fits.status), int(TDecodeStatus::Ok)) << fits.message.toStdString();
    EXPECT_EQ(fits.image.size(), QSize(64, 32));
    // The bottom-right pixel checks that the last row and column arrived with the source colour.
    EXPECT_EQ(fits.image.pixel(63, 31), qRgb(1, 2, 3));
}

} // namespace
