// jxrlib behind a plain interface: its headers define macros (min, max, __valid) that break
// standard headers included after them, so only jxr_glue.cpp sees them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jxr {

enum class TOutcome { Ok, Damaged, TooLarge };

// Called once the frame size is known; returns a buffer of width * height 32-bit pixels
// (stride width * 4), or null.
using TAllocate = uint8_t* (*)(void* context, uint32_t width, uint32_t height);

// Decodes the first frame of the JPEG XR data into BGRA bytes (premultiplied; A = 255 when the
// source has no alpha). data must be writable: jxrlib takes a non-const stream.
TOutcome DecodeFirstFrame(uint8_t* data, size_t size, uint64_t budget, TAllocate allocate, void* context,
                          bool& hasAlpha);

} // namespace jxr
