// The settings store's way to the disk: a file replaced whole, atomically, under advisory locks.
#pragma once

#include "IniDocument.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace iniwrite {

// Why a write did not happen: an errno value and the step that met it. Ok when errorCode is 0.
struct TWriteError {
    int errorCode = 0;
    const char* step = "";
    bool Ok() const { return errorCode == 0; }
    QString Text() const;
};

// The path a write reaches: symbolic links followed to the file they name, which need not
// exist. The path itself when it is no link.
TWriteError ResolveLinks(QByteArray& path);

// Whether the file (links resolved) can be replaced: it is a regular file with a write permission
// bit that we may write (a file without any write bit is read-only, for root too), or it is
// missing; and its folder lets us make and rename files in it. Reads nothing, changes nothing.
TWriteError CheckWritable(const QByteArray& path);

// Composes the new content from the current one (std::nullopt: no file yet), writing it
// through sink (Written), or finds that the content stays as it is (Unchanged: sink not called);
// Failed to stop, sink's own false included.
using TComposer = std::function<TIniWriteResult(const std::optional<QByteArray>& current,
                                                const std::function<bool(const char*, size_t)>& sink)>;

// Replaces the file (links resolved) with what compose makes of its current content. Runs under
// an exclusive lock on the folder (every save of every copy takes it) and on the file itself
// (for programs that lock the file they change); the content is read again under the locks, so
// what others saved meanwhile is composed into ours. The new content goes to an unnamed file in
// the same folder (a named one where the file system has none; stale ones of killed saves are
// removed under the lock), gets the old file's permission bits, owner and group where allowed,
// and extended attributes (ACLs among them), is flushed, and is renamed over the file; the
// folder is flushed too. A file changed in place while we composed (an editor) is read again.
// A write past the size limit fails as a write. On any failure the file is as it was and no
// temporary stays. Content that stays as it is is not written again: the file is left alone.
TWriteError ReplaceFile(const QByteArray& path, const TComposer& compose);

// The folder entries a save of this file would leave behind if killed: ".<name>.tmp-*".
QByteArray TemporaryPrefix(const QByteArray& fileName);

// Test seam: false makes every save use a named temporary, as on a file system without unnamed
// files.
void UseUnnamedTemporaries(bool use);

// Test seam: runs under the locks right after each read of the file's current content, so a test
// can rewrite the file in place there as an editor would. An empty function removes it.
void SetAfterReadHook(std::function<void()> hook);

} // namespace iniwrite
