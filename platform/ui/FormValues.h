// Values as the form definition writes them.
#pragma once

#include <QString>
#include <QStringList>

#include "Controls.h"

namespace FormValues {
// 'text' with '' for a quote, #nnnn for a character code, pieces joined by "+".
QString String(const QString& v);
float Float(const QString& v);
int Int(const QString& v);
bool Bool(const QString& v);
TAlignLayout Align(const QString& v);
// [a, b, c]
QStringList Set(const QString& v);
} // namespace FormValues
