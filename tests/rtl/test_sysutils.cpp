#include "SysUtils.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

QString operator""_q(const char16_t* s, size_t n) { return QString::fromUtf16(s, qsizetype(n)); }

TEST(LowerCase, ChangesAsciiCapitalsOnly)
{
    struct Case {
        QString in, out;
    };
    const Case cases[] = {
        {u"PHOTO.JPG"_q, u"photo.jpg"_q},
        {u"Photo.Png"_q, u"photo.png"_q},
        {u"@[`{AZaz09"_q, u"@[`{azaz09"_q}, // the neighbours of A-Z stay
        {u"ÄÖÜ.PNG"_q, u"ÄÖÜ.png"_q},      // other letters stay
        {u"．ＰＮＧ"_q, u"．ＰＮＧ"_q},    // full-width capitals stay
        {u"ΣΑ"_q, u"ΣΑ"_q},
        {u"İI"_q, u"İi"_q}, // no locale rule, whatever the process locale
        {u"😀A"_q, u"😀a"_q},
        {u""_q, u""_q},
    };
    for (const Case& c : cases) {
        const QString out = LowerCase(c.in);
        EXPECT_EQ(out, c.out) << c.in.toStdString();
        EXPECT_EQ(out.size(), c.in.size());
    }
}

// A text with nothing to lower comes back sharing the caller's characters; a change to either
// side afterwards must never show in the other.
TEST(LowerCase, SharedResultIsIndependentOfItsSource)
{
    QString source = u"photo.png"_q;
    QString lowered = LowerCase(source);
    EXPECT_EQ(lowered.constData(), source.constData()); // nothing copied
    lowered[0] = u'P';
    lowered.append(u".bak"_q);
    EXPECT_EQ(source, u"photo.png"_q);
    source[1] = u'H';
    EXPECT_EQ(lowered, u"Photo.png.bak"_q);

    // A capital after many plain characters is still found, and the copy leaves the source as is.
    const QString mixed = u"photo_000001.pnG"_q;
    EXPECT_EQ(LowerCase(mixed), u"photo_000001.png"_q);
    EXPECT_EQ(mixed, u"photo_000001.pnG"_q);
}

TEST(Pos, FindsFirstOccurrenceByCodeUnits)
{
    const QString types = u"*.bmp;*.jpg;*.jpeg;*.png;*.gif;*.tif;*.ico;*.wmp"_q;
    struct Case {
        QString sub, s;
        int pos;
    };
    const Case cases[] = {
        {u".jpg"_q, types, 8},
        {u".jpeg"_q, types, 14},
        {u".jp"_q, types, 8}, // the first occurrence
        {u".png;"_q, types, 21},
        {u"*"_q, types, 1},
        {u".wmp"_q, types, 45},
        {u"."_q, types, 2},
        {u".tiff"_q, types, 0},
        {u".JPG"_q, types, 0}, // case counts
        {u""_q, types, 0},
        {u".png"_q, u""_q, 0},
        {u"abc"_q, u"ab"_q, 0},
        {u"é"_q, u"e\u0301"_q, 0}, // no normalisation
        {u".png"_q, u".png"_q, 1},        // the whole text
        {u"png;"_q, types, 22},           // found at the end of a window of equal sum
        {u"*.pmb"_q, types, 0},           // same code units as "*.bmp", other order
        {u"ab"_q, u"ba ab"_q, 4},
        {u"wmp"_q, types, 46},            // the last possible position
        // Long texts, with short and long patterns.
        {u".png"_q, QString(600, u'.') + u".png"_q, 601},
        {u"needle"_q, QString(600, u'n') + u"needle"_q, 601},
        {u"needles"_q, QString(600, u'n') + u"needle"_q, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Pos(c.sub, c.s), c.pos) << c.sub.toStdString() << " in " << c.s.toStdString();
}

TEST(ExceptionChain, BaseExceptionIsTheInnermost)
{
    const EFOpenError alone(u"cannot open"_q);
    EXPECT_EQ(alone.GetBaseException(), &alone);

    // Inner exceptions are held as clones that keep their class.
    const EInOutError root(u"指定されたパスが見つかりません"_q);
    const EArgumentException middle(u"middle"_q, root.Clone());
    const Exception outer(u"outer"_q, middle.Clone());

    const Exception* base = outer.GetBaseException();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base->Message(), root.Message());
    EXPECT_STREQ(base->ClassName(), "EInOutError");
    EXPECT_NE(dynamic_cast<const EInOutError*>(base), nullptr);
    ASSERT_NE(outer.InnerException(), nullptr);
    EXPECT_STREQ(outer.InnerException()->ClassName(), "EArgumentException");
    EXPECT_EQ(outer.InnerException()->GetBaseException(), base);
}

TEST(ExceptionChain, ClassesCatchAsTheirBasesAndWhatIsUtf8)
{
    try {
        throw EPathTooLongException(u"指定されたパスが長すぎます"_q);
    } catch (const EInOutError& e) {
        EXPECT_STREQ(e.ClassName(), "EPathTooLongException");
        EXPECT_EQ(QString::fromUtf8(e.what()), e.Message());
    }
}

} // namespace
