// t590-jxrdecode: decodes the first frame of a JPEG XR file in a process of its own, because
// damaged JPEG XR data crashes jxrlib. Protocol in JxrContainer.h: the file on descriptor 3, the
// result into the memfd on descriptor 4, the outcome in the exit code.
#include "JxrContainer.h"
#include "jxr_glue.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TOutput {
    uint8_t* base = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

uint8_t* allocateOutput(void* context, uint32_t width, uint32_t height)
{
    auto* output = static_cast<TOutput*>(context);
    const size_t bytes = jxr::kHeaderSize + size_t(width) * height * 4;
    if (::ftruncate(jxr::kOutputFd, off_t(bytes)) != 0)
        return nullptr;
    void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, jxr::kOutputFd, 0);
    if (map == MAP_FAILED)
        return nullptr;
    output->base = static_cast<uint8_t*>(map);
    output->width = width;
    output->height = height;
    return output->base + jxr::kHeaderSize;
}

} // namespace

int main(int argc, char** argv)
{
    // A crash here is an expected outcome, not something to dump core for.
    ::prctl(PR_SET_DUMPABLE, 0);
    // _exit throughout: no exit handlers (a leak check among them) may change the outcome.
    if (argc != 2)
        ::_exit(jxr::kExitUsage);
    char* end = nullptr;
    const unsigned long long budget = std::strtoull(argv[1], &end, 10);
    if (!end || *end != '\0')
        ::_exit(jxr::kExitUsage);

    struct stat st;
    if (::fstat(jxr::kInputFd, &st) != 0 || st.st_size <= 0)
        ::_exit(jxr::kExitDamaged);
    const size_t size = size_t(st.st_size);
    // Private and writable: jxrlib takes a non-const stream; the file stays untouched.
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, jxr::kInputFd, 0);
    if (map == MAP_FAILED)
        ::_exit(jxr::kExitDamaged);
    auto* data = static_cast<uint8_t*>(map);

    jxr::TContainer container;
    jxr::TCodestream code;
    if (!jxr::ParseContainer(data, size, container) || !jxr::DataWithinFile(container, size) ||
        !jxr::ParseCodestream(data + container.imageOffset, container.imageByteCount, code) ||
        !jxr::SizesAgree(container, code))
        ::_exit(jxr::kExitDamaged);

    TOutput output;
    bool hasAlpha = false;
    switch (jxr::DecodeFirstFrame(data, size, budget, allocateOutput, &output, hasAlpha)) {
    case jxr::TOutcome::Ok:
        break;
    case jxr::TOutcome::TooLarge:
        ::_exit(jxr::kExitTooLarge);
    case jxr::TOutcome::Damaged:
        ::_exit(jxr::kExitDamaged);
    }
    // jxrlib decodes the size its own reading of the coded image gives: it must be the one
    // checked above.
    if (!output.base || output.width != code.width || output.height != code.height)
        ::_exit(jxr::kExitDamaged);

    // The header last: a result without it is a failed decode.
    jxr::TResultHeader header;
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.magic, jxr::kMagic, sizeof header.magic);
    header.width = output.width;
    header.height = output.height;
    header.flags = hasAlpha ? jxr::kFlagAlpha : 0;
    std::memcpy(output.base, &header, sizeof header);
    ::_exit(jxr::kExitOk);
}
