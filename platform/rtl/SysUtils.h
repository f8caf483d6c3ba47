// Exceptions and small string helpers of the run-time layer.
#pragma once

#include <QString>
#include <exception>
#include <memory>

// Base of every failure the system raises or catches. The message is UTF-16 text; an exception
// may carry an inner exception (the failure that caused it), and the top-level handler shows the
// innermost one's message when it has one.
class Exception : public std::exception {
public:
    explicit Exception(QString message);
    Exception(QString message, std::shared_ptr<const Exception> inner);
    ~Exception() override;

    const QString& Message() const { return FMessage; }
    const Exception* InnerException() const { return FInner.get(); }
    // The innermost exception of the chain (this one when there is no inner exception).
    const Exception* GetBaseException() const;
    // The class name, for reports and tests.
    virtual const char* ClassName() const { return "Exception"; }
    // std::exception's view of the message (UTF-8).
    const char* what() const noexcept override;
    // A copy of this exception that keeps its dynamic class, for use as an inner exception.
    virtual std::shared_ptr<const Exception> Clone() const { return std::make_shared<Exception>(*this); }

private:
    QString FMessage;
    std::shared_ptr<const Exception> FInner;
    std::string FWhat;
};

#define LUMORA_EXCEPTION_CLASS(Name, Base)                                                        \
    class Name : public Base {                                                                    \
    public:                                                                                       \
        using Base::Base;                                                                         \
        const char* ClassName() const override { return #Name; }                                  \
        std::shared_ptr<const Exception> Clone() const override { return std::make_shared<Name>(*this); } \
    };

// Silent failure: the top-level handler shows nothing for it.
LUMORA_EXCEPTION_CLASS(EAbort, Exception)
LUMORA_EXCEPTION_CLASS(EArgumentException, Exception)
LUMORA_EXCEPTION_CLASS(ENotSupportedException, Exception)
LUMORA_EXCEPTION_CLASS(EConvertError, Exception)
LUMORA_EXCEPTION_CLASS(EOutOfMemory, Exception)
LUMORA_EXCEPTION_CLASS(EMathError, Exception)
LUMORA_EXCEPTION_CLASS(EOverflow, EMathError)
LUMORA_EXCEPTION_CLASS(EInOutError, Exception)
LUMORA_EXCEPTION_CLASS(EPathTooLongException, EInOutError)
LUMORA_EXCEPTION_CLASS(EDirectoryNotFoundException, EInOutError)
LUMORA_EXCEPTION_CLASS(EFileNotFoundException, EInOutError)
LUMORA_EXCEPTION_CLASS(EStreamError, Exception)
LUMORA_EXCEPTION_CLASS(EFOpenError, EStreamError)
LUMORA_EXCEPTION_CLASS(EIniFileException, Exception)

// ASCII lowercase: "A".."Z" become "a".."z"; every other code unit stays; the length is kept.
// A text without such a capital comes back shared, not copied.
QString LowerCase(const QString& s);

// 1-based position of the first occurrence of Sub in S, comparing UTF-16 code units exactly;
// 0 when there is none or Sub is empty.
int Pos(const QString& Sub, const QString& S);
