// A settings file's content, parsed: its bytes and a compact index of its section headers and
// key lines (blank, comment and malformed lines cost nothing), and the edit that sets keys in it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

// The encodings a settings file is read and written back in. UTF-16 files are known by their
// byte-order mark; everything else is taken as UTF-8 (a UTF-8 byte-order mark is kept as bytes).
enum class TIniEncoding { Utf8, Utf16LE, Utf16BE };

// One key to set: names trimmed of blanks and valid (see IniFiles.h), the value as the bytes to
// write. Names and values are in the file-name byte form (UTF-8, stray bytes carried through).
struct TIniChange {
    QByteArrayView section, key, value;
};

// A save's changes by index, 0 to count - 1: the caller's own records serve as they stand.
using TIniChanges = std::function<TIniChange(size_t index)>;
// The index of the change that sets this key of this section (names trimmed, compared ignoring
// ASCII case), or -1: the caller's own table, so a save looks each line of the file up once.
using TIniChangeOf = std::function<int64_t(QByteArrayView section, QByteArrayView key)>;

class TIniDocument {
public:
    // Files above this size read as empty and cannot be written: the index holds 32-bit offsets.
    static constexpr uint64_t MaxFileSize = UINT32_MAX;

    TIniDocument() = default;
    // The file's bytes as they are on disk, in any of the encodings. Without keyLookups the
    // table of keys is not built (a save walks the lines instead): FindKey and ForEachKey find
    // nothing then.
    explicit TIniDocument(const QByteArray& fileBytes, bool keyLookups = true);

    TIniEncoding Encoding() const { return FEncoding; }

    // Section and key names are alike when they are spelled alike ignoring ASCII case; NameHash
    // hashes them so (seed: to tell apart names of different scopes).
    static bool SameName(QByteArrayView a, QByteArrayView b);
    static uint64_t NameHash(QByteArrayView name, uint64_t seed);

    // The section's id (every header spelled alike, ignoring ASCII case, shares the first one's),
    // or -1. Names are compared after trimming blanks.
    int FindSection(QByteArrayView name) const;
    // The line of the first occurrence of the key in any part of the section, or -1.
    int FindKey(int section, QByteArrayView name) const;
    QByteArrayView KeyName(int line) const;
    QByteArrayView KeyValue(int line) const;
    // The first occurrence of each key of the section, in file order.
    void ForEachKey(int section, const std::function<void(int line)>& fn) const;

    // Writes the document with the changes applied, in its own encoding, through sink (which
    // returns false to stop). Each change sets one key as a lone write would: the value of the
    // key's first line is replaced and the line keeps its spelling, spacing and ending; a new key
    // goes after the last non-blank line of its section's first part, ending like that line;
    // a new section goes at the end of the file. Every other byte stays. Changes name each
    // (section, key) once, in the order they were first made. A result above MaxFileSize is
    // not written (false).
    // changeOf finds a key's change among them.
    bool Write(size_t count, const TIniChanges& changes, const TIniChangeOf& changeOf,
               const std::function<bool(const char* data, size_t size)>& sink) const;

private:
    struct Entry {
        uint32_t begin;   // the line's first byte
        uint32_t section; // a key's section id (RepeatBit set on a later occurrence); a header's own id, with HeaderBit set
    };
    static constexpr uint32_t HeaderBit = 0x80000000u;
    static constexpr uint32_t RepeatBit = 0x40000000u;

    struct Line; // a line's spans, found again from its first byte when asked for
    Line LineAt(uint32_t begin) const;
    QByteArrayView SectionName(int entry) const;
    void BuildIndex(bool keyLookups);

    // The edit: the changes planned as replacements and insertions in file order, then written.
    struct InsertPoint;
    struct EditPlan;
    QByteArray DefaultEol() const;
    InsertPoint InsertPointOf(int section, const QByteArray& defaultEol) const;
    EditPlan Plan(size_t count, const TIniChanges& changes, const TIniChangeOf& changeOf) const;
    bool Emit(const EditPlan& plan, const std::function<bool(const char*, size_t)>& sink) const;

    QByteArray FData;        // UTF-8 (UTF-16 files are held converted)
    qsizetype FStart = 0;    // after a UTF-8 byte-order mark
    TIniEncoding FEncoding = TIniEncoding::Utf8;
    std::vector<Entry> FEntries;
    std::vector<uint32_t> FSections; // open addressing over header entries: entry + 1, 0 empty
    std::vector<uint64_t> FKeys;     // open addressing over first key entries: hash high bits, entry + 1; 0 empty
};
