/*
 * Converts between file-name bytes and QString so that any byte string survives the round trip.
 * Valid UTF-8 decodes as usual; each byte that starts no valid sequence becomes U+DC00 plus that
 * byte, and encoding turns U+DC80 to U+DCFF back into the byte. Other lone surrogates encode as
 * U+FFFD.
 */
#include "FileNames.h"

namespace {

// Length of the valid UTF-8 sequence starting at p (at most n bytes), 0 when invalid. Overlong
// forms, surrogates and values above U+10FFFF are invalid, as the standard requires.
int validSequence(const unsigned char* p, qsizetype n, char32_t& cp)
{
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int len;
    char32_t min;
    // The lead byte's high bits fix the length and the smallest code point that length may carry;
    // continuation bytes 80 to BF and leads F8 to FF start nothing.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end is invalid, and its bytes are then carried one by one.
    if (n < len)
        return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below the minimum 0x80, so it is invalid; ED A0 80 gives D800, a
    // surrogate, also invalid.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

QString DecodeFileName(const char* bytes, qsizetype length)
{
    QString out;
    // Never more UTF-16 units than bytes: a four-byte sequence makes only two units.
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    qsizetype i = 0;
    while (i < length) {
        char32_t cp = 0;
        const int len = validSequence(p + i, length - i, cp);
        // Only the first byte is carried and decoding resumes at the next, so E2 41 gives U+DCE2
        // then "A".
        if (len == 0) {
            out.append(QChar(char16_t(0xDC00 + p[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += len;
    }
    return out;
}

QString DecodeFileName(const QByteArray& bytes) { return DecodeFileName(bytes.constData(), bytes.size()); }

QByteArray EncodeFileName(const QString& name)
{
    QByteArray out;
    // Three bytes per unit is the most needed: a surrogate pair takes four bytes for two units.
    out.reserve(name.size() * 3);
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = name.at(i).unicode();
        char32_t cp = u;
        // A high surrogate followed by a low one is one code point, and both units are consumed.
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(name.at(i + 1).unicode())) {
            cp = QChar::surrogateToUcs4(u, name.at(i + 1).unicode());
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            // U+DC80 to U+DCFF minus 0xDC00 gives the bytes 80 to FF.
            out.append(char(u - 0xDC00)); // a byte carried from an invalid name
            continue;
        } else if (QChar::isSurrogate(u)) {
            cp = 0xFFFD; // any other lone surrogate has no byte form
        }
        if (cp < 0x80) {
            out.append(char(cp));
        } else if (cp < 0x800) {
            out.append(char(0xC0 | (cp >> 6)));
            out.append(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.append(char(0xE0 | (cp >> 12)));
            out.append(char(0x80 | ((cp >> 6) & 0x3F)));
            out.append(char(0x80 | (cp & 0x3F)));
        } else {
            out.append(char(0xF0 | (cp >> 18)));
            out.append(char(0x80 | ((cp >> 12) & 0x3F)));
            out.append(char(0x80 | ((cp >> 6) & 0x3F)));
            out.append(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}
