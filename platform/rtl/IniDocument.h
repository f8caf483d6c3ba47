// A settings file's content, parsed: its bytes and a compact index of its section headers and
// key lines (blank, comment and malformed lines cost nothing), and the edit that sets keys in it.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <functional>
#include <memory>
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

// What a write of a document came to: its new content went to the sink, or the changes leave the
// content as it is (nothing was written), or it failed.
enum class TIniWriteResult { Failed, Written, Unchanged };

// A save's changes: keys to set, each (section, key) once, in the order first set, their names
// and values kept back to back in one buffer (a save of a long history makes a million of them).
class TIniChanges {
public:
    size_t Count() const
    {
        Settle();
        return FRecords.size();
    }
    // A change by its index, below Count.
    TIniChange At(size_t index) const
    {
        const Record& r = FRecords[index];
        return {View(r.names, r.sectionSize), View(r.names + r.sectionSize, r.keySize), View(r.value, r.valueSize)};
    }
    // The index of the change that sets this key of this section (names trimmed, compared
    // ignoring ASCII case), or -1.
    int64_t Find(QByteArrayView section, QByteArrayView key) const;

    // A change is made in place: its section name, key name and value are appended to Text(),
    // one after the other from `at` on, and then added (or the text cut back to `at`). A key set
    // again takes the new value and keeps its place. The text holds at most MaxText bytes (no
    // file could hold more).
    static constexpr qsizetype MaxText = qsizetype(UINT32_MAX);
    QByteArray& Text() { return FText; }
    void Add(qsizetype at, uint32_t sectionSize, uint32_t keySize);
    void Clear();

private:
    struct Record {
        uint32_t names, value; // offsets into FText: the section name, the key's right after it
        uint32_t sectionSize, keySize, valueSize; // sectionSize 0: a key set again, merged away
        uint32_t hash;
    };
    QByteArrayView View(qsizetype at, uint32_t size) const { return QByteArrayView(FText.constData() + at, size); }
    static uint32_t HashOf(QByteArrayView key, uint64_t sectionHash); // sectionHash: NameHash(section, 0)
    size_t SlotFor(QByteArrayView section, QByteArrayView key, uint32_t hash) const;
    void Rebuild() const;
    // Adding only records; the table that finds them, and merges a key set again into its
    // first record, is brought up to date when a change is asked for: a save that sets each key
    // once builds it once, at its full size.
    void Settle() const;

    QByteArray FText;
    // Records in blocks of fixed size: growing moves nothing, and an index is a shift and a mask.
    class RecordList {
    public:
        size_t size() const { return FSize; }
        bool empty() const { return FSize == 0; }
        Record& operator[](size_t i) { return FBlocks[i >> BlockBits][i & BlockMask]; }
        const Record& operator[](size_t i) const { return FBlocks[i >> BlockBits][i & BlockMask]; }
        void push_back(const Record& r)
        {
            if ((FSize >> BlockBits) == FBlocks.size())
                FBlocks.push_back(std::make_unique_for_overwrite<Record[]>(size_t(1) << BlockBits));
            (*this)[FSize++] = r;
        }
        void truncate(size_t size) { FSize = size; }
        void clear()
        {
            FBlocks.clear();
            FSize = 0;
        }

    private:
        static constexpr unsigned BlockBits = 10;
        static constexpr size_t BlockMask = (size_t(1) << BlockBits) - 1;
        std::vector<std::unique_ptr<Record[]>> FBlocks;
        size_t FSize = 0;
    };
    mutable RecordList FRecords;
    mutable std::vector<uint32_t> FTable; // open addressing over FRecords: index + 1; 0 empty
    mutable size_t FSettled = 0;          // records in the table
};

class TIniDocument {
public:
    // Files above this size read as empty and cannot be written: the index holds 32-bit offsets.
    static constexpr uint64_t MaxFileSize = UINT32_MAX;

    TIniDocument() = default;
    // The file's bytes as they are on disk, in any of the encodings.
    explicit TIniDocument(const QByteArray& fileBytes);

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

    // Writes the file's bytes with the changes applied, in the file's own encoding, through sink
    // (which returns false to stop). Each change sets one key as a lone write would: the value of
    // the key's first line is replaced and the line keeps its spelling, spacing and ending; a new
    // key goes after the last non-blank line of its section's first part, ending like that line;
    // a new section goes at the end of the file. Every other byte stays. Changes that all set
    // keys to the values they hold already write nothing (Unchanged). A file or result above
    // MaxFileSize is not written (Failed), nor one that sink refuses.
    static TIniWriteResult Write(const QByteArray& fileBytes, const TIniChanges& changes,
                                 const std::function<bool(const char* data, size_t size)>& sink);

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
    bool Load(const QByteArray& fileBytes); // false: above MaxFileSize
    // Indexes the lines, calling onKey(section name, key name, value) for each key line
    // of a section; without keyLookups key lines are neither kept nor given a table.
    template <class OnKey>
    void BuildIndex(bool keyLookups, OnKey&& onKey);

    // The edit: the changes planned as replacements and insertions in file order, then written.
    struct InsertPoint;
    struct EditPlan;
    QByteArray DefaultEol() const;
    InsertPoint InsertPointOf(int section) const;
    void PlanAdditions(const TIniChanges& changes, const std::vector<uint8_t>& replaced, EditPlan& plan) const;
    bool Emit(const EditPlan& plan, const TIniChanges& changes, const std::function<bool(const char*, size_t)>& sink) const;

    QByteArray FData;        // UTF-8 (UTF-16 files are held converted)
    qsizetype FStart = 0;    // after a UTF-8 byte-order mark
    TIniEncoding FEncoding = TIniEncoding::Utf8;
    std::vector<Entry> FEntries;      // headers, and keys when looked up, in file order
    std::vector<uint32_t> FPartEnds;  // for each header in file order: after its part's last line not blank
    std::vector<uint32_t> FSections; // open addressing over header entries: entry + 1, 0 empty
    std::vector<uint64_t> FKeys;     // open addressing over first key entries: hash high bits, entry + 1; 0 empty
};
