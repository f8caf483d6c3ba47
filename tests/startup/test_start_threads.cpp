// The start-up's helper thread must not read the font configuration while the application
// object is being made: its constructor sets the locale and changes the environment, which the
// font configuration reads. Runs the real start (offscreen) with the font configuration's start
// and those calls interposed; the constructor's locale change lingers, so a font configuration
// started beside it is caught.
#include <QThread>
#include <atomic>
#include <clocale>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "Forms.h"

namespace {
std::atomic<bool> changing{false};
std::atomic<bool> fontConfigStarting{false};
std::atomic<bool> lingered{false};
std::atomic<int> fontConfigStarts{0};
std::atomic<int> overlaps{0};

template <class F>
F next(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Runs a change of the locale or the environment, noting whether the font configuration was
// starting meanwhile; the first change takes its time.
template <class F>
auto change(F&& f)
{
    if (fontConfigStarting)
        ++overlaps;
    changing = true;
    if (!lingered.exchange(true))
        QThread::msleep(300);
    auto r = f();
    changing = false;
    return r;
}
} // namespace

extern "C" {

int FcInit()
{
    static const auto real = next<int (*)()>("FcInit");
    if (changing)
        ++overlaps;
    fontConfigStarting = true;
    ++fontConfigStarts;
    const int r = real ? real() : 1;
    fontConfigStarting = false;
    return r;
}

char* setlocale(int category, const char* locale)
{
    static const auto real = next<char* (*)(int, const char*)>("setlocale");
    if (!locale)
        return real(category, locale); // a query
    return change([&] { return real(category, locale); });
}

int unsetenv(const char* name)
{
    static const auto real = next<int (*)(const char*)>("unsetenv");
    return change([&] { return real(name); });
}

int setenv(const char* name, const char* value, int overwrite)
{
    static const auto real = next<int (*)(const char*, const char*, int)>("setenv");
    return change([&] { return real(name, value, overwrite); });
}

} // extern "C"

TEST(StartThreads, TheFontConfigurationStartsOnlyAfterTheApplicationObjectIsMade)
{
    char name[] = "t590";
    char* argv[] = {name, nullptr};
    const int code = RunProgram(1, argv, [] {});
    EXPECT_EQ(code, 0);
    EXPECT_GT(fontConfigStarts.load(), 0) << "the font configuration was never started";
    EXPECT_EQ(overlaps.load(), 0) << "the locale or the environment changed while it started";
}
