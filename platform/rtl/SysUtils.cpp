#include "SysUtils.h"

Exception::Exception(QString message) : FMessage(std::move(message)), FWhat(FMessage.toStdString()) {}

Exception::Exception(QString message, std::shared_ptr<const Exception> inner)
    : FMessage(std::move(message)), FInner(std::move(inner)), FWhat(FMessage.toStdString()) {}

Exception::~Exception() = default;

const Exception* Exception::GetBaseException() const
{
    const Exception* e = this;
    while (e->FInner)
        e = e->FInner.get();
    return e;
}

const char* Exception::what() const noexcept { return FWhat.c_str(); }

QString LowerCase(const QString& s)
{
    // Most texts hold no capital: those are returned shared, not copied. A change to either copy
    // later copies it out, as with any two copies of a string.
    const QChar* const text = s.constData();
    const qsizetype size = s.size();
    qsizetype i = 0;
    while (i < size && !(text[i].unicode() >= u'A' && text[i].unicode() <= u'Z'))
        ++i;
    if (i == size)
        return s;
    QString r(text, size);
    QChar* const out = r.data();
    for (; i < size; ++i) {
        const char16_t u = out[i].unicode();
        if (u >= u'A' && u <= u'Z')
            out[i] = QChar(char16_t(u + (u'a' - u'A')));
    }
    return r;
}

int Pos(const QString& Sub, const QString& S)
{
    const qsizetype n = Sub.size();
    const qsizetype m = S.size();
    if (n == 0 || n > m)
        return 0;
    // Long texts with long patterns go to the general search, which skips ahead.
    if (m > 500 && n > 5)
        return int(QStringView(S).indexOf(QStringView(Sub), 0, Qt::CaseSensitive)) + 1;
    // A running sum of the code units under a window as long as Sub: the texts are compared
    // only where the sums agree, so most positions cost an add and a subtract.
    const char16_t* const sub = reinterpret_cast<const char16_t*>(Sub.constData());
    const char16_t* const s = reinterpret_cast<const char16_t*>(S.constData());
    size_t subSum = 0;
    size_t windowSum = 0;
    for (qsizetype k = 0; k < n; ++k) {
        subSum += sub[k];
        windowSum += s[k];
    }
    for (qsizetype i = 0;; ++i) {
        if (windowSum == subSum) {
            qsizetype j = 0;
            while (j < n && s[i + j] == sub[j])
                ++j;
            if (j == n)
                return int(i) + 1;
        }
        if (i + n == m)
            return 0;
        windowSum += s[i + n];
        windowSum -= s[i];
    }
}
