// Text forms of numbers used by the settings file.
#pragma once

#include <QChar>
#include <QString>

// Decimal, "-" for negatives, no leading zeros.
QString IntToStr(qint64 value);

// Signed 32-bit integer from text: optional leading spaces, optional sign, decimal digits or a
// hexadecimal prefix ("$", "0x", "0X", "x", "X") and hex digits (at most 8 significant, taken as
// a two's-complement pattern); nothing after the digits. Anything else gives def. A minus sign
// negates either kind, with 32-bit wrap-around ("-$80000000" is -2147483648).
int StrToIntDef(const QString& text, int def);

// The decimal separator of the process's locale (LC_NUMERIC), read once at the first call (the
// program calls it at start) and never again; "." when the locale gives none. The global locale
// is left alone.
QChar DecimalSeparator();

// General format with 15 significant digits: fixed notation from 1E-4 up to below 1E15, else
// scientific ("1.5E-5", "1E15"); trailing zeros dropped; "0" for zero (negative zero included).
// NaN and the infinities, which no single-precision width gives, come out as "NAN", "INF" and
// "-INF"; TryStrToFloat does not accept them, so they read back as the default.
QString FloatToStr(double value, QChar decimalSeparator = DecimalSeparator());

// Parses the accepted number text (optional spaces, sign, digits with at most one decimal
// separator, a lone separator reading 0, optional exponent where "1e", "1e+" and "1e-" read 1,
// optional spaces). Returns false for any other text. The result is the correctly rounded
// double; a value below the double range reads as the nearest subnormal or 0. Raises EOverflow
// when the value is beyond double range ("1e309"), which ends a settings read rather than
// falling back to the default.
bool TryStrToFloat(const QString& text, double& value, QChar decimalSeparator = DecimalSeparator());

// Rounds a double to the nearest single; raises EOverflow when that is beyond the
// single-precision range (an infinity included). NaN stays NaN.
float DoubleToSingle(double value);
