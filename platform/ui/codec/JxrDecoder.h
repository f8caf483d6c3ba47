// The library side of JPEG XR decoding: the helper process that runs jxrlib, and how to find it.
#pragma once

#include "ImageDecoder.h"
#include "JxrContainer.h"

#include <QByteArray>

#include <cstdint>

namespace codec {

// "t590-jxrdecode" in the folder of the running executable (every executable of the build lands
// in one folder, the helper among them).
QByteArray JxrHelperPath();

// How long the helper may take for a coded image before it counts as hung: what a genuine
// decode of that size costs, twice over, plus a second to start. Measured with the helper on a
// 24-megapixel image: 8-bit frames cost up to 30 ns a pixel, deeper ones (16-bit, half, float,
// narrowed to 8 bits) up to 100; the coded data up to 40 ns a byte.
int JxrHelperTimeoutMs(const jxr::TCodestream& code, uint64_t fileSize);

// Runs helper on the open file fd (a JPEG XR file whose container was checked) and collects its
// frame. The helper is killed after timeoutMs; a crash, a signal, a non-zero exit, a timeout or a
// short result is Damaged; exit code 2 is TooLarge.
TDecodeResult RunJxrHelper(const QByteArray& helper, int fd, uint64_t budget, int timeoutMs);

} // namespace codec
