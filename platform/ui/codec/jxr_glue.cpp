// The jxrlib calls of the JPEG XR helper. jxrlib's header comes last: its macros break standard
// headers included after it.
#include "jxr_glue.h"

#include <cstring>
#include <vector>

extern "C" {
#include <JXRGlue.h>
}

namespace jxr {

namespace {

// The decodes jxrlib does correctly: 8-bit RGB straight into 32-bit BGR(A); grey and 16-bit
// sources only at their own depth, narrowed here to 8 bits (the high byte).
enum class TPath { Rgb8, Gray8, Gray16, Rgb16 };

bool pickPath(const PKPixelInfo& pi, TPath& path)
{
    if (pi.cfColorFormat == CF_RGB && pi.bdBitDepth == BD_8)
        path = TPath::Rgb8;
    else if (pi.cfColorFormat == Y_ONLY && pi.bdBitDepth == BD_8)
        path = TPath::Gray8;
    else if (pi.cfColorFormat == Y_ONLY && pi.bdBitDepth == BD_16)
        path = TPath::Gray16;
    else if (pi.cfColorFormat == CF_RGB && pi.bdBitDepth == BD_16)
        path = TPath::Rgb16;
    else
        return false;
    return true;
}

inline uint8_t premultiply(unsigned c, unsigned a) { return uint8_t((c * a + 127) / 255); }

// One BGRA pixel from 8-bit channels.
inline void put(uint8_t* p, unsigned r, unsigned g, unsigned b, unsigned a, bool premultiplied)
{
    if (a < 255 && !premultiplied) {
        r = premultiply(r, a);
        g = premultiply(g, a);
        b = premultiply(b, a);
    }
    p[0] = uint8_t(b);
    p[1] = uint8_t(g);
    p[2] = uint8_t(r);
    p[3] = uint8_t(a);
}

} // namespace

TOutcome DecodeFirstFrame(uint8_t* data, size_t size, uint64_t budget, TAllocate allocate, void* context,
                          bool& hasAlpha)
{
    // Nothing is released on the way out: the helper process ends right after.
    PKFactory* factory = nullptr;
    struct WMPStream* stream = nullptr;
    PKImageDecode* decoder = nullptr;
    if (Failed(PKCreateFactory(&factory, PK_SDK_VERSION)) ||
        Failed(factory->CreateStreamFromMemory(&stream, data, size)) || Failed(PKImageDecode_Create_WMP(&decoder)) ||
        Failed(decoder->Initialize(decoder, stream)))
        return TOutcome::Damaged;

    PKPixelInfo pi;
    std::memset(&pi, 0, sizeof pi);
    pi.pGUIDPixFmt = &decoder->guidPixFormat;
    TPath path;
    if (Failed(PixelFormatLookup(&pi, LOOKUP_FORWARD)) || !pickPath(pi, path))
        return TOutcome::Damaged;

    CWMImageInfo& info = decoder->WMP.wmiI;
    const uint64_t width = info.cWidth, height = info.cHeight;
    if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return TOutcome::Damaged;
    if (width > budget / 4 / height)
        return TOutcome::TooLarge;
    hasAlpha = (pi.grBit & PK_pixfmtHasAlpha) != 0;
    const bool premultiplied = (pi.grBit & PK_pixfmtPreMul) != 0;

    // Pixels as stored: without this the container's orientation turns (and resizes) the frame.
    info.oOrientation = O_NONE;
    info.cThumbnailWidth = info.cWidth;
    info.cThumbnailHeight = info.cHeight;
    info.bSkipFlexbits = FALSE;
    info.cROILeftX = 0;
    info.cROITopY = 0;
    info.cROIWidth = info.cWidth;
    info.cROIHeight = info.cHeight;
    info.cPostProcStrength = 0;
    decoder->WMP.wmiSCP.uAlphaMode = hasAlpha ? 2 : 0;
    decoder->WMP.wmiSCP.sbSubband = SB_ALL;
    decoder->WMP.wmiSCP.bfBitstreamFormat = SPATIAL;
    decoder->WMP.bIgnoreOverlap = FALSE;
    switch (path) {
    case TPath::Rgb8:
        info.cfColorFormat = CF_RGB;
        info.bdBitDepth = BD_8;
        info.cBitsPerUnit = 32;
        info.bRGB = FALSE;
        break;
    case TPath::Gray8:
    case TPath::Gray16:
        info.cfColorFormat = Y_ONLY;
        info.bdBitDepth = path == TPath::Gray8 ? BD_8 : BD_16;
        info.cBitsPerUnit = path == TPath::Gray8 ? 8 : 16;
        break;
    case TPath::Rgb16:
        info.cfColorFormat = CF_RGB;
        info.bdBitDepth = BD_16;
        info.cBitsPerUnit = hasAlpha ? 64 : 48;
        info.bRGB = TRUE;
        break;
    }

    uint8_t* out = allocate(context, uint32_t(width), uint32_t(height));
    if (!out)
        return TOutcome::TooLarge;
    const size_t stride = size_t(width) * 4;
    PKRect rect = {0, 0, I32(width), I32(height)};

    if (path == TPath::Rgb16) {
        // The one decode that needs room beyond the output: 6 or 8 bytes per pixel.
        const size_t channels = hasAlpha ? 4 : 3;
        std::vector<uint16_t> wide;
        try {
            wide.resize(size_t(width) * size_t(height) * channels);
        } catch (const std::bad_alloc&) {
            return TOutcome::TooLarge;
        }
        if (Failed(decoder->Copy(decoder, &rect, reinterpret_cast<U8*>(wide.data()), U32(width * channels * 2))))
            return TOutcome::Damaged;
        const uint16_t* in = wide.data();
        for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i, in += channels)
            put(out + 4 * i, in[0] >> 8, in[1] >> 8, in[2] >> 8, hasAlpha ? in[3] >> 8 : 255, premultiplied);
        return TOutcome::Ok;
    }

    if (Failed(decoder->Copy(decoder, &rect, out, U32(stride))))
        return TOutcome::Damaged;
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = out + y * stride;
        switch (path) {
        case TPath::Rgb8:
            for (size_t x = 0; x < width; ++x) {
                uint8_t* p = row + 4 * x;
                if (!hasAlpha)
                    p[3] = 255;
                else
                    put(p, p[2], p[1], p[0], p[3], premultiplied);
            }
            break;
        case TPath::Gray8: // widened in place, from the right: pixel x moves to 4x
            for (size_t x = width; x-- > 0;) {
                const uint8_t v = row[x];
                put(row + 4 * x, v, v, v, 255, true);
            }
            break;
        case TPath::Gray16:
            for (size_t x = width; x-- > 0;) {
                const uint8_t v = row[2 * x + 1]; // high byte, little-endian
                put(row + 4 * x, v, v, v, 255, true);
            }
            break;
        case TPath::Rgb16:
            break;
        }
    }
    return TOutcome::Ok;
}

} // namespace jxr
