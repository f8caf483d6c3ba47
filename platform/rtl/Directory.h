// Top-level listing of a folder's files.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "Paths.h"

struct TDirectory {
    // The paths of the folder's files (files and links to files, hidden ones too; no folders, no
    // links to folders, no "." or ".."), each the folder joined with the entry's name, in the
    // order the system reports them. The folder is checked first (made absolute against the
    // working folder) and the checks raise EPathTooLongException, ENotSupportedException,
    // EArgumentException or EDirectoryNotFoundException with their fixed texts. A folder that
    // exists but cannot be read gives an empty list; a folder named through a link (with or
    // without trailing delimiters) exists only when it opens for reading. Pattern "*" matches every name; any other
    // pattern is matched with the shell's wildcards on POSIX. An empty folder fails as blank
    // (EArgumentException). The paths share their storage in blocks of a few dozen kilobytes,
    // as copies of one string do: one path kept long keeps its block.
    static QStringList GetFiles(const QString& folder, const QString& pattern);

    // The checks alone, on an absolute path, in the given style (raises as above, returns when
    // the path passes every check but existence).
    // Called with the folder at the start of each listing while set (tests count listings).
    static void SetListingObserver(std::function<void(const QString& folder)> observer);

    static void CheckPathSyntax(const QString& absolutePath, TPathStyle style);
};
