/*
 * Tests the number-text routines: integer writing and reading, 15-digit float writing and strict
 * reading, narrowing doubles to singles, and the process decimal separator. Most suites are gtest
 * tables or parameterized cases; each case struct has a PrintTo overload so a failing parameter is
 * reported by its text. A round-trip test chains FloatToStr, TryStrToFloat and DoubleToSingle over
 * fixed and random floats. The separator tests need a fresh process per locale, so probe forks and
 * re-executes this binary with a marker variable. The separatorProbe initializer catches that
 * marker before any test runs, prints one report line and exits. buildLocale compiles locales into
 * a temporary LOCPATH folder, and the locale test is skipped when localedef fails.
 */
#include "NumberText.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Child mode for the decimal-separator cases: the separator is read once per process, so each
// locale needs a fresh process. The test binary re-runs itself with this variable set.
// It reports the separator, the separator again after the environment changed, and the global
// locale's name.
[[maybe_unused]] const bool separatorProbe = [] {
    // The lambda runs during static initialization, before gtest's main; without the variable it
    // returns false and the normal test run goes on.
    if (!std::getenv("LUMORA_DECIMAL_SEPARATOR_PROBE"))
        return false;
    const QChar first = DecimalSeparator();
    // LC_ALL is changed only after the first read, so the second read shows whether the separator
    // is fetched again or kept from the first read.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    const QChar second = DecimalSeparator();
    // With nullptr, setlocale only queries the global C locale's name and changes nothing; the
    // parent expects "C" here.
    const char* global = setlocale(LC_ALL, nullptr);
    // The report is two four-digit uppercase hex UTF-16 units and the locale name, e.g. "002E 002E
    // C"; "?" stands in when setlocale returns null.
    std::printf("%04X %04X %s\n", unsigned(first.unicode()), unsigned(second.unicode()), global ? global : "?");
    // _exit skips stdio cleanup, so without this flush the buffered report could never reach the
    // pipe.
    std::fflush(stdout);
    // _exit ends the child without running gtest or static destructors.
    _exit(0);
}();

// ---------------------------------------------------------------------------------------------
// IntToStr / StrToIntDef

TEST(NumberIntToStr, DecimalWithoutLeadingZeros)
{
    // The extremes of int and qint64 are included, so INT64_MIN, whose magnitude has no positive
    // qint64, is written correctly too.
    const struct {
        qint64 value;
        const char* text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {10, "10"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
        {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}, {1000000, "1000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IntToStr(c.value), QString::fromLatin1(c.text)) << c.value;
}

struct IntCase {
    const char* text;
    bool accepted;
    int value;
};

// gtest finds this overload by argument-dependent lookup and prints the input text instead of the
// struct's raw bytes.
void PrintTo(const IntCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumberStrToIntDef : public ::testing::TestWithParam<IntCase> {};

TEST_P(NumberStrToIntDef, AcceptsOnlyTheIntegerForms)
{
    const IntCase& c = GetParam();
    // -777 is not among the expected values of any accepted case, so a rejection cannot pass for a
    // successful parse.
    constexpr int def = -777;
    EXPECT_EQ(StrToIntDef(QString::fromUtf8(c.text), def), c.accepted ? c.value : def) << '"' << c.text << '"';
}

// Leading spaces are allowed but not tabs or trailing spaces; one sign may come before a 0x, x or
// $ prefix. Hex keeps at most eight significant digits and wraps to 32-bit two's complement:
// $FFFFFFFF gives -1, and -$FFFFFFFF negates that to 1. Extra leading zeros are fine ($000000001),
// but nine significant digits ($100000000) are rejected, as is any decimal outside int range.
INSTANTIATE_TEST_SUITE_P(Number, NumberStrToIntDef, ::testing::Values(
    // decimal
    IntCase{"0", true, 0}, IntCase{"42", true, 42}, IntCase{"+7", true, 7}, IntCase{"-13", true, -13},
    IntCase{"007", true, 7}, IntCase{"  42", true, 42}, IntCase{"   -5", true, -5},
    IntCase{"2147483647", true, INT_MAX}, IntCase{"-2147483648", true, INT_MIN},
    IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
    IntCase{"99999999999999999999", false, 0}, IntCase{"00000000000000000000012", true, 12},
    // hexadecimal prefixes
    IntCase{"0x10", true, 16}, IntCase{"0X10", true, 16}, IntCase{"$10", true, 16},
    IntCase{"x10", true, 16}, IntCase{"X10", true, 16}, IntCase{"$aBcD", true, 0xABCD},
    IntCase{"-$10", true, -16}, IntCase{"+0x10", true, 16}, IntCase{"  $10", true, 16},
    IntCase{"$FFFFFFFF", true, -1}, IntCase{"$80000000", true, INT_MIN}, IntCase{"$7FFFFFFF", true, INT_MAX},
    IntCase{"-$80000000", true, INT_MIN}, IntCase{"-$FFFFFFFF", true, 1},
    IntCase{"$1FFFFFFFF", false, 0}, IntCase{"$000000001", true, 1}, IntCase{"0x0000000000", true, 0},
    IntCase{"$100000000", false, 0},
    // rejected
    IntCase{"", false, 0}, IntCase{" ", false, 0}, IntCase{"-", false, 0}, IntCase{"+", false, 0},
    IntCase{"0x", false, 0}, IntCase{"$", false, 0}, IntCase{"x", false, 0}, IntCase{"12abc", false, 0},
    IntCase{"1.5", false, 0}, IntCase{"42 ", false, 0}, IntCase{"- 5", false, 0}, IntCase{"+-5", false, 0},
    IntCase{"--5", false, 0}, IntCase{"1,000", false, 0}, IntCase{"\t42", false, 0}, IntCase{"0x1g", false, 0},
    IntCase{"$-1", false, 0}, IntCase{"0b101", false, 0}, IntCase{"1e3", false, 0},
    IntCase{"\xD9\xA1", false, 0} /* Arabic-Indic one: ASCII digits only */));

// ---------------------------------------------------------------------------------------------
// FloatToStr

struct FormatCase {
    // value is written with sep; text is the exact expected output.
    double value;
    char16_t sep;
    const char* text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.text; }

class NumberFloatToStr : public ::testing::TestWithParam<FormatCase> {};

TEST_P(NumberFloatToStr, GeneralFormatWith15Digits)
{
    const FormatCase& c = GetParam();
    // FloatToStr rounds to 15 significant digits and drops trailing zeros and a trailing
    // separator.
    EXPECT_EQ(FloatToStr(c.value, QChar(c.sep)), QString::fromLatin1(c.text));
}

// Fixed notation is used for decimal exponents from -4 to 14, e.g. 0.0001 and 1e14; outside that E
// notation appears, with no plus sign or leading exponent zeros (1E-5, 1E15). Rounding happens
// first, so 999999999999999.9 becomes 1E15. Widened floats show their exact binary value, e.g.
// 97.6f gives 97.5999984741211. -0.0 prints as "0".
INSTANTIATE_TEST_SUITE_P(Number, NumberFloatToStr, ::testing::Values(
    FormatCase{150, u'.', "150"}, FormatCase{120.5, u'.', "120.5"}, FormatCase{120.5, u',', "120,5"},
    FormatCase{double(97.6f), u'.', "97.5999984741211"}, FormatCase{double(123.456f), u'.', "123.456001281738"},
    FormatCase{double(123.456f), u',', "123,456001281738"},
    FormatCase{0, u'.', "0"}, FormatCase{-0.0, u'.', "0"}, FormatCase{-2.5, u'.', "-2.5"}, FormatCase{1, u'.', "1"},
    FormatCase{0.0001, u'.', "0.0001"}, FormatCase{0.00012, u',', "0,00012"}, FormatCase{0.00001, u'.', "1E-5"},
    FormatCase{0.000012345, u'.', "1.2345E-5"}, FormatCase{0.000012345, u',', "1,2345E-5"},
    FormatCase{1e15, u'.', "1E15"}, FormatCase{123456789012345, u'.', "123456789012345"},
    FormatCase{1.5e20, u'.', "1.5E20"}, FormatCase{-1e-7, u'.', "-1E-7"},
    FormatCase{999999999999999.9, u'.', "1E15"}, FormatCase{99999.99999999999, u'.', "100000"},
    FormatCase{0.1, u'.', "0.1"}, FormatCase{1.0 / 3, u'.', "0.333333333333333"},
    FormatCase{2.0 / 3, u'.', "0.666666666666667"}, FormatCase{1234567890123456789.0, u'.', "1.23456789012346E18"},
    FormatCase{DBL_MAX, u'.', "1.79769313486232E308"}, FormatCase{5e-324, u'.', "4.94065645841247E-324"},
    FormatCase{double(FLT_MAX), u'.', "3.40282346638529E38"}, FormatCase{1e100, u'.', "1E100"},
    FormatCase{100, u'.', "100"}, FormatCase{1e14, u'.', "100000000000000"},
    FormatCase{NAN, u'.', "NAN"}, FormatCase{INFINITY, u'.', "INF"}, FormatCase{-INFINITY, u'.', "-INF"}));

// ---------------------------------------------------------------------------------------------
// TryStrToFloat

struct ParseCase {
    const char* text;
    char16_t sep;
    bool accepted;
    double value;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << "\" sep " << char(c.sep); }

class NumberTryStrToFloat : public ::testing::TestWithParam<ParseCase> {};

TEST_P(NumberTryStrToFloat, AcceptsOnlyTheNumberForm)
{
    const ParseCase& c = GetParam();
    // v is compared only when the text is accepted; its contents after a rejection are not
    // checked.
    double v = -12345.0;
    const bool ok = TryStrToFloat(QString::fromUtf8(c.text), v, QChar(c.sep));
    // ASSERT stops the case on a wrong verdict, so a rejected text never reaches the value
    // comparison.
    ASSERT_EQ(ok, c.accepted) << '"' << c.text << '"';
    if (c.accepted) {
        // EXPECT_EQ on doubles is exact, so each accepted case demands the correctly rounded
        // value, not a near one.
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
}

// Only the given separator counts, at most once, with no grouping. A lone separator or "-." reads
// as 0, and an exponent letter needs a digit or separator before it (".e5" passes, "e5" does not).
// A bare "1e" or "1e-" reads as 1. Underflow such as 1e-400 gives 0 without error, while NAN, INF
// and hex are rejected.
INSTANTIATE_TEST_SUITE_P(Number, NumberTryStrToFloat, ::testing::Values(
    ParseCase{"150", u'.', true, 150}, ParseCase{"120.5", u'.', true, 120.5}, ParseCase{"120,5", u',', true, 120.5},
    ParseCase{"120,5", u'.', false, 0}, ParseCase{"120.5", u',', false, 0}, ParseCase{"1,000.5", u'.', false, 0},
    ParseCase{"1.000,5", u',', false, 0}, ParseCase{"1.2.3", u'.', false, 0},
    ParseCase{".5", u'.', true, 0.5}, ParseCase{"5.", u'.', true, 5}, ParseCase{".", u'.', true, 0},
    ParseCase{",", u',', true, 0}, ParseCase{"-.", u'.', true, 0},
    ParseCase{"+2.5", u'.', true, 2.5}, ParseCase{"-2.5", u'.', true, -2.5}, ParseCase{"  7  ", u'.', true, 7},
    ParseCase{"1e", u'.', true, 1}, ParseCase{"1E", u'.', true, 1}, ParseCase{"1e+", u'.', true, 1},
    ParseCase{"1e-", u'.', true, 1}, ParseCase{"1e3", u'.', true, 1000}, ParseCase{"1E+3", u'.', true, 1000},
    ParseCase{"2.5e-3", u'.', true, 0.0025}, ParseCase{"1.5E20", u'.', true, 1.5e20}, ParseCase{"1E-5", u'.', true, 1e-5},
    ParseCase{".e5", u'.', true, 0}, ParseCase{"1e-400", u'.', true, 0}, ParseCase{"0e999999999999", u'.', true, 0},
    ParseCase{"97.5999984741211", u'.', true, 97.5999984741211},
    // correctly rounded: 2^53 + 1 ties to even, a hair above the tie rounds up
    ParseCase{"9007199254740993", u'.', true, 9007199254740992.0},
    ParseCase{"1.00000000000000011102230246251565404236316680908203125", u'.', true, 1.0},
    ParseCase{"1.00000000000000011102230246251565404236316680908203126", u'.', true, 1.0000000000000002},
    ParseCase{"2.2250738585072011e-308", u'.', true, 2.2250738585072009e-308},
    ParseCase{"", u'.', false, 0}, ParseCase{"   ", u'.', false, 0}, ParseCase{"-", u'.', false, 0},
    ParseCase{"+", u'.', false, 0}, ParseCase{"e5", u'.', false, 0}, ParseCase{"abc", u'.', false, 0},
    ParseCase{"12abc", u'.', false, 0}, ParseCase{"1e5x", u'.', false, 0}, ParseCase{"1 5", u'.', false, 0},
    ParseCase{"- 5", u'.', false, 0}, ParseCase{"1ee5", u'.', false, 0}, ParseCase{"1e+-5", u'.', false, 0},
    ParseCase{"NAN", u'.', false, 0}, ParseCase{"INF", u'.', false, 0}, ParseCase{"0x10", u'.', false, 0},
    ParseCase{"\t5", u'.', false, 0}, ParseCase{"1_000", u'.', false, 0}));

// Overflow is reported by throwing EOverflow, not by returning false.
TEST(NumberTryStrToFloat, ValuesBeyondDoubleRangeOverflow)
{
    // The cases cover exponent form with either sign, an exponent too long for any integer type,
    // and a long plain run of digits.
    for (const char* text : {"1e309", "-1e309", "1e99999999999999999999", "179769313486232000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "000000000000000000000000000000000000000000"
                                                                          "0000000000000000000000000000000000000000"}) {
        double v = 0;
        EXPECT_THROW(TryStrToFloat(QString::fromLatin1(text), v, u'.'), EOverflow) << text;
    }
    double v = 0;
    // With 17 significant digits the text names DBL_MAX exactly, so the range boundary itself
    // still parses.
    ASSERT_TRUE(TryStrToFloat(QStringLiteral("1.7976931348623157e308"), v, u'.'));
    EXPECT_EQ(v, DBL_MAX);
    // Found by fuzzing: the largest doubles' 15-digit text lies beyond the range.
    EXPECT_EQ(FloatToStr(-DBL_MAX, u','), QStringLiteral("-1,79769313486232E308"));
    // 1.79769313486232E308 lies above DBL_MAX, so FloatToStr's 15-digit text of the largest
    // doubles cannot always be read back; the single-width round trip stays well inside range.
    EXPECT_THROW(TryStrToFloat(FloatToStr(-DBL_MAX, u','), v, u','), EOverflow);
}

// ---------------------------------------------------------------------------------------------
// DoubleToSingle

TEST(NumberDoubleToSingle, NearestSingleOrOverflow)
{
    const struct {
        double in;
        bool overflows;
        float out;
    } cases[] = {
        {97.6, false, 97.6f},
        {3.4028235e38, false, FLT_MAX},
        {-3.4028235e38, false, -FLT_MAX},
        {std::nextafter(0x1.ffffffp+127, 0.0), false, FLT_MAX}, // just under the rounding boundary
        {0x1.ffffffp+127, true, 0},                              // the tie rounds to infinity
        {1e39, true, 0},
        {-1e39, true, 0},
        {INFINITY, true, 0},
        {-INFINITY, true, 0},
        {1e-50, false, 0.0f},
        {double(FLT_TRUE_MIN), false, FLT_TRUE_MIN},
        {0.0, false, 0.0f},
    };
    for (const auto& c : cases) {
        if (c.overflows) {
            // Infinities also count as overflow, while values below the smallest subnormal, such
            // as 1e-50, quietly become zero.
            EXPECT_THROW(DoubleToSingle(c.in), EOverflow) << c.in;
        } else {
            EXPECT_EQ(DoubleToSingle(c.in), c.out) << c.in;
        }
    }
    // NaN passes through without throwing; isnan is needed because NaN never compares equal to
    // itself.
    EXPECT_TRUE(std::isnan(DoubleToSingle(NAN)));
}

// Every single-precision width written with 15 digits reads back as the same single, whichever
// separator was used on both sides.
TEST(NumberRoundTrip, EverySingleWidthComesBack)
{
    std::vector<float> values = {0.0f, 1.0f, 150.0f, 120.5f, 97.6f, 123.456f, 0.1f, -2.5f, 1e-5f, 1e15f, 1e20f,
                                 FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 16777217.0f, 0.0001f, 99999.99f};
    // The fixed seed makes the 200000 random bit patterns repeatable across runs. They cover every
    // exponent range, and non-finite patterns are dropped because INF and NAN text is rejected by
    // TryStrToFloat.
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        float f;
        const std::uint32_t bits = rng();
        // memcpy reinterprets the 32 bits as a float without breaking aliasing rules.
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f))
            values.push_back(f);
    }
    for (const char16_t sep : {u'.', u','}) {
        for (const float f : values) {
            // 15 digits exceed the 9 significant digits a single needs, so the double read back
            // may differ from double(f). DoubleToSingle must still round it back to exactly f.
            const QString text = FloatToStr(double(f), QChar(sep));
            double back = 0;
            ASSERT_TRUE(TryStrToFloat(text, back, QChar(sep))) << text.toStdString();
            // ASSERT stops at the first failing value instead of flooding the log across all the
            // values.
            ASSERT_EQ(DoubleToSingle(back), f) << text.toStdString();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// DecimalSeparator

// Builds the named locale into a folder of its own (LOCPATH), from the system's locale sources.
bool buildLocale(const QString& folder, const char* name, const char* source)
{
    // localedef compiles the source locale in UTF-8 into folder/name; the path is single-quoted
    // for the shell and all output is discarded.
    const QByteArray cmd = QStringLiteral("localedef -i %1 -f UTF-8 '%2/%3' >/dev/null 2>&1")
                               .arg(QLatin1String(source), folder, QLatin1String(name))
                               .toLocal8Bit();
    // Any nonzero status, from a failed localedef or a failed shell, is taken as a failed build.
    return std::system(cmd.constData()) == 0;
}

// Runs this binary in probe mode with the given environment; returns its report line.
std::string probe(const std::vector<std::pair<const char*, const char*>>& env)
{
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return "pipe failed";
    const pid_t pid = fork();
    // In the child, the pipe's write end becomes stdout so the probe's report lands in the pipe.
    if (pid == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        close(pipeFd[0]);
        // All locale-related variables are cleared first, so only the given env decides the
        // child's locale.
        for (const char* var : {"LC_ALL", "LC_NUMERIC", "LANG", "LANGUAGE", "LOCPATH"})
            unsetenv(var);
        for (const auto& [k, v] : env)
            setenv(k, v, 1);
        setenv("LUMORA_DECIMAL_SEPARATOR_PROBE", "1", 1);
        // /proc/self/exe re-runs this same binary with the edited environment; the child's static
        // initializer then takes the probe path.
        execl("/proc/self/exe", "probe", static_cast<char*>(nullptr));
        // If exec fails the child exits with 127 and writes nothing, so the empty report fails the
        // comparison.
        _exit(127);
    }
    // The parent closes its write end so read sees end-of-file once the child exits; otherwise the
    // loop would block.
    close(pipeFd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0)
        out.append(buf, size_t(n));
    close(pipeFd[0]);
    int status = 0;
    // waitpid reaps the child; its status is not examined, and only the report text decides.
    waitpid(pid, &status, 0);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

TEST(NumberDecimalSeparator, FollowsTheProcessLocaleAndLeavesTheGlobalLocale)
{
    // The global locale stays "C": only our own locale object reads LC_NUMERIC.
    EXPECT_EQ(probe({{"LC_ALL", "C"}}), "002E 002E C");
    // An unknown locale name falls back to the C locale's separator.
    EXPECT_EQ(probe({{"LC_ALL", "xx_NOWHERE.UTF-8"}}), "002E 002E C");

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (!buildLocale(dir.path(), "de_DE.UTF-8", "de_DE") || !buildLocale(dir.path(), "ps_AF.UTF-8", "ps_AF"))
        GTEST_SKIP() << "locale sources (Debian package 'locales') are not installed";
    const QByteArray locpath = dir.path().toLocal8Bit();
    // LC_ALL alone, or LC_NUMERIC over LANG=C, both select the German separator.
    EXPECT_EQ(probe({{"LOCPATH", locpath.constData()}, {"LC_ALL", "de_DE.UTF-8"}}), "002C 002C C");
    EXPECT_EQ(probe({{"LOCPATH", locpath.constData()}, {"LANG", "C"}, {"LC_NUMERIC", "de_DE.UTF-8"}}),
              "002C 002C C");
    // Read once: a locale that only turns up later in the process's life is not seen.
    EXPECT_EQ(probe({{"LOCPATH", locpath.constData()}, {"LC_ALL", "C"}}), "002E 002E C");
    // A radix of several bytes gives its first UTF-16 unit (ARABIC DECIMAL SEPARATOR).
    EXPECT_EQ(probe({{"LOCPATH", locpath.constData()}, {"LC_ALL", "ps_AF.UTF-8"}}), "066B 066B C");
}

TEST(NumberDecimalSeparator, IsTheDefaultForWritingAndReading)
{
    // The default separator argument of FloatToStr and TryStrToFloat must match DecimalSeparator,
    // whatever locale the test runs under.
    const QChar sep = DecimalSeparator();
    EXPECT_EQ(FloatToStr(120.5), QStringLiteral("120") + sep + QStringLiteral("5"));
    double v = 0;
    ASSERT_TRUE(TryStrToFloat(FloatToStr(120.5), v));
    EXPECT_EQ(v, 120.5);
}

} // namespace
