/*
 * Checks that DecodeFileName and EncodeFileName round-trip file name bytes: valid UTF-8 becomes
 * its characters, and every byte outside valid UTF-8 travels as its own unit U+DC00 plus the byte.
 * Each row is decoded through both overloads and encoded back to the same bytes. Surrogate units
 * that are not carriers encode as the replacement character.
 */
#include "FileNames.h"

#include <gtest/gtest.h>

namespace {

QString operator""_q(const char16_t* s, size_t n) { return QString::fromUtf16(s, qsizetype(n)); }

// Builds the text a run of invalid bytes decodes to, one unit per byte: 0xFF becomes U+DCFF, 0x80
// becomes U+DC80.
QString carried(std::initializer_list<unsigned char> bytes)
{
    QString s;
    for (const unsigned char b : bytes)
        s.append(QChar(char16_t(0xDC00 + b)));
    return s;
}

struct NameCase {
    const char* label;
    QByteArray bytes;
    QString text;
};

TEST(FileNames, DecodesAndEncodesBackToTheSameBytes)
{
    const NameCase cases[] = {
        {"ascii", "photo.png", u"photo.png"_q},
        {"two-byte", "\xc3\x84.png", u"Ä.png"_q},
        {"three-byte", "\xe5\x86\x99\xe7\x9c\x9f.jpg", u"写真.jpg"_q},
        {"four-byte", "\xf0\x9f\x98\x80.gif", u"😀.gif"_q},
        {"highest code point", "\xf4\x8f\xbf\xbf", QString::fromUcs4(U"\U0010FFFF")},
        {"empty", "", u""_q},
        // Invalid bytes travel one by one as U+DC80..U+DCFF.
        {"lone byte FF", "a\xff.png", u"a"_q + carried({0xff}) + u".png"_q},
        {"lone continuation", "\x80", carried({0x80})},
        {"Latin-1 name", "caf\xe9.png", u"caf"_q + carried({0xe9}) + u".png"_q},
        {"cut sequence", "\xe5\x86.png", carried({0xe5, 0x86}) + u".png"_q},
        {"cut at the end", "a\xf0\x9f\x98", u"a"_q + carried({0xf0, 0x9f, 0x98})},
        {"encoded surrogate", "\xed\xa0\x80", carried({0xed, 0xa0, 0x80})},
        {"encoded carrier itself", "\xed\xb2\x80", carried({0xed, 0xb2, 0x80})},
        {"above U+10FFFF", "\xf4\x90\x80\x80", carried({0xf4, 0x90, 0x80, 0x80})},
        {"five-byte lead", "\xf8\x88\x80\x80\x80", carried({0xf8, 0x88, 0x80, 0x80, 0x80})},
        // Overlong forms are invalid, so "/" cannot hide inside a name.
        {"overlong slash, 2 bytes", "\xc0\xaf", carried({0xc0, 0xaf})},
        {"overlong slash, 3 bytes", "\xe0\x80\xaf", carried({0xe0, 0x80, 0xaf})},
        {"overlong slash, 4 bytes", "\xf0\x80\x80\xaf", carried({0xf0, 0x80, 0x80, 0xaf})},
        {"overlong NUL", "\xc0\x80", carried({0xc0, 0x80})},
        {"valid after invalid", "\xff\xc3\x84", carried({0xff}) + u"Ä"_q},
    };
    // The QByteArray overload and the pointer-with-length overload must agree on every row.
    for (const NameCase& c : cases) {
        EXPECT_EQ(DecodeFileName(c.bytes), c.text) << c.label;
        EXPECT_EQ(DecodeFileName(c.bytes.constData(), c.bytes.size()), c.text) << c.label;
        EXPECT_EQ(EncodeFileName(c.text), c.bytes) << c.label;
    }
}

TEST(FileNames, EmbeddedNulIsKeptByLength)
{
    // The explicit length keeps the NUL; decoding by length rather than up to a terminator keeps
    // the "b" after it.
    const QByteArray bytes("a\0b", 3);
    EXPECT_EQ(DecodeFileName(bytes), u"a"_q + QChar(u'\0') + u"b"_q);
    EXPECT_EQ(EncodeFileName(DecodeFileName(bytes)), bytes);
}

TEST(FileNames, SurrogatesWithoutAByteFormBecomeReplacementCharacter)
{
    const QByteArray replacement("\xef\xbf\xbd");
    EXPECT_EQ(EncodeFileName(QString(QChar(char16_t(0xD800)))), replacement);        // lone high
    // U+DC7F sits just below the carrier range U+DC80..U+DCFF, since bytes below 0x80 are valid
    // ASCII and are never carried.
    EXPECT_EQ(EncodeFileName(QString(QChar(char16_t(0xDC7F)))), replacement);        // low, below the carriers
    EXPECT_EQ(EncodeFileName(u"x"_q + QChar(char16_t(0xD83D))), "x" + replacement); // high at the end
}

} // namespace
