// Feeds arbitrary bytes to the settings-file store as a file, and arbitrary text to the number
// forms, and checks what must hold for any input: reads never fail (but for a number beyond
// double range), the keys a section lists are found, a save of several keys (sections and keys
// taken from the input) changes those keys and nothing else, leaves the same bytes as the same
// writes saved one by one, and every number written reads back as itself.
#include "FileNames.h"
#include "IniFiles.h"
#include "NumberText.h"
#include "SysUtils.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <vector>
#include <unistd.h>

namespace {

QString gPath;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

QByteArray readBack()
{
    QByteArray out;
    const int fd = ::open(EncodeFileName(gPath).constData(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open the fuzz file again");
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, n);
    ::close(fd);
    return out;
}

void writeInput(const uint8_t* data, size_t size)
{
    const QByteArray name = EncodeFileName(gPath);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open the fuzz file");
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0, "write the fuzz file");
        done += size_t(n);
    }
    ::close(fd);
}

bool breaksLine(const QString& s)
{
    return s.contains(u'\n') || s.contains(u'\r') || s.contains(QChar(0));
}

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    const auto blank = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\r'; };
    while (b < e && blank(s.at(b)))
        ++b;
    while (e > b && blank(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

// Section names worth asking for: the usual ones and whatever stands in brackets in the input.
QStringList sectionNames(const QByteArray& data)
{
    QStringList names{"Form", "Pan1", "Cbb1", "A", "form"};
    qsizetype pos = 0;
    while (names.size() < 16) {
        const qsizetype open = data.indexOf('[', pos);
        if (open < 0)
            break;
        const qsizetype close = data.indexOf(']', open + 1);
        if (close < 0)
            break;
        names << trimBlanks(DecodeFileName(data.mid(open + 1, close - open - 1)));
        pos = close + 1;
    }
    return names;
}

using Snapshot = QHash<QString, QHash<QString, QString>>; // lowercased section -> key -> value

const QString kDefault = QStringLiteral("\x01<default>");

Snapshot readAll(const QStringList& sections)
{
    Snapshot snap;
    TIniFile ini(gPath);
    for (const QString& section : sections) {
        if (snap.contains(LowerCase(section)))
            continue; // the same section under another spelling
        const QStringList keys = ini.ReadSection(section);
        QHash<QString, QString>& values = snap[LowerCase(section)];
        for (const QString& key : keys) {
            check(!values.contains(LowerCase(key)), "a section lists a key twice");
            const QString value = ini.ReadString(section, key, kDefault);
            check(value != kDefault, "a listed key is not found");
            check(value.size() <= 2047, "a value longer than 2047");
            values.insert(LowerCase(key), value);
            ini.ReadInteger(section, key, 0);
            try {
                ini.ReadFloat(section, key, 150);
            } catch (const EOverflow&) {
            }
        }
        for (const char* key : {"X", "Y", "W", "H", "N", "S1", "S2", "s10"}) {
            check(ini.ReadString(section, key, kDefault).size() <= 2047, "a value longer than 2047");
            ini.ReadInteger(section, key, 0);
            try {
                ini.ReadFloat(section, key, 150);
            } catch (const EOverflow&) {
            }
        }
    }
    return snap;
}

// Key names worth writing: the usual ones and whatever stands before "=" in the input.
QStringList keyNames(const QByteArray& data)
{
    QStringList names{"X", "W", "S1", "k", "s1", "N"};
    for (const QByteArray& line : data.left(4096).split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0 && names.size() < 24)
            names << DecodeFileName(line.left(eq));
    }
    return names;
}

struct Write {
    QString section, key, value;
};

// The input's first bytes choose how many keys a save writes and, for each, its section, its key
// and the part of the input that becomes its value.
std::vector<Write> pickWrites(const QByteArray& data, const QStringList& sections, const QStringList& keys)
{
    std::vector<Write> writes;
    const auto byte = [&](qsizetype i) { return data.isEmpty() ? 0u : unsigned(uint8_t(data.at(i % data.size()))); };
    const int count = 1 + int(byte(0) % 6);
    for (int i = 0; i < count; ++i) {
        Write w;
        w.section = sections[qsizetype(byte(1 + 3 * i) % unsigned(sections.size()))];
        w.key = keys[qsizetype(byte(2 + 3 * i) % unsigned(keys.size()))];
        const qsizetype from = data.isEmpty() ? 0 : qsizetype(byte(3 + 3 * i) * 7u) % data.size();
        w.value = DecodeFileName(data.mid(from, 1 + qsizetype(byte(4 + 3 * i) % 48)));
        writes.push_back(w);
    }
    return writes;
}

// Each write in a store object of its own when one, else all in one object; true for each write
// that was refused.
std::vector<bool> save(const std::vector<Write>& writes, bool one)
{
    std::vector<bool> refused(writes.size(), false);
    std::optional<TIniFile> shared;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (one || !shared)
            shared.emplace(gPath);
        try {
            shared->WriteString(writes[i].section, writes[i].key, writes[i].value);
        } catch (const EIniFileException&) {
            refused[i] = true;
        }
    }
    return refused;
}

// A save of several keys into the input file: they read back (a value the format cannot hold
// as empty), nothing else changes, and the bytes are those of the same writes made one by one.
void checkWrites(const uint8_t* data, size_t size, const QStringList& sections)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::vector<Write> writes = pickWrites(bytes, sections, keyNames(bytes));
    const Snapshot before = readAll(sections);

    // One by one: each key once, with its last value, where it was first written (a key written
    // twice in one save is set once).
    std::vector<Write> distinct;
    for (const Write& w : writes) {
        const auto same = [&](const Write& d) {
            return LowerCase(trimBlanks(d.section)) == LowerCase(trimBlanks(w.section))
                   && LowerCase(trimBlanks(d.key)) == LowerCase(trimBlanks(w.key));
        };
        const auto it = std::find_if(distinct.begin(), distinct.end(), same);
        if (it == distinct.end())
            distinct.push_back(w);
        else
            it->value = w.value;
    }
    save(distinct, true);
    const QByteArray oneByOne = readBack();
    writeInput(data, size);
    const std::vector<bool> refused = save(writes, false);
    check(readBack() == oneByOne, "a save differs from its writes made one by one");

    Snapshot expected = before;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        const QString section = trimBlanks(w.section), key = trimBlanks(w.key);
        const bool badName = section.isEmpty() || key.isEmpty() || breaksLine(section) || breaksLine(key)
                             || section.contains(u']') || key.contains(u'=') || key.startsWith(u';')
                             || key.startsWith(u'[');
        check(refused[i] == badName, "a write refused for no reason, or a name that breaks a line accepted");
        if (!refused[i])
            expected[LowerCase(section)].insert(LowerCase(key), breaksLine(w.value) ? QString() : trimBlanks(w.value));
    }
    const Snapshot after = readAll(sections);
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        check(after.value(it.key()) == expected.value(it.key()), "a save changed something else");
}

void checkNumbers(const QString& text)
{
    const int a = StrToIntDef(text, 1);
    const int b = StrToIntDef(text, 2);
    if (a == b)
        check(StrToIntDef(IntToStr(a), 3) == a, "an integer does not read back");

    for (const QChar sep : {QChar(u'.'), QChar(u',')}) {
        double v = 0;
        bool ok = false;
        try {
            ok = TryStrToFloat(text, v, sep);
        } catch (const EOverflow&) {
            continue;
        }
        if (!ok)
            continue;
        check(std::isfinite(v), "a parsed number is not finite");
        const QString s = FloatToStr(v, sep);
        double w = 0;
        check(TryStrToFloat(s, w, sep), "written number text is not accepted");
        check(FloatToStr(w, sep) == s, "written number text is not stable");
        try {
            const float f = DoubleToSingle(v);
            double back = 0;
            check(TryStrToFloat(FloatToStr(double(f), sep), back, sep), "a single is not accepted");
            check(DoubleToSingle(back) == f, "a single does not read back");
        } catch (const EOverflow&) {
            check(std::fabs(v) > 3.4e38, "a single-range value overflowed");
        }
    }
}

void checkRawNumbers(const uint8_t* data, size_t size)
{
    if (size >= sizeof(float)) {
        float f;
        std::memcpy(&f, data, sizeof f);
        if (std::isfinite(f)) {
            double back = 0;
            check(TryStrToFloat(FloatToStr(double(f), u'.'), back, u'.'), "a single is not accepted");
            check(DoubleToSingle(back) == f, "a single does not read back");
        }
    }
    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        const QString s = FloatToStr(d, u',');
        double back = 0;
        if (std::isfinite(d)) {
            try {
                check(TryStrToFloat(s, back, u','), "a double is not accepted");
                check(FloatToStr(back, u',') == s, "a double's text is not stable");
            } catch (const EOverflow&) {
                // Fifteen digits round the very largest doubles up past the top of the range.
                check(std::fabs(d) > 1.79769313486231e308, "an overflow below the top of the range");
            }
        } else {
            check(!TryStrToFloat(s, back, u','), "NAN or INF accepted");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    QByteArray dir = QByteArray(base) + "/lumora-fuzz-ini-XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr, "make a temporary folder");
    gPath = DecodeFileName(dir + "/settings.ini");
    static QByteArray folder = dir;
    std::atexit([] {
        ::unlink((folder + "/settings.ini").constData());
        ::rmdir(folder.constData());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    writeInput(data, size);
    const QStringList sections = sectionNames(bytes);
    readAll(sections);
    checkWrites(data, size, sections);

    checkNumbers(DecodeFileName(bytes.left(4096)));
    checkNumbers(QString::fromUtf8(bytes.left(4096)).trimmed());
    checkRawNumbers(data, size);
    return 0;
}
