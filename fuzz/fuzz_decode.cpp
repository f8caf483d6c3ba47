// Feeds arbitrary bytes to DecodeImageFile as a file, through the whole road: open, read the
// first bytes, sniff, decode from the file. What must hold for any input: no crash or sanitizer
// report in this process (a crash in jxrlib stays in its helper process), a result image exactly
// when the status is Ok, in one of the two output formats, with every pixel readable.
#include "FuzzFile.h"
#include "ImageDecoder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Room for a converted copy beside the frame.
    fuzzfile::Initialize("fuzz-decode", uint64_t(256) << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzfile::WriteInput(data, size);
    fuzzfile::CheckResult(DecodeImageFile(QString::fromLocal8Bit(fuzzfile::Path())));
    return 0;
}
