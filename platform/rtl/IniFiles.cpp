#include "IniFiles.h"

#include "FileIO.h"
#include "FileNames.h"
#include "IniDocument.h"
#include "IniWriter.h"
#include "NumberText.h"
#include "SysUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr qsizetype MaxValueLength = 2047;

bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r'; }

QStringView trimBlanks(QStringView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

// Narrows UTF-16 text to bytes, as many units as there are; returns 0x80 or more when a unit is not
// ASCII (the bytes are of no use then), and tells whether one lay below U+0020.
uint16_t narrow(const char16_t* in, qsizetype n, char* out, bool& control)
{
#ifdef __SSE2__
    if (n >= 8) { // in blocks of 8 units, the last one overlapping the one before
        __m128i any = _mm_setzero_si128(), low = _mm_setzero_si128();
        for (qsizetype i = 0;; i = std::min(i + 8, n - 8)) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            any = _mm_or_si128(any, units);
            low = _mm_or_si128(low, _mm_cmplt_epi16(units, _mm_set1_epi16(0x20))); // negative as signed: not ASCII anyway
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(units, units)); // above 0xFF: 0xFF, caught below
            if (i + 8 >= n)
                break;
        }
        control = _mm_movemask_epi8(low) != 0;
        const __m128i high = _mm_and_si128(any, _mm_set1_epi16(short(0xFF80)));
        return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF ? 0x80 : 0;
    }
#endif
    uint16_t seen = 0;
    bool low = false; // kept apart from control: stores to out may alias it
    for (qsizetype i = 0; i < n; ++i) {
        seen |= in[i];
        low |= in[i] < 0x20;
        out[i] = char(in[i]);
    }
    control = low;
    return seen;
}

// Texts in the file-name byte form, appended one after the other; each one's byte count comes
// back, and whether its bytes may hold a control character, a line break perhaps (text that is not
// ASCII is not looked at here). ASCII, by far the usual case, is narrowed straight.
template <size_t N>
void appendEncoded(QByteArray& out, const QStringView (&parts)[N], qsizetype (&sizes)[N], bool (&control)[N])
{
    const qsizetype at = out.size();
    qsizetype units = 0;
    for (const QStringView part : parts)
        units += part.size();
    if (out.capacity() < at + units)
        out.reserve(std::max(2 * out.capacity(), at + units + 64)); // many small appends
    out.resize(at + units);
    char* p = out.data() + at;
    uint16_t seen = 0;
    for (size_t i = 0; i < N; ++i) {
        seen |= narrow(parts[i].utf16(), parts[i].size(), p, control[i]);
        sizes[i] = parts[i].size();
        p += parts[i].size();
    }
    if (seen < 0x80)
        return;
    out.truncate(at);
    for (size_t i = 0; i < N; ++i) {
        const QByteArray bytes = EncodeFileName(parts[i].toString());
        out += bytes;
        sizes[i] = bytes.size();
        control[i] = true;
    }
}

// A name as the file holds it: blanks around it dropped, in the file-name byte form.
QByteArray nameBytes(const QString& s)
{
    QByteArray out;
    const QStringView parts[] = {trimBlanks(s)};
    qsizetype sizes[1];
    bool control[1];
    appendEncoded(out, parts, sizes, control);
    return out;
}

bool breaksLine(QByteArrayView b) { return b.contains('\n') || b.contains('\r') || b.contains('\0'); }

// Names are short: looked through in line rather than by a library search each.
bool holds(QByteArrayView name, char c)
{
    for (const char b : name) {
        if (b == c)
            return true;
    }
    return false;
}

std::function<bool(const QString&, const QString&)>& writeFailureHook()
{
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}

} // namespace

struct TIniFile::Impl {
    std::optional<TIniDocument> read; // the file as first read
    bool writable = false;            // the first write found the file writable

    TIniChanges changes;              // this object's writes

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
    if (const int64_t change = FImpl->changes.Find(s, k); change >= 0) {
        const QByteArrayView value = FImpl->changes.At(size_t(change)).value;
        return trimBlanks(DecodeFileName(value.data(), value.size())).left(MaxValueLength).toString(); // as it will read back
    }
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
    for (size_t i = 0; i < FImpl->changes.Count(); ++i) {
        const TIniChange c = FImpl->changes.At(i);
        if (TIniDocument::SameName(c.section, s) && doc.FindKey(id, c.key) < 0)
            keys.append(DecodeFileName(c.key.data(), c.key.size()));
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

    if (!FImpl->writable) {
        QByteArray path = EncodeFileName(FFileName);
        iniwrite::TWriteError e = iniwrite::ResolveLinks(path);
        if (e.Ok())
            e = iniwrite::CheckWritable(path);
        if (!e.Ok())
            throw fail(e.Text());
        FImpl->writable = true;
    }

    // Names are single-line text; a line break would add keys or sections of its own. They go
    // straight into the buffer of writes and are taken back out when refused.
    QByteArray& text = FImpl->changes.Text();
    const qsizetype at = text.size();
    const QStringView parts[] = {trimBlanks(section), trimBlanks(ident), value};
    qsizetype sizes[3];
    bool control[3];
    appendEncoded(text, parts, sizes, control);
    if (text.size() > TIniChanges::MaxText) { // no file could hold it
        text.truncate(at);
        throw fail(QStringLiteral("the settings written are too large for a settings file"));
    }
    const qsizetype sectionSize = sizes[0], keySize = sizes[1];
    const QByteArrayView sectionBytes(text.constData() + at, sectionSize);
    const QByteArrayView keyBytes(text.constData() + at + sectionSize, keySize);
    if (sectionBytes.isEmpty() || (control[0] && breaksLine(sectionBytes)) || holds(sectionBytes, ']')) {
        text.truncate(at);
        throw fail(QStringLiteral("the section name \"%1\" cannot be stored in a settings file").arg(section));
    }
    if (keyBytes.isEmpty() || (control[1] && breaksLine(keyBytes)) || holds(keyBytes, '=') || keyBytes.startsWith(';')
        || keyBytes.startsWith('[')) {
        text.truncate(at);
        throw fail(QStringLiteral("the key name \"%1\" cannot be stored in a settings file").arg(ident));
    }
    // A value the format cannot hold is not kept: its key is emptied, never cut or left stale.
    if (control[2] && breaksLine(QByteArrayView(text).sliced(at + sectionSize + keySize)))
        text.truncate(at + sectionSize + keySize);
    FImpl->changes.Add(at, uint32_t(sectionSize), uint32_t(keySize));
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
    if (FImpl->changes.Count() == 0)
        return;
    // Outcome ignored: a failed write has left the file as it was.
    (void)iniwrite::ReplaceFile(EncodeFileName(FFileName), [&](const std::optional<QByteArray>& current,
                                                               const std::function<bool(const char*, size_t)>& sink) {
        return TIniDocument::Write(current ? *current : QByteArray(), FImpl->changes, sink);
    });
    FImpl->changes.Clear();
    FImpl->writable = false;
}
