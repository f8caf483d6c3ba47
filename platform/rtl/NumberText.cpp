#include "NumberText.h"

#include "SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <string>

namespace {

bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int hexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A "C" locale of our own, so that parsing never depends on what setlocale() did to the process.
locale_t cLocale()
{
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return loc;
}

} // namespace

// Digits written straight into the string: a save of a long history makes one per entry.
QString IntToStr(qint64 value)
{
    char16_t digits[20];
    char16_t* p = digits + 20;
    quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    do {
        *--p = char16_t(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const qsizetype length = digits + 20 - p;
    QString text(length + (value < 0 ? 1 : 0), Qt::Uninitialized);
    QChar* out = text.data();
    if (value < 0)
        *out++ = u'-';
    std::copy(p, digits + 20, reinterpret_cast<char16_t*>(out));
    return text;
}

int StrToIntDef(const QString& text, int def)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text.at(i) == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    if (i == n)
        return def;

    // "0x" is checked before plain digits: the "0" of it would otherwise start a decimal number.
    bool hex = false;
    if (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X') {
        hex = true;
        ++i;
    } else if (text.at(i) == u'0' && i + 1 < n && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
        hex = true;
        i += 2;
    }

    if (hex) {
        quint32 pattern = 0;
        int significant = 0;
        const qsizetype start = i;
        for (; i < n; ++i) {
            const int v = hexValue(text.at(i).unicode());
            if (v < 0)
                return def;
            if (significant > 0 || v != 0) {
                if (++significant > 8)
                    return def;
            }
            pattern = (pattern << 4) | quint32(v);
        }
        if (i == start)
            return def;
        // Unsigned negation: "-$80000000" stays INT_MIN instead of overflowing.
        if (negative)
            pattern = 0u - pattern;
        return int(pattern);
    }

    const qsizetype start = i;
    qint64 magnitude = 0;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (!isDigit(c))
            return def;
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > qint64(2147483648))
            return def;
    }
    if (i == start)
        return def;
    const qint64 value = negative ? -magnitude : magnitude;
    if (value > qint64(2147483647))
        return def;
    return int(value);
}

QChar DecimalSeparator()
{
    // Read once: the separator must not change between writing and reading while the program runs.
    static const QChar separator = [] {
        QChar sep(u'.');
        // A locale object of our own leaves the process's global locale as it is.
        const locale_t loc = newlocale(LC_NUMERIC_MASK, "", locale_t(0));
        if (loc == locale_t(0))
            return sep;
        const char* radix = nl_langinfo_l(RADIXCHAR, loc);
        if (radix && *radix) {
            const QString s = QString::fromUtf8(radix);
            if (!s.isEmpty() && s.at(0) != QChar(QChar::ReplacementCharacter))
                sep = s.at(0);
        }
        freelocale(loc);
        return sep;
    }();
    return separator;
}

QString FloatToStr(double value, QChar decimalSeparator)
{
    // Never produced from a single-precision width; spelled as the usual run-time library does.
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0)
        return QStringLiteral("0");

    // Scientific form with 15 significant digits, correctly rounded and independent of any locale.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
    const std::string sci(buf, res.ptr);

    const bool negative = sci[0] == '-';
    const std::size_t mantStart = negative ? 1 : 0;
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (std::size_t k = mantStart; k < ePos; ++k) {
        if (sci[k] != '.')
            digits.push_back(sci[k]);
    }
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // The exponent comes after rounding, so 999999999999999.9 (which rounds to 1E15) goes scientific.
    const int exponent = std::atoi(sci.c_str() + ePos + 1);

    QString out;
    if (negative)
        out.append(u'-');
    if (exponent < -4 || exponent >= 15) {
        out.append(QLatin1Char(digits[0]));
        if (digits.size() > 1) {
            out.append(decimalSeparator);
            out.append(QLatin1String(digits.data() + 1, qsizetype(digits.size() - 1)));
        }
        out.append(u'E');
        out.append(QString::number(exponent));
        return out;
    }
    if (exponent >= 0) {
        const std::size_t intLen = std::size_t(exponent) + 1;
        if (digits.size() <= intLen) {
            out.append(QLatin1String(digits.data(), qsizetype(digits.size())));
            out.append(QString(qsizetype(intLen - digits.size()), u'0'));
        } else {
            out.append(QLatin1String(digits.data(), qsizetype(intLen)));
            out.append(decimalSeparator);
            out.append(QLatin1String(digits.data() + intLen, qsizetype(digits.size() - intLen)));
        }
        return out;
    }
    out.append(u'0');
    out.append(decimalSeparator);
    out.append(QString(qsizetype(-exponent - 1), u'0'));
    out.append(QLatin1String(digits.data(), qsizetype(digits.size())));
    return out;
}

bool TryStrToFloat(const QString& text, double& value, QChar decimalSeparator)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n && text.at(i) == u' ')
        ++i;

    // Rebuilt in the one form strtod_l reads under the "C" locale.
    std::string ascii;
    ascii.reserve(std::size_t(n) + 4);
    if (i < n && (text.at(i) == u'+' || text.at(i) == u'-')) {
        ascii.push_back(char(text.at(i).unicode()));
        ++i;
    }

    std::string intDigits, fracDigits;
    bool hasSeparator = false;
    for (; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (isDigit(c)) {
            (hasSeparator ? fracDigits : intDigits).push_back(char(c));
        } else if (c == decimalSeparator.unicode() && !hasSeparator) {
            hasSeparator = true;
        } else {
            break;
        }
    }
    // A lone separator reads as 0; a bare sign or nothing at all is no number.
    if (intDigits.empty() && fracDigits.empty() && !hasSeparator)
        return false;
    ascii += intDigits.empty() ? std::string("0") : intDigits;
    if (!fracDigits.empty()) {
        ascii.push_back('.');
        ascii += fracDigits;
    }

    // "1e", "1e+" and "1e-" read as 1: an exponent without digits counts as 0.
    if (i < n && (text.at(i) == u'e' || text.at(i) == u'E')) {
        ++i;
        std::string exp;
        if (i < n && (text.at(i) == u'+' || text.at(i) == u'-')) {
            exp.push_back(char(text.at(i).unicode()));
            ++i;
        }
        bool any = false;
        for (; i < n && isDigit(text.at(i).unicode()); ++i) {
            exp.push_back(char(text.at(i).unicode()));
            any = true;
        }
        if (any) {
            ascii.push_back('e');
            ascii += exp;
        }
    }

    while (i < n && text.at(i) == u' ')
        ++i;
    if (i != n)
        return false;

    errno = 0;
    char* end = nullptr;
    const double v = strtod_l(ascii.c_str(), &end, cLocale());
    if (std::isinf(v))
        throw EOverflow(QStringLiteral("Floating point overflow"));
    // An underflow (ERANGE with a tiny or zero result) is still the nearest double: accepted.
    value = v;
    return true;
}

float DoubleToSingle(double value)
{
    if (std::isnan(value))
        return float(value);
    // FLT_MAX plus half its last unit: from there on the nearest single is infinity.
    constexpr double limit = 0x1.ffffffp+127;
    if (std::isinf(value) || std::fabs(value) >= limit)
        throw EOverflow(QStringLiteral("Floating point overflow"));
    return static_cast<float>(value);
}
