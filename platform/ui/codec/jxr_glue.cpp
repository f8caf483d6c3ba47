// The jxrlib calls of the JPEG XR helper. jxrlib's header comes last: its macros break standard
// headers included after it.
#include "jxr_glue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <JXRGlue.h>
}

namespace jxr {

namespace {

// 8-bit RGB and grey decode straight into the 32-bit frame. Everything deeper decodes at its own
// depth (jxrlib's conversions to 8 bits are wrong for several of them) and is narrowed here.
enum class TPath { Rgb8, Gray8, Native };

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

float halfToFloat(uint16_t h)
{
    const int exponent = (h >> 10) & 0x1F;
    const int mantissa = h & 0x3FF;
    float v;
    if (exponent == 0)
        v = std::ldexp(float(mantissa), -24); // subnormal
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = std::ldexp(float(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

// Linear light to 8-bit sRGB: the standard transfer curve, rounded to the nearest level.
// Values below 0 (and NaN) give 0, values above 1 give 255. The 255 boundaries between levels,
// taken back through the curve, make the conversion a search instead of a power per sample.
class TSrgbEncoder {
public:
    TSrgbEncoder()
    {
        for (int i = 0; i < 255; ++i) {
            const double s = (i + 0.5) / 255.0;
            FBounds[i] = float(s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
        }
    }
    uint8_t operator()(float linear) const
    {
        if (!(linear > 0))
            return 0;
        return uint8_t(std::upper_bound(FBounds, FBounds + 255, linear) - FBounds);
    }

private:
    float FBounds[255];
};

// Half floats have only 65536 values: a table per use turns each sample into one lookup.
struct THalfTables {
    uint8_t colour[65536];
    uint8_t alpha[65536];
};

// Coverage is linear already: only clamped and rounded.
inline uint8_t alphaLevel(float a)
{
    if (!(a > 0))
        return 0;
    return a >= 1 ? 255 : uint8_t(a * 255.0f + 0.5f);
}

// Widens a field of bits to 8 by repeating its top bits, so that all ones stay 255.
inline uint8_t widen(unsigned v, int bits) { return uint8_t(bits >= 8 ? v >> (bits - 8) : (v << (8 - bits)) | (v >> (2 * bits - 8))); }

// Packed RGB pixels (sRGB-coded like 8-bit ones): blue in the lowest bits.
inline void unpack(const uint8_t* p, BITDEPTH_BITS depth, uint8_t rgb[3])
{
    if (depth == BD_10) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        rgb[0] = widen((v >> 20) & 0x3FF, 10);
        rgb[1] = widen((v >> 10) & 0x3FF, 10);
        rgb[2] = widen(v & 0x3FF, 10);
        return;
    }
    uint16_t v;
    std::memcpy(&v, p, 2);
    const int green = depth == BD_565 ? 6 : 5;
    rgb[0] = widen((v >> (5 + green)) & 0x1F, 5);
    rgb[1] = widen((v >> 5) & ((1u << green) - 1), green);
    rgb[2] = widen(v & 0x1F, 5);
}

// One sample of a native decode, as stored.
struct TSampleReader {
    BITDEPTH_BITS depth;
    size_t bytes; // per sample
    // 16-bit integer samples are sRGB-coded like 8-bit ones; the others are linear light.
    bool linear() const { return depth != BD_16; }
    float linearAt(const uint8_t* p) const
    {
        switch (depth) {
        case BD_16F: {
            uint16_t h;
            std::memcpy(&h, p, 2);
            return halfToFloat(h);
        }
        case BD_32F: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case BD_16S: { // fixed point, 13 fraction bits
            int16_t v;
            std::memcpy(&v, p, 2);
            return float(v) / 8192.0f;
        }
        case BD_32S: { // fixed point, 24 fraction bits
            int32_t v;
            std::memcpy(&v, p, 4);
            return float(v) / 16777216.0f;
        }
        default:
            return 0;
        }
    }
    uint8_t codedAt(const uint8_t* p) const // BD_16 only
    {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return uint8_t((unsigned(v) * 255 + 32767) / 65535);
    }
};

bool pickPath(const PKPixelInfo& pi, TPath& path)
{
    if (pi.cfColorFormat == CF_RGBE) { // 8-bit mantissas with a shared exponent: linear light
        path = TPath::Native;
        return pi.bdBitDepth == BD_8;
    }
    const bool grey = pi.cfColorFormat == Y_ONLY;
    if (!grey && pi.cfColorFormat != CF_RGB)
        return false;
    switch (pi.bdBitDepth) {
    case BD_8:
        path = grey ? TPath::Gray8 : TPath::Rgb8;
        return true;
    case BD_16:
    case BD_16S:
    case BD_16F:
    case BD_32S:
    case BD_32F:
        path = TPath::Native;
        return true;
    case BD_5: // packed RGB: 5-5-5, 5-6-5 and 10-10-10 bits, red highest
    case BD_565:
    case BD_10:
        path = TPath::Native;
        return !grey;
    default:
        return false;
    }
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
    hasAlpha = (pi.grBit & PK_pixfmtHasAlpha) != 0;
    const bool premultiplied = (pi.grBit & PK_pixfmtPreMul) != 0;

    const size_t nativeBytes = path == TPath::Native ? size_t((pi.cbitUnit + 7) / 8) : 0;
    const size_t channels = path == TPath::Native ? (pi.cfColorFormat == Y_ONLY ? 1 : 3) : 0;
    const TSampleReader reader{pi.bdBitDepth, pi.bdBitDepth == BD_32S || pi.bdBitDepth == BD_32F ? 4u : 2u};
    const bool packed = pi.bdBitDepth == BD_5 || pi.bdBitDepth == BD_565 || pi.bdBitDepth == BD_10;
    const bool sharedExponent = pi.cfColorFormat == CF_RGBE;
    if (path == TPath::Native && (packed || sharedExponent ? hasAlpha || nativeBytes < (pi.bdBitDepth == BD_5 || pi.bdBitDepth == BD_565 ? 2u : 4u)
                                                           : nativeBytes < (channels + (hasAlpha ? 1 : 0)) * reader.bytes))
        return TOutcome::Damaged;
    // The frame and, for a native decode, the frame at its own depth.
    if (width > budget / height / (4 + nativeBytes))
        return TOutcome::TooLarge;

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
        info.cfColorFormat = Y_ONLY;
        info.bdBitDepth = BD_8;
        info.cBitsPerUnit = 8;
        break;
    case TPath::Native: // as the library's own decoder sets a native output
        info.cfColorFormat = pi.cfColorFormat;
        info.bdBitDepth = pi.bdBitDepth;
        info.cBitsPerUnit = pi.cbitUnit;
        info.bRGB = !(pi.grBit & PK_pixfmtBGR);
        break;
    }

    uint8_t* out = allocate(context, uint32_t(width), uint32_t(height));
    if (!out)
        return TOutcome::TooLarge;
    const size_t stride = size_t(width) * 4;
    PKRect rect = {0, 0, I32(width), I32(height)};

    if (path == TPath::Native) {
        std::vector<uint8_t> native;
        try {
            native.resize(size_t(width) * size_t(height) * nativeBytes);
        } catch (const std::bad_alloc&) {
            return TOutcome::TooLarge;
        }
        if (Failed(decoder->Copy(decoder, &rect, native.data(), U32(width * nativeBytes))))
            return TOutcome::Damaged;
        static const TSrgbEncoder srgb;
        std::unique_ptr<THalfTables> half;
        if (pi.bdBitDepth == BD_16F && !premultiplied) {
            half.reset(new (std::nothrow) THalfTables);
            for (size_t h = 0; half && h < 65536; ++h) {
                const float v = halfToFloat(uint16_t(h));
                half->colour[h] = srgb(v);
                half->alpha[h] = alphaLevel(v);
            }
        }
        const uint8_t* in = native.data();
        const size_t s = reader.bytes;
        for (size_t i = 0, n = size_t(width) * size_t(height); i < n; ++i, in += nativeBytes) {
            uint8_t rgb[3];
            uint8_t a = 255;
            if (sharedExponent) { // R, G, B, E: each mantissa times 2^(E - 128 - 8)
                for (size_t c = 0; c < 3; ++c)
                    rgb[c] = in[3] == 0 ? 0 : srgb(std::ldexp(float(in[c]), int(in[3]) - 136));
                put(out + 4 * i, rgb[0], rgb[1], rgb[2], 255, true);
                continue;
            }
            if (packed) {
                unpack(in, pi.bdBitDepth, rgb);
                put(out + 4 * i, rgb[0], rgb[1], rgb[2], 255, true);
                continue;
            }
            if (half) {
                uint16_t h[4];
                std::memcpy(h, in, (channels + (hasAlpha ? 1 : 0)) * 2);
                const uint8_t r = half->colour[h[0]];
                const uint8_t g = channels == 1 ? r : half->colour[h[1]];
                const uint8_t b = channels == 1 ? r : half->colour[h[2]];
                put(out + 4 * i, r, g, b, hasAlpha ? half->alpha[h[channels]] : 255, false);
                continue;
            }
            if (!reader.linear()) {
                for (size_t c = 0; c < 3; ++c)
                    rgb[c] = reader.codedAt(in + (channels == 1 ? 0 : c) * s);
                if (hasAlpha)
                    a = reader.codedAt(in + channels * s);
                put(out + 4 * i, rgb[0], rgb[1], rgb[2], a, premultiplied);
                continue;
            }
            float alpha = 1;
            if (hasAlpha) {
                alpha = reader.linearAt(in + channels * s);
                a = alphaLevel(alpha);
            }
            for (size_t c = 0; c < 3; ++c) {
                float v = reader.linearAt(in + (channels == 1 ? 0 : c) * s);
                if (premultiplied)
                    v = alpha > 0 ? v / alpha : 0; // the curve applies to the colour itself
                rgb[c] = srgb(v);
            }
            put(out + 4 * i, rgb[0], rgb[1], rgb[2], a, false);
        }
        return TOutcome::Ok;
    }

    if (Failed(decoder->Copy(decoder, &rect, out, U32(stride))))
        return TOutcome::Damaged;
    for (size_t y = 0; y < height; ++y) {
        uint8_t* row = out + y * stride;
        if (path == TPath::Rgb8) {
            for (size_t x = 0; x < width; ++x) {
                uint8_t* p = row + 4 * x;
                if (!hasAlpha)
                    p[3] = 255;
                else
                    put(p, p[2], p[1], p[0], p[3], premultiplied);
            }
        } else { // grey, widened in place from the right: pixel x moves to 4x
            for (size_t x = width; x-- > 0;) {
                const uint8_t v = row[x];
                put(row + 4 * x, v, v, v, 255, true);
            }
        }
    }
    return TOutcome::Ok;
}

} // namespace jxr
