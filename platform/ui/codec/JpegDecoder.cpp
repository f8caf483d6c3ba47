// JPEG through libjpeg-turbo, streamed from the file: the compressed data passes through a small
// buffer, so a large photograph costs its bitmap and little more. Rows go straight into the
// QImage's own pixels. Unlike Qt's reader, every warning (truncation, corrupt data, a missing
// end marker) fails the decode rather than leaving grey rows.
#include "CodecCommon.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <unistd.h>

#include <jpeglib.h>

namespace codec {

namespace {

constexpr size_t kChunk = 256 * 1024;
// A progressive file with more scans than this is a denial of service, not a photograph.
constexpr int kMaxScans = 500;

struct TErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void failDecode(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<TErrorManager*>(cinfo->err)->jump, 1);
}

void onMessage(j_common_ptr cinfo, int level)
{
    if (level < 0) // a warning: the data is damaged
        failDecode(cinfo);
}

struct TFileSource {
    jpeg_source_mgr pub;
    int fd;
    off_t offset;
    JOCTET buffer[kChunk];
};

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo)
{
    auto* src = reinterpret_cast<TFileSource*>(cinfo->src);
    ssize_t n;
    do
        n = ::pread(src->fd, src->buffer, kChunk, src->offset);
    while (n < 0 && errno == EINTR);
    if (n <= 0) // the data ends before the image does
        failDecode(reinterpret_cast<j_common_ptr>(cinfo));
    src->offset += n;
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
    auto* src = reinterpret_cast<TFileSource*>(cinfo->src);
    while (count > 0) {
        if (size_t(count) <= src->pub.bytes_in_buffer) {
            src->pub.next_input_byte += count;
            src->pub.bytes_in_buffer -= size_t(count);
            return;
        }
        count -= long(src->pub.bytes_in_buffer);
        src->pub.bytes_in_buffer = 0;
        src->offset += count; // skip the rest without reading it
        count = 0;
        fillInput(cinfo);
    }
}

void termSource(j_decompress_ptr) {}

void onProgress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans)
        failDecode(cinfo);
}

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

struct TDecompress {
    jpeg_decompress_struct cinfo{};
    TErrorManager err{};
    jpeg_progress_mgr progress{};
    std::unique_ptr<TFileSource> source = std::make_unique<TFileSource>();
    QImage image;
    bool created = false;
    ~TDecompress()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

} // namespace

TDecodeResult DecodeJpeg(int fd, uint64_t budget)
{
    // The jump back lands here; everything it leaves behind lives in d, which cleans up itself.
    TDecompress d;
    if (setjmp(d.err.jump) != 0)
        return Damaged("JPEG");
    d.cinfo.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = failDecode;
    d.err.pub.emit_message = onMessage;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    d.progress.progress_monitor = onProgress;
    d.cinfo.progress = &d.progress;
    TFileSource* src = d.source.get();
    src->fd = fd;
    src->offset = 0;
    src->pub.init_source = initSource;
    src->pub.fill_input_buffer = fillInput;
    src->pub.skip_input_data = skipInput;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = termSource;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
    d.cinfo.src = &src->pub;

    jpeg_read_header(&d.cinfo, TRUE);
    const uint64_t width = d.cinfo.image_width, height = d.cinfo.image_height;
    if (width == 0 || height == 0)
        return Damaged("JPEG");
    if (!FitsBudget(width, height, budget))
        return TooLarge(width, height);
    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB);

    d.image = QImage(int(width), int(height), QImage::Format_RGB32);
    if (d.image.isNull())
        return TooLarge(width, height);
    jpeg_start_decompress(&d.cinfo);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = d.cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, d.cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = d.image.scanLine(int(first + i));
        jpeg_read_scanlines(&d.cinfo, rows, count);
    }
    jpeg_finish_decompress(&d.cinfo); // reads on to the end marker, which must be there
    if (cmyk)
        cmykToRgb32(d.image);
    return Success(std::move(d.image));
}

} // namespace codec
