// Arbitrary bytes as bitmaps, straight to their decoder.
#include "FuzzFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzfile::Initialize("fuzz-bmp");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzfile::Run(data, size, codec::DecodeBmp);
    return 0;
}
