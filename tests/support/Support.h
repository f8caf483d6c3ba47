// Helpers shared by the tests.
#pragma once

#include <functional>

// Runs check in a forked child that has dropped to uid/gid 65534 (when the tests run as root;
// otherwise it keeps the current, already unprivileged user), so permission cases test the real
// behaviour. Returns the child's exit code (check's result), or -1 when it did not exit normally.
int RunAsUnprivileged(const std::function<int()>& check);

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A file's bytes, read raw by its encoded name (empty when it cannot be opened), so tests see
// exactly what is on disk.
QByteArray ReadRawFile(const QString& path);
// Replaces a file's content with data, raw, and gives it mode; false when any step fails.
bool WriteRawFile(const QString& path, const QByteArray& data, mode_t mode = 0644);

// A temporary folder open to every user (mode 0755, so unprivileged children reach its entries),
// removed with everything in it by raw bytes: QTemporaryDir cannot see names that are not valid
// UTF-8, nor enter folders whose permissions a test took away.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    bool isValid() const { return !FPath.isEmpty(); }
    const QString& path() const { return FPath; }

private:
    QString FPath;
};

// Image files of every format, complete, damaged and oversized.
#include "ImageFixtures.h"
