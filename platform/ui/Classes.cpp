#include "Classes.h"

#include "SysUtils.h"

const QString& TListBoxStrings::Strings(int index) const
{
    if (index < 0 || index >= Count())
        throw EArgumentException(QStringLiteral("List index out of bounds (%1)").arg(index));
    return FItems.at(index);
}

void TListBoxStrings::Add(const QString& s)
{
    // An entry is kept in storage of its own size: a text cut from a larger one (a file's name
    // sharing a listing's block of paths) would otherwise keep all of that alive with the list.
    FItems.append(s.capacity() > s.size() ? QString(s.constData(), s.size()) : s);
    FChanged();
}

void TListBoxStrings::Insert(int index, const QString& s)
{
    if (index < 0 || index > Count())
        throw EArgumentException(QStringLiteral("List index out of bounds (%1)").arg(index));
    FItems.insert(index, s);
    FChanged();
}

void TListBoxStrings::Delete(int index)
{
    if (index < 0 || index >= Count())
        throw EArgumentException(QStringLiteral("List index out of bounds (%1)").arg(index));
    FItems.removeAt(index);
    FChanged();
}

void TListBoxStrings::Clear()
{
    FItems.clear();
    FChanged();
}

int TListBoxStrings::IndexOf(const QString& s) const
{
    for (int i = 0; i < Count(); ++i)
        if (SameTextAscii(FItems.at(i), s))
            return i;
    return -1;
}

bool SameTextAscii(const QString& a, const QString& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x >= u'A' && x <= u'Z')
            x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = char16_t(y + 32);
        if (x != y)
            return false;
    }
    return true;
}
