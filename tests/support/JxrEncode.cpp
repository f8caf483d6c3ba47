// JPEG XR fixtures through jxrlib's own encoder. Its header comes last: its macros break
// standard headers included after it.
#include "ImageFixtures.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <JXRGlue.h>
}

namespace fixtures {

// Converts source to 32-bit ARGB and repacks it as rows in the pixel layout kind names. It encodes
// them with jxrlib into a temporary file, then reads that file back and deletes it. Returns an
// empty array when the file cannot be created, or when any encoder call fails.
QByteArray Jxr(const QImage& source, TJxrPixels kind)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int width = image.width(), height = image.height();

    // Bgr24 is the default: its case only breaks, which keeps the 24 bpp BGR format and 3 bytes
    // per pixel.
    const PKPixelFormatGUID* format = &GUID_PKPixelFormat24bppBGR;
    size_t pixelBytes = 3;
    switch (kind) {
    case TJxrPixels::Bgr24:
        break;
    case TJxrPixels::Bgra32:
        format = &GUID_PKPixelFormat32bppBGRA;
        pixelBytes = 4;
        break;
    case TJxrPixels::Gray8:
        format = &GUID_PKPixelFormat8bppGray;
        pixelBytes = 1;
        break;
    case TJxrPixels::Rgb48:
        format = &GUID_PKPixelFormat48bppRGB;
        pixelBytes = 6;
        break;
    }
    // Each row is padded up to a multiple of 4 bytes. For example, 5 Bgr24 pixels take 15 bytes,
    // and (15 + 3) & ~3 gives a stride of 16.
    const size_t stride = (size_t(width) * pixelBytes + 3) & ~size_t(3);
    std::vector<U8> pixels(stride * size_t(height));
    for (int y = 0; y < height; ++y) {
        U8* row = pixels.data() + size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const QRgb p = image.pixel(x, y);
            switch (kind) {
            case TJxrPixels::Bgr24:
            case TJxrPixels::Bgra32:
                row[x * pixelBytes + 0] = U8(qBlue(p));
                row[x * pixelBytes + 1] = U8(qGreen(p));
                row[x * pixelBytes + 2] = U8(qRed(p));
                if (kind == TJxrPixels::Bgra32)
                    row[x * pixelBytes + 3] = U8(qAlpha(p));
                break;
            case TJxrPixels::Gray8:
                row[x] = U8(qGray(p));
                break;
            case TJxrPixels::Rgb48: {
                U16* wide = reinterpret_cast<U16*>(row + x * pixelBytes);
                // Multiplying by 257 spreads an 8-bit channel over the full 16-bit range: 0 stays
                // 0 and 255 becomes 65535.
                wide[0] = U16(qRed(p) * 257);
                wide[1] = U16(qGreen(p) * 257);
                wide[2] = U16(qBlue(p) * 257);
                break;
            }
            }
        }
    }

    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path. mkstemp rewrites the six X characters in
    // place, so path must be a writable buffer.
    QByteArray path = QByteArray(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lumora-jxr-XXXXXX";
    const int fd = ::mkstemp(path.data());
    // Only the unique name is needed here, so the descriptor is closed at once; jxrlib opens the
    // file again by name for writing.
    if (fd < 0)
        return {};
    ::close(fd);

    // The reference encoder's defaults, lossless.
    CWMIStrCodecParam params;
    std::memset(&params, 0, sizeof params);
    // Gray8 is encoded as luma only, and every other kind as 4:4:4 colour. The alpha mode is
    // non-zero only for Bgra32.
    params.cfColorFormat = kind == TJxrPixels::Gray8 ? Y_ONLY : YUV_444;
    params.bdBitDepth = BD_LONG;
    params.bfBitstreamFormat = FREQUENCY;
    params.bProgressiveMode = TRUE;
    params.olOverlap = OL_ONE;
    params.sbSubband = SB_ALL;
    params.uAlphaMode = kind == TJxrPixels::Bgra32 ? 2 : 0;
    params.uiDefaultQPIndex = 1;
    params.uiDefaultQPIndexAlpha = 1;

    PKFactory* factory = nullptr;
    struct WMPStream* stream = nullptr;
    PKImageEncode* encoder = nullptr;
    // The && chain stops at the first failure, which leaves the later pointers null. The releases
    // below only touch what was actually created.
    bool ok = !Failed(PKCreateFactory(&factory, PK_SDK_VERSION)) &&
              !Failed(factory->CreateStreamFromFilename(&stream, path.constData(), "wb")) &&
              !Failed(PKImageEncode_Create_WMP(&encoder)) &&
              !Failed(encoder->Initialize(encoder, stream, &params, sizeof params));
    if (ok) {
        // The alpha plane's quantiser index is set after Initialize, to the same value 1 as the
        // main plane.
        if (params.uAlphaMode == 2)
            encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
        ok = !Failed(encoder->SetPixelFormat(encoder, *format)) && !Failed(encoder->SetSize(encoder, width, height)) &&
             !Failed(encoder->SetResolution(encoder, 96.0f, 96.0f)) &&
             !Failed(encoder->WritePixels(encoder, U32(height), pixels.data(), U32(stride)));
    }
    if (encoder)
        encoder->Release(&encoder); // also closes the stream
    if (factory)
        factory->Release(&factory);

    QByteArray bytes;
    // The file is read only after the encoder is released, because that also closes the stream. If
    // open fails, bytes stays empty. The file is unlinked whether or not encoding succeeded.
    if (ok) {
        const int in = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t n = 0;
        while (in >= 0 && (n = ::read(in, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, qsizetype(n));
        if (in >= 0)
            ::close(in);
    }
    ::unlink(path.constData());
    return bytes;
}

} // namespace fixtures
