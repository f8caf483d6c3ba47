#include "IniFiles.h"

#include "FileNames.h"
#include "NumberText.h"
#include "SysUtils.h"

#include <QHash>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qsizetype MaxValueLength = 2047;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isBlank(QChar c) { return c == u' ' || c == u'\t' || c == u'\r'; }

QString trimBlanks(const QString& s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s.at(b)))
        ++b;
    while (e > b && isBlank(s.at(e - 1)))
        --e;
    return s.mid(b, e - b);
}

// One line of the file, as byte offsets into its content.
struct Line {
    enum Kind { Blank, Comment, Section, Key, Other };
    qsizetype begin = 0;
    qsizetype contentEnd = 0; // before the line's terminator
    qsizetype end = 0;        // after the terminator
    Kind kind = Other;
    qsizetype nameBegin = 0, nameEnd = 0;   // section or key name, blanks dropped
    qsizetype valueBegin = 0, valueEnd = 0; // key value, blanks dropped
    int section = -1;                       // index of the header line this line belongs under

    bool hasTerminator() const { return end > contentEnd; }
};

void trimSpan(const QByteArray& d, qsizetype& b, qsizetype& e)
{
    while (b < e && isBlank(d.at(b)))
        ++b;
    while (e > b && isBlank(d.at(e - 1)))
        --e;
}

bool hasBom(const QByteArray& d) { return d.startsWith("\xEF\xBB\xBF"); }

std::vector<Line> parseLines(const QByteArray& d)
{
    std::vector<Line> lines;
    qsizetype pos = hasBom(d) ? 3 : 0;
    int currentSection = -1;
    while (pos < d.size()) {
        Line l;
        l.begin = pos;
        qsizetype nl = d.indexOf('\n', pos);
        if (nl < 0) {
            l.contentEnd = l.end = d.size();
        } else {
            l.end = nl + 1;
            l.contentEnd = (nl > pos && d.at(nl - 1) == '\r') ? nl - 1 : nl;
        }
        qsizetype b = l.begin, e = l.contentEnd;
        trimSpan(d, b, e);
        if (b == e) {
            l.kind = Line::Blank;
        } else if (d.at(b) == ';') {
            l.kind = Line::Comment;
        } else if (d.at(b) == '[') {
            const qsizetype close = d.indexOf(']', b + 1);
            if (close >= 0 && close < e) {
                l.kind = Line::Section;
                l.nameBegin = b + 1;
                l.nameEnd = close;
                trimSpan(d, l.nameBegin, l.nameEnd);
                currentSection = int(lines.size());
            }
        } else {
            const qsizetype eq = d.indexOf('=', b);
            if (eq >= 0 && eq < e) {
                l.nameBegin = b;
                l.nameEnd = eq;
                trimSpan(d, l.nameBegin, l.nameEnd);
                l.valueBegin = eq + 1;
                l.valueEnd = e;
                trimSpan(d, l.valueBegin, l.valueEnd);
                if (l.nameEnd > l.nameBegin)
                    l.kind = Line::Key;
            }
        }
        l.section = l.kind == Line::Section ? -1 : currentSection;
        lines.push_back(l);
        pos = l.end;
    }
    return lines;
}

QString nameOf(const QByteArray& d, const Line& l)
{
    return DecodeFileName(d.constData() + l.nameBegin, l.nameEnd - l.nameBegin);
}

QString valueOf(const QByteArray& d, const Line& l)
{
    return DecodeFileName(d.constData() + l.valueBegin, l.valueEnd - l.valueBegin);
}

// The whole file, or nothing when it is missing or cannot be read as a regular file.
std::optional<QByteArray> readFile(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    QByteArray data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, n);
    }
    return data;
}

class Fd {
public:
    explicit Fd(int fd = -1) : FFd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return FFd; }
    void reset(int fd = -1)
    {
        if (FFd >= 0)
            ::close(FFd);
        FFd = fd;
    }
    // Closes now and reports the outcome: on some file systems a failed write shows up only here.
    bool close()
    {
        const int fd = FFd;
        FFd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int FFd;
};

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

QByteArray folderOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

std::function<bool(const QString&, const QString&)>& writeFailureHook()
{
    static std::function<bool(const QString&, const QString&)> hook;
    return hook;
}

} // namespace

struct TIniFile::Impl {
    struct Section {
        QStringList keys;             // first spelling of each key, in file order
        QHash<QString, QString> values; // by ASCII-lowercased key; the first occurrence wins
    };
    bool loaded = false;
    QHash<QString, Section> sections; // by ASCII-lowercased name; repeated headers merge

    void load(const QString& fileName)
    {
        loaded = true;
        sections.clear();
        const QByteArray path = EncodeFileName(fileName);
        Fd fd(::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0)
            return;
        const std::optional<QByteArray> data = readFile(fd.get());
        if (!data)
            return;
        const std::vector<Line> lines = parseLines(*data);
        for (const Line& l : lines) {
            if (l.kind == Line::Section) {
                sections[LowerCase(nameOf(*data, l))];
            } else if (l.kind == Line::Key && l.section >= 0) {
                Section& s = sections[LowerCase(nameOf(*data, lines[std::size_t(l.section)]))];
                const QString key = nameOf(*data, l);
                const QString lower = LowerCase(key);
                if (!s.values.contains(lower)) {
                    s.values.insert(lower, valueOf(*data, l));
                    s.keys.append(key);
                }
            }
        }
    }

    const Section* find(const QString& fileName, const QString& section)
    {
        if (!loaded)
            load(fileName);
        const auto it = sections.constFind(LowerCase(trimBlanks(section)));
        return it == sections.constEnd() ? nullptr : &it.value();
    }
};

TIniFile::TIniFile(const QString& fileName) : FFileName(fileName), FImpl(new Impl) {}

TIniFile::~TIniFile()
{
    UpdateFile();
    delete FImpl;
}

void TIniFile::SetWriteFailureHook(std::function<bool(const QString& section, const QString& ident)> hook)
{
    writeFailureHook() = std::move(hook);
}

QString TIniFile::ReadString(const QString& section, const QString& ident, const QString& def)
{
    const Impl::Section* s = FImpl->find(FFileName, section);
    if (s) {
        const auto it = s->values.constFind(LowerCase(trimBlanks(ident)));
        if (it != s->values.constEnd())
            return it.value().left(MaxValueLength);
    }
    return def.left(MaxValueLength);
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
    const Impl::Section* s = FImpl->find(FFileName, section);
    return s ? s->keys : QStringList();
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value)
{
    const auto fail = [this](const QString& why) {
        return EIniFileException(QStringLiteral("Unable to write to %1: %2").arg(FFileName, why));
    };
    const auto failErrno = [&](const char* what, int err) {
        return fail(QStringLiteral("%1 (%2)").arg(QLatin1String(what), qt_error_string(err)));
    };

    if (const auto& hook = writeFailureHook(); hook && hook(section, ident))
        throw fail(QStringLiteral("write refused for [%1] %2").arg(section, ident));

    // Names and values are single-line text; a line break would add keys or sections of its own.
    const QString sectionName = trimBlanks(section);
    const QString keyName = trimBlanks(ident);
    const QByteArray sectionBytes = EncodeFileName(sectionName);
    const QByteArray keyBytes = EncodeFileName(keyName);
    const QByteArray valueBytes = EncodeFileName(value);
    const auto breaksLine = [](const QByteArray& b) {
        return b.contains('\n') || b.contains('\r') || b.contains('\0');
    };
    if (sectionBytes.isEmpty() || breaksLine(sectionBytes) || sectionBytes.contains(']'))
        throw fail(QStringLiteral("the section name \"%1\" cannot be stored in a settings file").arg(section));
    if (keyBytes.isEmpty() || breaksLine(keyBytes) || keyBytes.contains('=') || keyBytes.startsWith(';')
        || keyBytes.startsWith('['))
        throw fail(QStringLiteral("the key name \"%1\" cannot be stored in a settings file").arg(ident));
    if (breaksLine(valueBytes))
        throw fail(QStringLiteral("the value of [%1] %2 holds a line break or NUL character, which a "
                                  "settings file cannot store")
                       .arg(section, ident));

    // A link is written through: its target is replaced, the link stays.
    QByteArray path = EncodeFileName(FFileName);
    for (int hops = 0;; ++hops) {
        struct stat lst;
        if (lstat(path.constData(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            break;
        if (hops == 40)
            throw failErrno("cannot resolve the link", ELOOP);
        QByteArray target(qsizetype(lst.st_size > 0 ? lst.st_size : 4096) + 1, '\0');
        const ssize_t n = readlink(path.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size())
            throw failErrno("cannot resolve the link", n < 0 ? errno : ENAMETOOLONG);
        target.truncate(n);
        path = target.startsWith('/') ? target : folderOf(path) + '/' + target;
    }

    // Opened for writing, although it is replaced by a rename: a read-only file must stay read-only.
    QByteArray data;
    struct stat st {};
    bool exists = false;
    {
        Fd fd(::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0) {
            if (errno != ENOENT)
                throw failErrno("cannot open the file for writing", errno);
        } else {
            exists = true;
            if (fstat(fd.get(), &st) != 0)
                throw failErrno("cannot read the file", errno);
            if (!S_ISREG(st.st_mode))
                throw fail(QStringLiteral("not a regular file"));
            const std::optional<QByteArray> content = readFile(fd.get());
            if (!content)
                throw failErrno("cannot read the file", errno);
            data = *content;
        }
    }

    const std::vector<Line> lines = parseLines(data);
    // New lines end like their neighbour, else like the file's first line, else in LF.
    QByteArray eol("\n");
    for (const Line& l : lines) {
        if (l.hasTerminator()) {
            eol = data.mid(l.contentEnd, l.end - l.contentEnd);
            break;
        }
    }
    const QString sectionLower = LowerCase(sectionName);
    const QString keyLower = LowerCase(keyName);
    std::vector<bool> inSection(lines.size(), false);
    int firstHeader = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind == Line::Section && LowerCase(nameOf(data, lines[i])) == sectionLower) {
            inSection[i] = true;
            if (firstHeader < 0)
                firstHeader = int(i);
        }
    }

    QByteArray out;
    const Line* keyLine = nullptr;
    for (const Line& l : lines) {
        if (l.kind == Line::Key && l.section >= 0 && inSection[std::size_t(l.section)]
            && LowerCase(nameOf(data, l)) == keyLower) {
            keyLine = &l;
            break;
        }
    }
    if (keyLine) {
        // Only the value changes: the key's spelling, the spacing and the line ending stay.
        out = data.left(keyLine->valueBegin) + valueBytes + data.mid(keyLine->valueEnd);
    } else if (firstHeader >= 0) {
        // New key at the end of the section, ahead of the blank lines that close it.
        std::size_t last = std::size_t(firstHeader);
        for (std::size_t i = last + 1; i < lines.size() && lines[i].kind != Line::Section; ++i) {
            if (lines[i].kind != Line::Blank)
                last = i;
        }
        const Line& after = lines[last];
        QByteArray insert;
        if (after.hasTerminator())
            eol = data.mid(after.contentEnd, after.end - after.contentEnd);
        else
            insert += eol;
        insert += keyBytes + '=' + valueBytes + eol;
        out = data.left(after.end) + insert + data.mid(after.end);
    } else {
        out = data;
        if (!lines.empty() && lines.back().hasTerminator())
            eol = data.mid(lines.back().contentEnd, lines.back().end - lines.back().contentEnd);
        else if (!lines.empty())
            out += eol;
        out += '[' + sectionBytes + ']' + eol + keyBytes + '=' + valueBytes + eol;
    }

    // A new file beside the old one, made durable, then renamed over it: whenever the process
    // stops, the file holds either the old or the new content.
    const QByteArray folder = folderOf(path);
    const QByteArray base = path.mid(path.lastIndexOf('/') + 1).left(200);
    QByteArray tempPath;
    Fd tmp;
    for (int attempt = 0; attempt < 100 && tmp.get() < 0; ++attempt) {
        tempPath = folder + "/." + base + ".tmp-"
                   + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        // A new file gets the usual mode less the umask; an old file's mode is copied below.
        tmp.reset(::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                         exists ? 0600 : 0666));
        if (tmp.get() < 0 && errno != EEXIST)
            break;
    }
    if (tmp.get() < 0)
        throw failErrno("cannot create a temporary file in its folder", errno);

    const auto abandon = [&](const char* what) {
        const int err = errno;
        tmp.reset();
        ::unlink(tempPath.constData());
        return failErrno(what, err);
    };
    if (exists) {
        // Ownership is kept where we are allowed to; only root may give a file away.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            if (fchown(tmp.get(), st.st_uid, st.st_gid) != 0) {
                // Not fatal: the file then belongs to whoever wrote it last.
            }
        }
        if (fchmod(tmp.get(), st.st_mode & 07777) != 0)
            throw abandon("cannot set the file's permissions");
    }
    if (!writeAll(tmp.get(), out))
        throw abandon("cannot write the temporary file");
    if (fsync(tmp.get()) != 0)
        throw abandon("cannot flush the temporary file");
    if (!tmp.close()) {
        const int err = errno;
        ::unlink(tempPath.constData());
        throw failErrno("cannot write the temporary file", err);
    }
    if (::rename(tempPath.constData(), path.constData()) != 0) {
        const int err = errno;
        ::unlink(tempPath.constData());
        throw failErrno("cannot replace the file", err);
    }
    // The rename itself is made durable too. The file is already replaced, so a file system that
    // cannot sync a folder is no failure of the write.
    Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        (void)fsync(dir.get());

    FImpl->loaded = false;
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
    // Every write has reached the disk already; only the read copy is dropped, so that later
    // reads see the file as it is then.
    FImpl->loaded = false;
    FImpl->sections.clear();
}
