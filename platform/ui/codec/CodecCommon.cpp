/*
 * Supplies the memory budget the decoders share and a buffered pread reader. The budget starts
 * from a process-wide atomic ceiling that SetImageByteCeiling can lower. Each ImageByteBudget call
 * clips it to MemAvailable from /proc/meminfo and to what the cgroup v2 limit still allows. The
 * same ceiling, rounded up to MiB, becomes Qt's image-reader allocation limit: it is applied on
 * every ceiling change, and once through LiftQtAllocationLimit. Small constructors build
 * TDecodeResult values that carry a status and a message.
 */
#include "CodecCommon.h"

#include "FileIO.h"

#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/sysinfo.h>

namespace codec {

namespace {

// "MemAvailable:" of /proc/meminfo in bytes, 0 when it cannot be read.
uint64_t memAvailable()
{
    uint64_t bytes = 0;
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
                // The field is in kB; for example 2048 kB gives 2097152 bytes.
                bytes = uint64_t(kb) * 1024;
                break;
            }
        }
        std::fclose(f);
    }
    // Used when the file is missing or has no MemAvailable line: free plus buffer RAM, scaled by
    // mem_unit.
    if (bytes == 0) {
        struct sysinfo info;
        if (::sysinfo(&info) == 0)
            bytes = (uint64_t(info.freeram) + info.bufferram) * info.mem_unit;
    }
    return bytes;
}

bool readNumber(const char* path, uint64_t& value)
{
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    unsigned long long v = 0;
    const bool ok = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    value = v;
    return ok;
}

// What the cgroup v2 memory limit still allows, or UINT64_MAX when there is none: in a
// container MemAvailable speaks of the host.
uint64_t cgroupAllowance()
{
    FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (!f)
        return UINT64_MAX;
    char line[4096];
    std::string group;
    while (std::fgets(line, sizeof line, f)) {
        // Only the cgroup v2 unified line, "0::<path>", is read; without it there is no limit.
        if (std::strncmp(line, "0::", 3) == 0) {
            group.assign(line + 3);
            while (!group.empty() && (group.back() == '\n' || group.back() == '\r'))
                group.pop_back();
            break;
        }
    }
    std::fclose(f);
    if (group.empty())
        return UINT64_MAX;
    // The root group "/" maps to /sys/fs/cgroup itself; "/app" gives /sys/fs/cgroup/app.
    const std::string base = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
    uint64_t max = 0, current = 0;
    if (!readNumber((base + "/memory.max").c_str(), max)) // "max" reads as no number
        return UINT64_MAX;
    if (!readNumber((base + "/memory.current").c_str(), current))
        current = 0;
    // Usage at or above the limit yields 0, which FitsBudget refuses for any nonzero peak.
    return max > current ? max - current : 0;
}

} // namespace

namespace {

std::atomic<uint64_t> gCeiling{kMaxImageBytes};
std::once_flag gQtLimitApplied;

void applyQtLimit()
{
    // Qt takes the limit in MiB, so bytes are rounded up: the 4 GiB default gives (4294967296 +
    // 1048575) >> 20 = 4096, clamped to INT_MAX.
    QImageReader::setAllocationLimit(int(std::min<uint64_t>((gCeiling.load() + (1 << 20) - 1) >> 20, INT_MAX)));
}

} // namespace

void SetImageByteCeiling(uint64_t bytes)
{
    // Requests above kMaxImageBytes are clipped, and the Qt limit follows at once, whether or not
    // LiftQtAllocationLimit has run.
    gCeiling = std::min(bytes, kMaxImageBytes);
    applyQtLimit();
}

uint64_t ImageByteBudget()
{
    uint64_t budget = gCeiling.load();
    const uint64_t available = memAvailable();
    // A zero reading means unknown, so the ceiling stands alone instead of becoming a budget of
    // zero.
    if (available > 0)
        budget = std::min(budget, available);
    return std::min(budget, cgroupAllowance());
}

bool FitsBudget(uint64_t peakBytes, uint64_t budget) { return peakBytes <= budget; }

size_t TFileReader::Read(void* out, size_t n)
{
    auto* dst = static_cast<uint8_t*>(out);
    size_t done = 0;
    while (done < n) {
        // Serves from the buffer while FPos lies in [FBufferAt, FBufferAt + FBufferLength). With
        // the buffer at 0 holding 65536 bytes, FPos 65530 and n 10, this copies 6, then the buffer
        // refills at 65536 for the last 4.
        if (FPos >= FBufferAt && FPos < FBufferAt + FBufferLength) {
            const size_t at = size_t(FPos - FBufferAt);
            const size_t take = std::min(n - done, FBufferLength - at);
            std::memcpy(dst + done, FBuffer + at, take);
            done += take;
            FPos += take;
            continue;
        }
        // A remainder of at least one buffer skips the buffer with one PreadFully call and returns
        // whatever it gave; the buffer keeps its old window.
        if (n - done >= kBufferSize) { // large reads go straight to the caller
            const ssize_t got = fileio::PreadFully(FFd, dst + done, n - done, FPos);
            if (got > 0) {
                done += size_t(got);
                FPos += uint64_t(got);
            }
            break;
        }
        const ssize_t got = fileio::PreadFully(FFd, FBuffer, kBufferSize, FPos);
        FBufferAt = FPos;
        // Zero bytes, at end of file or on error, ends the loop with a short count.
        FBufferLength = got > 0 ? size_t(got) : 0;
        if (FBufferLength == 0)
            break;
    }
    return done;
}

// Only FPos moves; if the buffered window still covers the new offset, the next Read reuses it.
void TFileReader::Seek(uint64_t offset) { FPos = offset; }

TDecodeResult Failure(TDecodeStatus status, const QString& message)
{
    TDecodeResult result;
    result.status = status;
    result.message = message;
    return result;
}

TDecodeResult Damaged(const char* format)
{
    return Failure(TDecodeStatus::Damaged,
                   QStringLiteral("The %1 data is truncated or corrupt.").arg(QLatin1String(format)));
}

TDecodeResult TooLarge(uint64_t width, uint64_t height)
{
    return Failure(TDecodeStatus::TooLarge, QStringLiteral("The image (%1 x %2 pixels) does not fit in memory.")
                                                .arg(qulonglong(width))
                                                .arg(qulonglong(height)));
}

TDecodeResult Success(QImage image)
{
    TDecodeResult result;
    result.status = TDecodeStatus::Ok;
    result.image = std::move(image);
    return result;
}

// call_once applies the current ceiling a single time; later changes take effect through
// SetImageByteCeiling.
void LiftQtAllocationLimit() { std::call_once(gQtLimitApplied, applyQtLimit); }

} // namespace codec
