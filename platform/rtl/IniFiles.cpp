#include "IniFiles.h"

#include "FileIO.h"
#include "FileNames.h"
#include "IniDocument.h"
#include "IniWriter.h"
#include "NumberText.h"
#include "SysUtils.h"

#include <QHash>

#include <fcntl.h>
#include <optional>
#include <vector>

namespace {

constexpr qsizetype MaxValueLength = 2047;

bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r'; }

// A name as the file holds it: blanks around it dropped, in the file-name byte form.
QByteArray nameBytes(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s.at(b)))
        ++b;
    while (e > b && isBlank(s.at(e - 1)))
        --e;
    return EncodeFileName(s.mid(b, e - b));
}

QByteArray lowered(QByteArray s)
{
    for (char& c : s)
        c = c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
    return s;
}

bool breaksLine(const QByteArray& b) { return b.contains('\n') || b.contains('\r') || b.contains('\0'); }

std::function<bool(const QString&, const QString&)>& writeFailureHook()
{
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}

} // namespace

struct TIniFile::Impl {
    std::optional<TIniDocument> read;   // the file as first read
    std::vector<TIniChange> changes;    // one per key, in the order of first writing
    QHash<QByteArray, size_t> byKey;    // lowercased section NUL lowercased key -> change
    bool writable = false;              // the first write found the file writable

    static QByteArray changeKey(const QByteArray& section, const QByteArray& key)
    {
        return lowered(section) + '\0' + lowered(key);
    }

    const TIniDocument& document(const QString& fileName)
    {
        if (!read) {
            QByteArray bytes;
            TFd fd(::open(EncodeFileName(fileName).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (fd) {
                if (std::optional<QByteArray> content = fileio::ReadWholeFile(fd.Get(), TIniDocument::MaxFileSize))
                    bytes = std::move(*content);
            }
            read.emplace(bytes);
        }
        return *read;
    }

    const TIniChange* pending(const QByteArray& section, const QByteArray& key) const
    {
        const auto it = byKey.constFind(changeKey(section, key));
        return it == byKey.constEnd() ? nullptr : &changes[it.value()];
    }
};

TIniFile::TIniFile(const QString& fileName) : FFileName(fileName), FImpl(std::make_unique<Impl>()) {}

TIniFile::~TIniFile() { UpdateFile(); }

void TIniFile::SetWriteFailureHook(std::function<bool(const QString& section, const QString& ident)> hook)
{
    writeFailureHook() = std::move(hook);
}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& def)
{
    const QByteArray s = nameBytes(section), k = nameBytes(ident);
    if (const TIniChange* c = FImpl->pending(s, k))
        return DecodeFileName(nameBytes(DecodeFileName(c->value))).left(MaxValueLength); // as it will read back
    const TIniDocument& doc = FImpl->document(FFileName);
    const int line = doc.FindKey(doc.FindSection(s), k);
    if (line < 0)
        return def.left(MaxValueLength);
    const QByteArrayView value = doc.KeyValue(line);
    return DecodeFileName(value.data(), value.size()).left(MaxValueLength);
}

int TIniFile::ReadInteger(const QString& section, const QString& ident, int def)
{
    return StrToIntDef(ReadString(section, ident, QString()), def);
}

double TIniFile::ReadFloat(const QString& section, const QString& ident, double def)
{
    const QString text = ReadString(section, ident, QString());
    double value = 0;
    if (text.isEmpty() || !TryStrToFloat(text, value))
        return def;
    return value;
}

QStringList TIniFile::ReadSection(const QString& section)
{
    const QByteArray s = nameBytes(section);
    const TIniDocument& doc = FImpl->document(FFileName);
    const int id = doc.FindSection(s);
    QStringList keys;
    doc.ForEachKey(id, [&](int line) {
        const QByteArrayView name = doc.KeyName(line);
        keys.append(DecodeFileName(name.data(), name.size()));
    });
    const QByteArray lower = lowered(s);
    for (const TIniChange& c : FImpl->changes) {
        if (lowered(c.section) == lower && doc.FindKey(id, c.key) < 0)
            keys.append(DecodeFileName(c.key));
    }
    return keys;
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    const auto fail = [this](const QString& why) {
        return EIniFileException(QStringLiteral("Unable to write to %1: %2").arg(FFileName, why));
    };
    if (const auto& hook = writeFailureHook(); hook && hook(section, ident))
        throw fail(QStringLiteral("write refused for [%1] %2").arg(section, ident));

    // Names are single-line text; a line break would add keys or sections of its own.
    const QByteArray sectionBytes = nameBytes(section);
    const QByteArray keyBytes = nameBytes(ident);
    if (sectionBytes.isEmpty() || breaksLine(sectionBytes) || sectionBytes.contains(']'))
        throw fail(QStringLiteral("the section name \"%1\" cannot be stored in a settings file").arg(section));
    if (keyBytes.isEmpty() || breaksLine(keyBytes) || keyBytes.contains('=') || keyBytes.startsWith(';')
        || keyBytes.startsWith('['))
        throw fail(QStringLiteral("the key name \"%1\" cannot be stored in a settings file").arg(ident));
    // A value the format cannot hold is not kept: its key is emptied, never cut or left stale.
    QByteArray valueBytes = EncodeFileName(value);
    if (breaksLine(valueBytes))
        valueBytes.clear();

    if (!FImpl->writable) {
        QByteArray path = EncodeFileName(FFileName);
        iniwrite::TWriteError e = iniwrite::ResolveLinks(path);
        if (e.Ok())
            e = iniwrite::CheckWritable(path);
        if (!e.Ok())
            throw fail(e.Text());
        FImpl->writable = true;
    }

    const QByteArray key = Impl::changeKey(sectionBytes, keyBytes);
    if (const auto it = FImpl->byKey.constFind(key); it != FImpl->byKey.constEnd()) {
        FImpl->changes[it.value()].value = valueBytes;
    } else {
        FImpl->byKey.insert(key, FImpl->changes.size());
        FImpl->changes.push_back({sectionBytes, keyBytes, valueBytes});
    }
}

void TIniFile::WriteInteger(const QString& section, const QString& ident, int value)
{
    WriteString(section, ident, IntToStr(value));
}

void TIniFile::WriteFloat(const QString& section, const QString& ident, double value)
{
    WriteString(section, ident, FloatToStr(value));
}

void TIniFile::UpdateFile()
{
    FImpl->read.reset();
    if (FImpl->changes.empty())
        return;
    const std::vector<TIniChange> changes = std::move(FImpl->changes);
    FImpl->changes.clear();
    FImpl->byKey.clear();
    FImpl->writable = false;
    // Outcome ignored: a failed write has left the file as it was.
    (void)iniwrite::ReplaceFile(EncodeFileName(FFileName), [&](const std::optional<QByteArray>& current, const std::function<bool(const char*, size_t)>& sink) {
        return TIniDocument(current ? *current : QByteArray()).Write(changes, sink);
    });
}
