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
    QString r = s;
    for (QChar& c : r) {
        const char16_t u = c.unicode();
        if (u >= u'A' && u <= u'Z')
            c = QChar(char16_t(u + (u'a' - u'A')));
    }
    return r;
}

int Pos(const QString& Sub, const QString& S)
{
    if (Sub.isEmpty())
        return 0;
    // QString::indexOf compares code units exactly with the default case sensitivity.
    return int(S.indexOf(Sub, 0, Qt::CaseSensitive)) + 1;
}
