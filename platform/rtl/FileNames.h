// Host file names. On POSIX a file name is bytes: UTF-8 is decoded as usual, and each byte that is
// not part of valid UTF-8 is carried as a lone surrogate U+DC80..U+DCFF, which encodes back to the
// same byte. So every name lists, opens and is saved unchanged. On Windows names are UTF-16 already.
#pragma once

#include <QByteArray>
#include <QString>

QByteArray EncodeFileName(const QString& name);
QString DecodeFileName(const QByteArray& bytes);
QString DecodeFileName(const char* bytes, qsizetype length);
