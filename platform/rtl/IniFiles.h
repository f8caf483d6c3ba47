// The settings-file store: a small INI file reader and writer of our own.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// One object per read or per write. Construction records the path only and touches no file.
//
// The file: UTF-8 (a leading byte-order mark is tolerated and kept; bytes that are not UTF-8 come
// back as U+DC80..U+DCFF and are written back as the same bytes, as file names are), or UTF-16
// with its byte-order mark (either byte order, written back in it); lines ending in LF or CRLF.
// "[name]" heads a section; "name=value" is a key; a line whose first non-blank character is ";"
// is a comment; every other line, and keys ahead of the first section, are ignored. Section and
// key names match without regard to ASCII case. Spaces, tabs and stray CRs around names and
// values are dropped. A value is returned as it stands between those blanks: enclosing double
// quotes are part of the value and come back with it. A key that occurs twice in a section reads
// as its first occurrence; a section whose header occurs twice reads as one section made of all
// its parts, in file order.
//
// Reads parse the file once, at the first read, and answer later reads from that copy (and from
// this object's own writes) until UpdateFile. Reading never creates or changes the file.
//
// Writes change this object's copy only; UpdateFile (and so the destructor) writes them to the
// file at once, each key as WriteString describes, on the file's content as it is then: what
// another program or another copy wrote meanwhile stays, but for the keys written here. See
// IniWriter.h for how the file is replaced.
class TIniFile {
public:
    explicit TIniFile(const QString& fileName);
    ~TIniFile();
    TIniFile(const TIniFile&) = delete;
    TIniFile& operator=(const TIniFile&) = delete;

    const QString& FileName() const { return FFileName; }

    // At most 2047 UTF-16 units (a longer value, or default, is cut); def when the file, section
    // or key is missing (a key present with an empty value gives the empty text). Never fails.
    QString ReadString(const QString& section, const QString& ident, const QString& def);
    // StrToIntDef of the value; def when missing or not an accepted integer. Never fails on
    // account of the text.
    int ReadInteger(const QString& section, const QString& ident, int def);
    // The accepted number text; def when empty or not accepted; EOverflow passes through.
    double ReadFloat(const QString& section, const QString& ident, double def);
    // The key names of a section in file order, then the keys this object adds to it (empty when
    // the file or section is missing and nothing was written to it).
    QStringList ReadSection(const QString& section);

    // Sets one key, in the file once UpdateFile runs: the value of the key's line is replaced in
    // place (the line keeps its key spelling, spacing and line ending; the first occurrence when
    // the key is repeated), or the key is added after the last non-blank line of the section's
    // first part, or the section is added at the end of the file, or the file is created. A new
    // line ends like the line it follows (else like the file's first line; LF in a new file).
    // Every other byte of the file stays. Blanks around the value do not survive a read: quoting
    // the value keeps them. A symbolic link is written through to its target and stays a link.
    // A value holding CR, LF or NUL cannot be held by the format: the key gets the empty value,
    // so nothing is injected and no stale value stays. Raises EIniFileException, and records
    // nothing, for a name that cannot be stored (CR, LF, NUL, "]" in a section name, "=" or a
    // leading ";" or "[" in a key name, empty names) and, at this object's first write, for a
    // file that cannot be written: not a regular file, without any write permission bit (for
    // root too), not writable by us, or in a folder we cannot write.
    void WriteString(const QString& section, const QString& ident, const QString& value);
    void WriteInteger(const QString& section, const QString& ident, int value);
    void WriteFloat(const QString& section, const QString& ident, double value);

    // Writes this object's changes, if any, in one replace of the file, and drops the copy kept
    // for reads. Reports nothing: a write that fails leaves the file exactly as it was.
    void UpdateFile();

    // Test seam: when the hook returns true for a write, WriteString (and so WriteInteger and
    // WriteFloat) raises EIniFileException and records nothing. An empty hook removes it.
    static void SetWriteFailureHook(std::function<bool(const QString& section, const QString& ident)> hook);

private:
    QString FFileName;
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};
