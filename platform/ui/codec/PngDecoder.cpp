// PNG through libpng, streamed from the file: libpng's transforms turn every colour type and depth
// into 8-bit BGRA rows written straight into the QImage, so a 16-bit image costs its 32-bit
// bitmap and a few rows. libpng's errors fail the decode with their text; its warnings (about
// ancillary chunks, never about pixels) are kept for the failure text and never printed.
#include "CodecCommon.h"

#include "FileIO.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace codec {

namespace {

struct TPngState {
    TFileReader* file = nullptr;
    QString message;
    uint64_t budget = 0;
    bool tooLarge = false;
    uint64_t width = 0, height = 0;
    QImage image;
    std::vector<png_bytep> rows;
};

TPngState* stateOf(png_structp png) { return static_cast<TPngState*>(png_get_error_ptr(png)); }

[[noreturn]] void onError(png_structp png, png_const_charp text)
{
    TPngState* s = stateOf(png);
    s->message = QString::fromLatin1(text);
    png_longjmp(png, 1);
}

void onWarning(png_structp png, png_const_charp text)
{
    TPngState* s = stateOf(png);
    if (s->message.isEmpty())
        s->message = QString::fromLatin1(text);
}

void onRead(png_structp png, png_bytep out, size_t length)
{
    auto* s = static_cast<TPngState*>(png_get_io_ptr(png));
    if (s->file->Read(out, length) < length)
        png_error(png, "the file ends before the image does");
}

// What a decode of a width x height PNG holds at its peak: the frame, two rows at the file's own
// depth (up to 8 bytes a pixel) that libpng keeps, the row pointers and its inflate window; rows
// come out straight into the frame.
uint64_t peakOf(uint64_t width, uint64_t height)
{
    return AddBytes(AddBytes(FrameBytes(width, height), MulBytes(width + 1, 16)),
                    AddBytes(MulBytes(height, sizeof(png_bytep)), 256 * 1024));
}

// Everything that libpng may leave by longjmp; s holds all state that outlives it.
bool readPng(png_structp png, png_infop info, TPngState* s)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX); // the budget decides instead
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colourType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colourType, &interlace, nullptr, nullptr);
    s->width = width;
    s->height = height;
    if (!FitsBudget(peakOf(width, height), s->budget)) {
        s->tooLarge = true;
        return false;
    }

    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    png_set_expand(png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png); // QImage's 32-bit pixels are B, G, R, A in memory on little-endian
    if (!alpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4)
        png_error(png, "unexpected row layout");

    s->image = QImage(int(width), int(height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (s->image.isNull()) {
        s->tooLarge = true;
        return false;
    }
    s->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        s->rows[y] = s->image.scanLine(int(y));
    png_read_image(png, s->rows.data());
    png_read_end(png, nullptr); // the rest of the image data and its checksums, up to the end chunk
    return true;
}

TDecodeResult decode(TPngState& s)
{
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "rows are written as B, G, R, A bytes");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, onError, onWarning);
    if (!png)
        return Damaged("PNG");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return Damaged("PNG");
    }
    png_set_read_fn(png, &s, onRead);
    const bool ok = readPng(png, info, &s);
    png_destroy_read_struct(&png, &info, nullptr);
    s.rows = {};
    if (s.tooLarge)
        return TooLarge(s.width, s.height);
    if (!ok) {
        s.image = QImage();
        return Failure(TDecodeStatus::Damaged, QStringLiteral("The PNG data is truncated or corrupt: %1.").arg(s.message));
    }
    if (s.image.format() == QImage::Format_ARGB32)
        s.image.convertTo(QImage::Format_ARGB32_Premultiplied); // in place: same depth
    return Success(std::move(s.image));
}

} // namespace

TDecodeResult DecodePngAt(int fd, uint64_t offset, uint64_t budget)
{
    // The header chunk comes first: its size decides before libpng reads the chunks that follow
    // it, whatever their length.
    uint8_t head[24];
    if (fileio::PreadFully(fd, head, sizeof head, offset) == ssize_t(sizeof head) &&
        std::memcmp(head + 12, "IHDR", 4) == 0 && !FitsBudget(peakOf(ReadBE32(head + 16), ReadBE32(head + 20)), budget))
        return TooLarge(ReadBE32(head + 16), ReadBE32(head + 20));
    TFileReader file(fd, offset);
    TPngState s;
    s.file = &file;
    s.budget = budget;
    return decode(s);
}

TDecodeResult DecodePng(int fd, uint64_t, uint64_t budget) { return DecodePngAt(fd, 0, budget); }

} // namespace codec
