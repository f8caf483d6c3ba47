// The library side of JPEG XR decoding: the helper process that runs jxrlib, and how to find it.
#pragma once

#include "ImageDecoder.h"

#include <QByteArray>

#include <cstdint>

namespace codec {

// "t590-jxrdecode" in the folder of the running executable (every executable of the build lands
// in one folder, the helper among them).
QByteArray JxrHelperPath();

// Runs helper on the open file fd (a JPEG XR file whose container was checked) and collects its
// frame. The helper is killed after timeoutMs; a crash, a signal, a non-zero exit, a timeout or a
// short result is Damaged; exit code 2 is TooLarge.
TDecodeResult RunJxrHelper(const QByteArray& helper, int fd, uint64_t budget, int timeoutMs);

} // namespace codec
