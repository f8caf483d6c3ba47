// Feeds arbitrary bytes to DecodeImageFile as a file, through the whole road: open, read the
// first bytes, sniff, decode from the file. What must hold for any input: no crash or sanitizer
// report in this process (a crash in jxrlib stays in its helper process), a result image exactly
// when the status is Ok, in one of the two output formats, with every pixel readable.
#include "CodecCommon.h"
#include "ImageDecoder.h"

#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

QByteArray gPath;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

void removeInput() { ::unlink(gPath.constData()); }

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = std::getenv("TMPDIR");
    gPath = QByteArray(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lumora-fuzz-decode-XXXXXX";
    const int fd = ::mkstemp(gPath.data());
    check(fd >= 0, "temporary file");
    ::close(fd);
    std::atexit(removeInput);
    // Within libFuzzer's memory limit, counting a converted copy and the sanitizer's overhead.
    codec::SetImageByteCeiling(uint64_t(256) << 20);
    qInstallMessageHandler(quiet); // the image plugins' warnings would drown the fuzzer's output
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int fd = ::open(gPath.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    check(fd >= 0, "open the temporary file");
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0, "write the temporary file");
        done += size_t(n);
    }
    ::close(fd);

    const TDecodeResult r = DecodeImageFile(QString::fromLocal8Bit(gPath));
    check((r.status == TDecodeStatus::Ok) == !r.image.isNull(), "an image exactly on success");
    if (r.status == TDecodeStatus::Ok) {
        check(r.image.format() == QImage::Format_RGB32 || r.image.format() == QImage::Format_ARGB32_Premultiplied,
              "output format");
        uint32_t sum = 0;
        for (int y = 0; y < r.image.height(); ++y) {
            const auto* line = reinterpret_cast<const uint32_t*>(r.image.constScanLine(y));
            sum += line[0] + line[r.image.width() - 1];
        }
        volatile uint32_t sink = sum;
        (void)sink;
    }
    return 0;
}
