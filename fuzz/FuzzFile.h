// Shared by the per-format fuzz targets: each input becomes a temporary file that one decoder
// reads directly (no format sniffing, so the fuzzer need not find the magic bytes first), and
// what must hold for any input is checked: no crash or sanitizer report, an image exactly when
// the status is Ok, in one of the two output formats, every pixel readable.
#pragma once

#include "CodecCommon.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace fuzzfile {

inline QByteArray& Path()
{
    static QByteArray path;
    return path;
}

inline void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

inline void RemoveInput() { ::unlink(Path().constData()); }

inline void Quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

// ceiling: the largest frame a decode may make, within libFuzzer's memory limit counting the
// sanitizer's overhead (and quick: big empty frames teach little).
inline void Initialize(const char* name, uint64_t ceiling = uint64_t(64) << 20)
{
    const char* tmp = std::getenv("TMPDIR");
    Path() = QByteArray(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lumora-" + name + "-XXXXXX";
    const int fd = ::mkstemp(Path().data());
    Check(fd >= 0, "temporary file");
    ::close(fd);
    std::atexit(RemoveInput);
    codec::SetImageByteCeiling(ceiling);
    qInstallMessageHandler(Quiet); // the libraries' warnings would drown the fuzzer's output
}

// Makes the input the temporary file's content.
inline void WriteInput(const uint8_t* data, size_t size)
{
    const int fd = ::open(Path().constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    Check(fd >= 0, "open the temporary file for writing");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        Check(n > 0, "write the temporary file");
        done += size_t(n);
    }
    ::close(fd);
}

// What must hold for any decode's result.
inline void CheckResult(const TDecodeResult& r)
{
    Check((r.status == TDecodeStatus::Ok) == !r.image.isNull(), "an image exactly on success");
    if (r.status != TDecodeStatus::Ok)
        return;
    Check(r.image.format() == QImage::Format_RGB32 || r.image.format() == QImage::Format_ARGB32_Premultiplied,
          "output format");
    uint32_t sum = 0;
    for (int y = 0; y < r.image.height(); ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(r.image.constScanLine(y));
        for (int x = 0; x < r.image.width(); ++x)
            sum += line[x]; // every pixel: MemorySanitizer-free builds still touch them all
    }
    volatile uint32_t sink = sum;
    (void)sink;
}

// Writes the input to the temporary file and runs decode on it.
inline void Run(const uint8_t* data, size_t size, TDecodeResult (*decode)(int fd, uint64_t fileSize, uint64_t budget))
{
    WriteInput(data, size);
    const int fd = ::open(Path().constData(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open the temporary file");
    const TDecodeResult r = decode(fd, size, codec::ImageByteBudget());
    ::close(fd);
    CheckResult(r);
}

} // namespace fuzzfile
