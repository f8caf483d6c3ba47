// JPEG through libturbojpeg: unlike Qt's reader it reports truncation and corruption (any -1
// fails), and it decodes straight into the QImage's own pixels.
#include "CodecCommon.h"

#include <turbojpeg.h>

namespace codec {

namespace {

struct TTurboHandle {
    tjhandle FHandle = tjInitDecompress();
    ~TTurboHandle()
    {
        if (FHandle)
            tjDestroy(FHandle);
    }
};

// A warning (truncation, corrupt data) fails the decode anyway: stop at the first one rather
// than decode the rest into grey. A progressive file with more than 500 scans is a denial of
// service, not a photograph.
constexpr int kFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

// Format_RGB32 as bytes in memory.
constexpr TJPF kRgb32Layout = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TJPF_BGRX : TJPF_XRGB;

// CMYK to RGB32 in place, same 4 bytes per pixel. Adobe JPEGs store the inks inverted (255 = no
// ink), which is what every CMYK JPEG in practice carries, so the colour is the stored value
// scaled by the stored K.
void cmykToRgb32(QImage& image)
{
    const int width = image.width();
    for (int y = 0; y < image.height(); ++y) {
        uchar* line = image.scanLine(y);
        auto* out = reinterpret_cast<QRgb*>(line);
        for (int x = 0; x < width; ++x) {
            const uchar* p = line + 4 * x;
            const unsigned k = p[3];
            const unsigned r = (p[0] * k + 127) / 255;
            const unsigned g = (p[1] * k + 127) / 255;
            const unsigned b = (p[2] * k + 127) / 255;
            out[x] = qRgb(int(r), int(g), int(b));
        }
    }
}

} // namespace

TDecodeResult DecodeJpeg(TBytes bytes, uint64_t budget)
{
    TTurboHandle tj;
    if (!tj.FHandle)
        return Failure(TDecodeStatus::TooLarge, QStringLiteral("Out of memory."));
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.FHandle, bytes.data, static_cast<unsigned long>(bytes.size), &width, &height,
                            &subsampling, &colorspace) != 0 ||
        width <= 0 || height <= 0)
        return Damaged("JPEG");
    if (!FitsBudget(uint64_t(width), uint64_t(height), budget))
        return TooLarge(uint64_t(width), uint64_t(height));

    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull())
        return TooLarge(uint64_t(width), uint64_t(height));
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    if (tjDecompress2(tj.FHandle, bytes.data, static_cast<unsigned long>(bytes.size), image.bits(), width,
                      int(image.bytesPerLine()), height, cmyk ? TJPF_CMYK : kRgb32Layout, kFlags) != 0)
        return Damaged("JPEG");
    if (cmyk)
        cmykToRgb32(image);
    return Success(std::move(image));
}

} // namespace codec
