#include "IniDocument.h"

#include "FileNames.h"

#include <QHash>
#include <QString>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

QByteArrayView trimmed(QByteArrayView s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && isBlank(s[b]))
        ++b;
    while (e > b && isBlank(s[e - 1]))
        --e;
    return s.sliced(b, e - b);
}

size_t tableSize(size_t count)
{
    size_t n = 8;
    while (n < count * 2)
        n *= 2;
    return n;
}

QByteArray fromUtf16(const QByteArray& bytes, bool bigEndian)
{
    const qsizetype units = (bytes.size() - 2) / 2;
    QString text(units, Qt::Uninitialized);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 2;
    for (qsizetype i = 0; i < units; ++i, p += 2)
        text[i] = QChar(char16_t(bigEndian ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]));
    return EncodeFileName(text);
}

QByteArray toUtf16(const QByteArray& utf8, bool bigEndian)
{
    const QString text = DecodeFileName(utf8);
    QByteArray out(2 + text.size() * 2, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    const auto put = [&](char16_t u) {
        *p++ = bigEndian ? u >> 8 : u & 0xFF;
        *p++ = bigEndian ? u & 0xFF : u >> 8;
    };
    put(0xFEFF);
    for (const QChar c : text)
        put(c.unicode());
    return out;
}

} // namespace

struct TIniDocument::Line {
    enum Kind { Blank, Comment, Header, Key, Other };
    Kind kind = Other;
    qsizetype contentEnd = 0, end = 0; // before and after the line's terminator
    qsizetype nameBegin = 0, nameEnd = 0, valueBegin = 0, valueEnd = 0;
    qsizetype eq = 0; // a key's "="
};

TIniDocument::Line TIniDocument::LineAt(uint32_t begin) const
{
    const char* d = FData.constData();
    const qsizetype size = FData.size();
    Line l;
    const void* nl = std::memchr(d + begin, '\n', size_t(size - begin));
    if (!nl) {
        l.contentEnd = l.end = size;
    } else {
        const qsizetype at = static_cast<const char*>(nl) - d;
        l.end = at + 1;
        l.contentEnd = at > qsizetype(begin) && d[at - 1] == '\r' ? at - 1 : at;
    }
    qsizetype b = begin, e = l.contentEnd;
    while (b < e && isBlank(d[b]))
        ++b;
    while (e > b && isBlank(d[e - 1]))
        --e;
    if (b == e) {
        l.kind = Line::Blank;
    } else if (d[b] == ';') {
        l.kind = Line::Comment;
    } else if (d[b] == '[') {
        const void* close = std::memchr(d + b + 1, ']', size_t(e - b - 1));
        if (close) {
            l.kind = Line::Header;
            const QByteArrayView name = trimmed(QByteArrayView(d + b + 1, static_cast<const char*>(close) - d - b - 1));
            l.nameBegin = name.data() - d;
            l.nameEnd = l.nameBegin + name.size();
        }
    } else if (const void* eq = std::memchr(d + b, '=', size_t(e - b))) {
        const qsizetype at = static_cast<const char*>(eq) - d;
        l.eq = at;
        const QByteArrayView name = trimmed(QByteArrayView(d + b, at - b));
        const QByteArrayView value = trimmed(QByteArrayView(d + at + 1, e - at - 1));
        if (!name.isEmpty()) {
            l.kind = Line::Key;
            l.nameBegin = name.data() - d;
            l.nameEnd = l.nameBegin + name.size();
            // An empty value still has its place: right after the "=" and any blanks.
            l.valueBegin = value.isEmpty() ? at + 1 : value.data() - d;
            l.valueEnd = value.isEmpty() ? at + 1 : l.valueBegin + value.size();
            if (value.isEmpty()) {
                while (l.valueBegin < e && isBlank(d[l.valueBegin]))
                    ++l.valueBegin;
                l.valueEnd = l.valueBegin;
            }
        }
    }
    return l;
}

bool TIniDocument::SameName(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    qsizetype i = 0; // names are short: bytes compared in line, not through memcmp
    while (i < a.size() && a[i] == b[i])
        ++i;
    if (i == a.size()) // the usual case: spelled alike
        return true;
    for (; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

namespace {

// ASCII capitals in each of eight bytes made small; every other byte stays.
uint64_t foldCase(uint64_t w)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    const uint64_t low7 = w & (0x7F * ones);
    const uint64_t fromA = low7 + (0x80 - 'A') * ones;     // top bit: at least 'A'
    const uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * ones; // top bit: beyond 'Z'
    const uint64_t capital = fromA & ~pastZ & ~w & (0x80 * ones);
    return w | (capital >> 2);
}

} // namespace

uint64_t TIniDocument::NameHash(QByteArrayView name, uint64_t seed)
{
    // Eight bytes at a time, the last word overlapping the one before: names are short, and a
    // save hashes one for every key it sets. The size is hashed too, so the overlap is no loss.
    const auto load = [](const char* p, size_t bytes) {
        uint64_t w = 0;
        std::memcpy(&w, p, bytes);
        return w;
    };
    const auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ foldCase(w)) * 0xFF51AFD7ED558CCDull;
        return h ^ (h >> 32);
    };
    uint64_t h = (seed + 1) * 0x9E3779B97F4A7C15ull ^ uint64_t(name.size());
    const char* p = name.data();
    const size_t n = size_t(name.size());
    if (n >= 8) {
        for (size_t at = 0; at + 8 < n; at += 8)
            h = mix(h, load(p + at, 8));
        h = mix(h, load(p + n - 8, 8));
    } else if (n >= 4) {
        h = mix(h, load(p, 4) | load(p + n - 4, 4) << 32);
    } else if (n > 0) {
        h = mix(h, uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16);
    }
    h ^= h >> 33; // spread every byte over the bits the tables use: the low ones and the high tag
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

TIniDocument::TIniDocument(const QByteArray& fileBytes)
{
    if (Load(fileBytes))
        BuildIndex(true, [](QByteArrayView, QByteArrayView, QByteArrayView) {});
}

bool TIniDocument::Load(const QByteArray& fileBytes)
{
    if (uint64_t(fileBytes.size()) > MaxFileSize)
        return false;
    if (fileBytes.startsWith("\xFF\xFE")) {
        FEncoding = TIniEncoding::Utf16LE;
        FData = fromUtf16(fileBytes, false);
    } else if (fileBytes.startsWith("\xFE\xFF")) {
        FEncoding = TIniEncoding::Utf16BE;
        FData = fromUtf16(fileBytes, true);
    } else {
        FData = fileBytes;
        FStart = FData.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    }
    if (uint64_t(FData.size()) > MaxFileSize) {
        FData.clear();
        FStart = 0;
        return false;
    }
    return true;
}

QByteArrayView TIniDocument::SectionName(int entry) const
{
    const Line l = LineAt(FEntries[size_t(entry)].begin);
    return QByteArrayView(FData.constData() + l.nameBegin, l.nameEnd - l.nameBegin);
}

QByteArrayView TIniDocument::KeyName(int line) const
{
    // An indexed key line has its "=" ahead of its end: no need to look for the end.
    const char* d = FData.constData();
    const qsizetype begin = FEntries[size_t(line)].begin;
    const char* eq = static_cast<const char*>(std::memchr(d + begin, '=', size_t(FData.size() - begin)));
    return trimmed(QByteArrayView(d + begin, eq - d - begin));
}

QByteArrayView TIniDocument::KeyValue(int line) const
{
    // As LineAt finds it: after the first "=", blanks trimmed, the line's ending left out.
    const char* d = FData.constData();
    const qsizetype begin = FEntries[size_t(line)].begin;
    const char* eq = static_cast<const char*>(std::memchr(d + begin, '=', size_t(FData.size() - begin)));
    const char* nl = static_cast<const char*>(std::memchr(eq, '\n', size_t(d + FData.size() - eq)));
    const char* end = nl ? nl : d + FData.size();
    if (nl && end[-1] == '\r')
        --end;
    const QByteArrayView value = trimmed(QByteArrayView(eq + 1, end - eq - 1));
    return value.isEmpty() ? QByteArrayView(eq + 1, qsizetype(0)) : value;
}

template <class OnKey>
void TIniDocument::BuildIndex(bool keyLookups, OnKey&& onKey)
{
    // Headers, and keys when they are to be looked up; a key ahead of every header belongs to no
    // section and is left out. Each header's part ends after its last line that is not blank.
    size_t headers = 0, keys = 0;
    int current = -1;
    QByteArrayView sectionName;
    const char* d = FData.constData();
    for (qsizetype pos = FStart; pos < FData.size();) {
        if (d[pos] == '\n') { // empty lines, however many, cost next to nothing
            ++pos;
            continue;
        }
        const Line l = LineAt(uint32_t(pos));
        if (l.kind != Line::Blank && l.kind != Line::Header && current >= 0)
            FPartEnds.back() = uint32_t(l.end);
        if (l.kind == Line::Header) {
            current = int(FEntries.size());
            FEntries.push_back({uint32_t(pos), HeaderBit});
            FPartEnds.push_back(uint32_t(l.end));
            ++headers;
            sectionName = QByteArrayView(d + l.nameBegin, l.nameEnd - l.nameBegin);
        } else if (l.kind == Line::Key && current >= 0) {
            if (keyLookups)
                FEntries.push_back({uint32_t(pos), uint32_t(current)}); // its header, for now
            ++keys;
            // An empty value has its place right after the "=", as KeyValue gives it.
            const qsizetype valueBegin = l.valueEnd > l.valueBegin ? l.valueBegin : l.eq + 1;
            onKey(sectionName, QByteArrayView(d + l.nameBegin, l.nameEnd - l.nameBegin),
                  QByteArrayView(d + valueBegin, l.valueEnd - l.valueBegin));
        }
        pos = l.end;
    }

    // Headers spelled alike share the first one's id; keys take their header's id.
    FSections.assign(tableSize(headers), 0);
    FKeys.assign(keyLookups ? tableSize(keys) : 0, 0);
    const size_t sectionMask = FSections.size() - 1, keyMask = FKeys.size() - 1;
    for (size_t i = 0; i < FEntries.size(); ++i) {
        Entry& e = FEntries[i];
        if (e.section & HeaderBit) {
            const QByteArrayView name = SectionName(int(i));
            uint32_t id = uint32_t(i);
            for (size_t slot = NameHash(name, 0) & sectionMask;; slot = (slot + 1) & sectionMask) {
                if (FSections[slot] == 0) {
                    FSections[slot] = uint32_t(i + 1);
                    break;
                }
                if (SameName(SectionName(int(FSections[slot] - 1)), name)) {
                    id = FSections[slot] - 1;
                    break;
                }
            }
            e.section = id | HeaderBit;
        } else {
            e.section = FEntries[e.section].section & ~HeaderBit;
            const QByteArrayView name = KeyName(int(i));
            const uint64_t hash = NameHash(name, e.section + 1);
            for (size_t slot = hash & keyMask;; slot = (slot + 1) & keyMask) {
                if (FKeys[slot] == 0) {
                    FKeys[slot] = (hash & ~uint64_t(UINT32_MAX)) | (i + 1);
                    break;
                }
                const uint32_t other = uint32_t(FKeys[slot]) - 1;
                if ((FKeys[slot] >> 32) == (hash >> 32) && FEntries[other].section == e.section
                    && SameName(KeyName(int(other)), name)) {
                    e.section |= RepeatBit; // the first occurrence stands
                    break;
                }
            }
        }
    }
}

int TIniDocument::FindSection(QByteArrayView name) const
{
    name = trimmed(name);
    if (FEntries.empty())
        return -1;
    const size_t mask = FSections.size() - 1;
    for (size_t slot = NameHash(name, 0) & mask; FSections[slot] != 0; slot = (slot + 1) & mask) {
        if (SameName(SectionName(int(FSections[slot] - 1)), name))
            return int(FSections[slot] - 1);
    }
    return -1;
}

int TIniDocument::FindKey(int section, QByteArrayView name) const
{
    name = trimmed(name);
    if (section < 0 || FKeys.empty())
        return -1;
    const size_t mask = FKeys.size() - 1;
    const uint64_t hash = NameHash(name, uint64_t(section) + 1);
    for (size_t slot = hash & mask; FKeys[slot] != 0; slot = (slot + 1) & mask) {
        const int line = int(uint32_t(FKeys[slot]) - 1);
        if ((FKeys[slot] >> 32) == (hash >> 32) && FEntries[size_t(line)].section == uint32_t(section)
            && SameName(KeyName(line), name))
            return line;
    }
    return -1;
}

void TIniDocument::ForEachKey(int section, const std::function<void(int line)>& fn) const
{
    if (section < 0 || FKeys.empty()) // without the key table, repeats are not marked
        return;
    for (size_t i = size_t(section) + 1; i < FEntries.size(); ++i) {
        if (FEntries[i].section == uint32_t(section)) // later occurrences carry RepeatBit
            fn(int(i));
    }
}

uint32_t TIniChanges::HashOf(QByteArrayView key, uint64_t sectionHash)
{
    const uint64_t h = TIniDocument::NameHash(key, sectionHash);
    return uint32_t(h ^ (h >> 32));
}

// The slot that holds the key's change, or the empty slot where it would go.
size_t TIniChanges::SlotFor(QByteArrayView section, QByteArrayView key, uint32_t hash) const
{
    const size_t mask = FTable.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t entry = FTable[slot];
        if (entry == 0)
            return slot;
        if (FRecords[entry - 1].hash != hash)
            continue;
        const TIniChange c = At(entry - 1);
        if (TIniDocument::SameName(c.key, key) && TIniDocument::SameName(c.section, section))
            return slot;
    }
}

// A table at most half full for every record, holding the settled ones.
void TIniChanges::Rebuild() const
{
    FTable.assign(tableSize(FRecords.size()), 0);
    const size_t mask = FTable.size() - 1;
    for (size_t i = 0; i < FSettled; ++i) {
        size_t slot = FRecords[i].hash & mask;
        while (FTable[slot] != 0)
            slot = (slot + 1) & mask;
        FTable[slot] = uint32_t(i + 1);
    }
}

void TIniChanges::Settle() const
{
    if (FSettled == FRecords.size())
        return;
    if (FTable.size() < FRecords.size() * 2)
        Rebuild();
    bool merged = false;
    QByteArrayView lastSection;
    uint64_t sectionHash = 0; // a save sets runs of one section: its hash is made once a run
    for (size_t i = FSettled; i < FRecords.size(); ++i) {
        Record& r = FRecords[i];
        const TIniChange c = At(i);
        if (!TIniDocument::SameName(c.section, lastSection)) { // alike ignoring case: the same hash
            sectionHash = TIniDocument::NameHash(c.section, 0);
            lastSection = c.section;
        }
        r.hash = HashOf(c.key, sectionHash);
        const size_t slot = SlotFor(c.section, c.key, r.hash);
        if (FTable[slot]) {
            Record& first = FRecords[FTable[slot] - 1]; // set again: the new value, the old place
            first.value = r.value;
            first.valueSize = r.valueSize;
            r.sectionSize = 0;
            merged = true;
            continue;
        }
        FTable[slot] = uint32_t(i + 1);
    }
    FSettled = FRecords.size();
    if (merged) { // indexes shift: the table is made again
        size_t kept = 0;
        for (size_t i = 0; i < FRecords.size(); ++i) {
            if (FRecords[i].sectionSize != 0)
                FRecords[kept++] = FRecords[i];
        }
        FRecords.truncate(kept);
        FSettled = kept;
        Rebuild();
    }
}

int64_t TIniChanges::Find(QByteArrayView section, QByteArrayView key) const
{
    Settle();
    if (FRecords.empty())
        return -1;
    const uint32_t entry = FTable[SlotFor(section, key, HashOf(key, TIniDocument::NameHash(section, 0)))];
    return entry ? int64_t(entry) - 1 : -1;
}

void TIniChanges::Add(qsizetype at, uint32_t sectionSize, uint32_t keySize)
{
    const auto valueAt = uint32_t(at + sectionSize + keySize);
    FRecords.push_back({uint32_t(at), valueAt, sectionSize, keySize, uint32_t(FText.size() - valueAt), 0});
}

void TIniChanges::Clear()
{
    FText.clear();
    FRecords.clear();
    FTable.clear();
    FSettled = 0;
}

// New lines end like the line they follow, else like the file's first line, else in LF.
QByteArray TIniDocument::DefaultEol() const
{
    const char* d = FData.constData();
    if (const void* nl = std::memchr(d + FStart, '\n', size_t(FData.size() - FStart))) {
        const qsizetype at = static_cast<const char*>(nl) - d;
        if (at > FStart && d[at - 1] == '\r')
            return "\r\n";
    }
    return "\n";
}

// Where the new keys of a section go: after the last non-blank line of its first part.
struct TIniDocument::InsertPoint {
    qsizetype at;
    QByteArray eol;
    bool atOpenEnd; // that line is the file's last and has no line ending yet
};

TIniDocument::InsertPoint TIniDocument::InsertPointOf(int section) const
{
    // Headers are indexed in file order: the part's place among them is found by its line.
    const qsizetype end = *std::upper_bound(FPartEnds.begin(), FPartEnds.end(), FEntries[size_t(section)].begin);
    const bool open = end == FData.size() && FData.back() != '\n'; // the file's last line, without an ending
    return {end, QByteArray(), open}; // the ending is the planner's to choose
}

// The changes as edits of the file's bytes, in file order, and the sections to add at its end.
// Offsets fit in 32 bits: Write keeps every file and result within MaxFileSize.
struct TIniDocument::EditPlan {
    // A value replaced: bytes [at, end) give way to the value of change `change`. One for nearly
    // every change of a save, found in file order: kept small.
    struct Replacement {
        uint32_t at, end, change;
    };
    // Bytes of `added` put in at one place: lines added to a section, or the ending given to the
    // file's open last line. At one place a replaced value comes first, then the ending (rank 1),
    // then the lines (rank 2), in the order of their changes.
    struct Insertion {
        uint32_t at, addBegin, addEnd, order;
        int rank;
    };
    std::vector<Replacement> replacements;
    std::vector<Insertion> insertions;
    bool fits = true; // the result stays within MaxFileSize, so every offset within 32 bits
    QByteArray added;
    QByteArray tail; // new sections, each with its keys
};

// Changes for keys the file lacks: after the last non-blank line of their section's first part,
// or in new sections at the end of the file; then the edits in file order.
void TIniDocument::PlanAdditions(const TIniChanges& changes, const std::vector<uint8_t>& replaced, EditPlan& plan) const
{
    const size_t count = changes.Count();
    const char* d = FData.constData();
    const qsizetype size = FData.size();
    const QByteArray defaultEol = DefaultEol();
    // A line ending is read as the line stands when the change that follows it comes: with the
    // values that earlier changes replace (a value emptied after a stray CR leaves that CR at the
    // line's end, which then ends in CRLF).
    const auto byteBefore = [&](qsizetype pos, size_t change) {
        const auto r = std::lower_bound(plan.replacements.begin(), plan.replacements.end(), pos,
                                        [](const EditPlan::Replacement& e, qsizetype p) { return qsizetype(e.end) < p; });
        if (r != plan.replacements.end() && qsizetype(r->end) == pos && r->change < change) {
            const QByteArrayView value = changes.At(r->change).value;
            if (!value.isEmpty())
                return value.back();
            pos = r->at;
        }
        return pos > FStart ? d[pos - 1] : '\0';
    };
    const auto endingBefore = [&](qsizetype newline, size_t change) {
        return byteBefore(newline, change) == '\r' ? QByteArray("\r\n") : QByteArray("\n");
    };
    // A file whose last line has no ending gets one (at the end, ahead of everything added there)
    // from the first change that adds a line after it; a stray CR before it makes that CRLF.
    const bool openEnd = size > FStart && d[size - 1] != '\n';
    bool endClosed = false;
    // New sections end their lines like the file's last line: the last line that an earlier
    // change added at the file's end, or else the file's own.
    std::optional<QByteArray> endEol, addedAtEndEol;

    std::unordered_map<int, InsertPoint> points;
    std::vector<std::pair<QByteArray, QByteArray>> newSections; // name, key lines
    QHash<QByteArray, size_t> newSectionIndex;                   // by lowercased name
    int section = -1;
    QByteArrayView previousSection;
    uint64_t grown = 0; // at most: each change as a new line of a new section
    for (size_t i = 0; i < count; ++i) {
        const TIniChange c = changes.At(i);
        grown += uint64_t(c.section.size() + c.key.size() + c.value.size()) + 8;
        if (replaced[i])
            continue;
        if (previousSection.isNull() || !SameName(c.section, previousSection)) // a save writes runs of one section
            section = FindSection(c.section);
        previousSection = c.section;
        const auto addLine = [&](QByteArray& to, const QByteArray& eol) {
            to.append(c.key).append('=').append(c.value).append(eol);
        };
        if (section >= 0) {
            const auto [at, added] = points.try_emplace(section, InsertPointOf(section));
            InsertPoint& p = at->second;
            if (added && !p.atOpenEnd)
                p.eol = endingBefore(p.at - 1, i);
            if (p.atOpenEnd) {
                // The first key after the file's open last line follows that line as it stands
                // once ended, by this change or by an earlier one.
                p.eol = endClosed && byteBefore(size, i) == '\r' ? QByteArray("\r\n") : defaultEol;
                p.atOpenEnd = false;
                endClosed = true;
            }
            if (p.at == size)
                addedAtEndEol = p.eol;
            const qsizetype from = plan.added.size();
            addLine(plan.added, p.eol);
            plan.insertions.push_back({uint32_t(p.at), uint32_t(from), uint32_t(plan.added.size()), uint32_t(i), 2});
        } else {
            QByteArray lowered = c.section.toByteArray();
            for (char& ch : lowered)
                ch = lowerAscii(ch);
            auto it = newSectionIndex.constFind(lowered);
            if (it == newSectionIndex.constEnd()) {
                it = newSectionIndex.insert(lowered, newSections.size());
                newSections.emplace_back(c.section.toByteArray(), QByteArray());
            }
            if (!endEol && addedAtEndEol)
                endEol = addedAtEndEol;
            else if (!endEol)
                endEol = size > FStart && d[size - 1] == '\n' ? endingBefore(size - 1, i) : defaultEol;
            endClosed = true;
            addLine(newSections[it.value()].second, *endEol);
        }
    }
    if (openEnd && endClosed) {
        const qsizetype from = plan.added.size();
        plan.added.append(defaultEol);
        plan.insertions.push_back({uint32_t(size), uint32_t(from), uint32_t(plan.added.size()), 0, 1}); // after a value that ends the file
    }
    plan.fits = uint64_t(size) + grown + 2 <= MaxFileSize;
    const auto before = [](const EditPlan::Insertion& a, const EditPlan::Insertion& b) {
        return a.at != b.at ? a.at < b.at : a.rank != b.rank ? a.rank < b.rank : a.order < b.order;
    };
    if (!std::is_sorted(plan.insertions.begin(), plan.insertions.end(), before)) // a save usually writes in file order
        std::sort(plan.insertions.begin(), plan.insertions.end(), before);
    for (const auto& [name, lines] : newSections)
        plan.tail.append('[').append(name).append(']').append(*endEol).append(lines);
}

bool TIniDocument::Emit(const EditPlan& plan, const TIniChanges& changes,
                        const std::function<bool(const char*, size_t)>& sink) const
{
    // A save is many small pieces: they are gathered and handed on in large ones. UTF-16 files
    // are gathered whole and converted.
    const bool utf16 = FEncoding != TIniEncoding::Utf8;
    QByteArray whole;
    const size_t chunkSize = utf16 ? 0 : size_t(1) << 16;
    const std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(chunkSize);
    size_t used = 0;
    const auto out = [&](const char* p, qsizetype n) {
        if (n <= 0)
            return true;
        if (utf16) {
            whole.append(p, n);
            return true;
        }
        if (used + size_t(n) > chunkSize) {
            if (used > 0 && !sink(chunk.get(), used))
                return false;
            used = 0;
            if (size_t(n) >= chunkSize)
                return sink(p, size_t(n));
        }
        std::memcpy(chunk.get() + used, p, size_t(n));
        used += size_t(n);
        return true;
    };
    // Replacements and insertions merged in file order.
    const char* d = FData.constData();
    qsizetype cursor = 0;
    const size_t replacements = plan.replacements.size(), insertions = plan.insertions.size();
    for (size_t r = 0, i = 0; r < replacements || i < insertions;) {
        if (i == insertions || (r < replacements && plan.replacements[r].at <= plan.insertions[i].at)) {
            const EditPlan::Replacement& e = plan.replacements[r++];
            const QByteArrayView value = changes.At(e.change).value;
            if (!out(d + cursor, e.at - cursor) || !out(value.data(), value.size()))
                return false;
            cursor = e.end;
        } else {
            const EditPlan::Insertion& e = plan.insertions[i++];
            if (!out(d + cursor, e.at - cursor) || !out(plan.added.constData() + e.addBegin, e.addEnd - e.addBegin))
                return false;
            cursor = e.at;
        }
    }
    if (!out(d + cursor, FData.size() - cursor) || !out(plan.tail.constData(), plan.tail.size()))
        return false;
    if (utf16) {
        const QByteArray bytes = toUtf16(whole, FEncoding == TIniEncoding::Utf16BE);
        return sink(bytes.constData(), size_t(bytes.size()));
    }
    return used == 0 || sink(chunk.get(), used);
}

TIniWriteResult TIniDocument::Write(const QByteArray& fileBytes, const TIniChanges& changes,
                                   const std::function<bool(const char*, size_t)>& sink)
{
    TIniDocument doc;
    if (!doc.Load(fileBytes))
        return TIniWriteResult::Failed; // never a file's content dropped for one we cannot hold
    const size_t count = changes.Count();
    EditPlan plan;
    plan.replacements.reserve(count); // mostly one a change, and only the pages used are touched
    // Keys the file holds, each line looked up as the lines are indexed, in file order, so the
    // edits come sorted and the first occurrence of a key (in any part of its section) takes its
    // change. A save usually sets the keys in file order: the change after the last one found is
    // tried first.
    std::vector<uint8_t> replaced(count);
    size_t next = 0;
    doc.BuildIndex(false, [&](QByteArrayView section, QByteArrayView key, QByteArrayView old) {
        int64_t index = -1;
        if (next < count) {
            const TIniChange guess = changes.At(next);
            if (SameName(guess.key, key) && SameName(guess.section, section))
                index = int64_t(next);
        }
        if (index < 0)
            index = changes.Find(section, key);
        if (index < 0 || replaced[size_t(index)])
            return;
        replaced[size_t(index)] = true;
        next = size_t(index) + 1;
        const QByteArrayView value = changes.At(size_t(index)).value;
        if (value == old)
            return; // as it stands
        const auto at = uint32_t(old.data() - doc.FData.constData());
        plan.replacements.push_back({at, at + uint32_t(old.size()), uint32_t(index)});
    });
    doc.PlanAdditions(changes, replaced, plan);
    if (plan.replacements.empty() && plan.insertions.empty() && plan.tail.isEmpty())
        return TIniWriteResult::Unchanged;
    return plan.fits && doc.Emit(plan, changes, sink) ? TIniWriteResult::Written : TIniWriteResult::Failed;
}
