// JPEG through libjpeg-turbo, streamed from the file: the compressed data passes through a small
// buffer, so a large photograph costs its bitmap and little more. Rows go straight into the
// QImage's own pixels.
//
// libjpeg reports damage as warnings and goes on with grey rows. Each warning is sorted: one that
// means lost or corrupt pixel data fails the decode; one about a header, or about what follows
// the last scanline, does not. A file that ends without its end-of-image marker loads only when
// what it holds is provably the whole image.
#include "CodecCommon.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>

namespace codec {

namespace {

constexpr size_t kChunk = 256 * 1024;

// What a file's scans may cost. Every scan passes over each block of the components it codes,
// however few bytes it carries, so hundreds of near-empty scans turn a small file into minutes
// of work. Allowed: kPassesPerBlock passes over every block (a progressive encoder makes about
// six per component), plus kBlocksPerByte block visits for each byte of the file, so that small
// images with many scans pass too.
constexpr uint64_t kPassesPerBlock = 16;
constexpr uint64_t kBlocksPerByte = 16;
// What starting a scan costs (table set-up), counted in block visits.
constexpr uint64_t kScanOverhead = 64;

enum class TPhase {
    Header,  // before the first scan: a warning here is about markers, never pixels
    Pixels,  // scans are read and rows produced
    Trailer, // every scanline is out: what follows cannot change the image
};

struct TErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    TPhase phase = TPhase::Header;
};

[[noreturn]] void failDecode(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<TErrorManager*>(cinfo->err)->jump, 1);
}

// True when a warning means the image is not whole.
bool damagesPixels(int code, TPhase phase)
{
    switch (code) {
    case JWRN_JFIF_MAJOR:       // a JFIF version this library does not know (2.01)
    case JWRN_ADOBE_XFORM:      // an unknown Adobe transform code: the colour space is guessed as usual
    case JWRN_BOGUS_ICC:        // a broken ICC profile, which is never applied
        return false;
    case JWRN_EXTRANEOUS_DATA:  // stray bytes before a marker: harmless between header segments or
                                // after the image, but between scans they are the tail of a
                                // scan that decoded shorter than it was written
        return phase == TPhase::Pixels;
    default:                    // corrupt entropy data, a premature end, a restart marker lost,
                                // an inconsistent progression, and anything not known here
        return true;
    }
}

void onMessage(j_common_ptr cinfo, int level)
{
    // Warnings only; trace messages (level > 0) are dropped, and nothing is ever printed.
    if (level < 0 && damagesPixels(cinfo->err->msg_code, reinterpret_cast<TErrorManager*>(cinfo->err)->phase))
        failDecode(cinfo);
}

struct TFileSource {
    jpeg_source_mgr pub;
    int fd;
    off_t offset;
    bool ended; // the file ended before its end-of-image marker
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
    if (n < 0)
        failDecode(reinterpret_cast<j_common_ptr>(cinfo));
    if (n == 0) {
        // As libjpeg's own sources do: an end-of-image marker in place of the missing bytes. A
        // scan cut short then reports a premature end; the caller decides whether what was
        // read is the whole image.
        src->ended = true;
        src->buffer[0] = 0xFF;
        src->buffer[1] = JPEG_EOI;
        n = 2;
    } else {
        src->offset += n;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = size_t(n);
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count)
{
    auto* src = reinterpret_cast<TFileSource*>(cinfo->src);
    if (count <= 0)
        return;
    if (size_t(count) <= src->pub.bytes_in_buffer) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
        return;
    }
    count -= long(src->pub.bytes_in_buffer);
    src->pub.bytes_in_buffer = 0;
    if (!src->ended)
        src->offset += count; // skip the rest without reading it
    // The next read refills (or reports the end).
}

void termSource(j_decompress_ptr) {}

struct TScanWatch {
    jpeg_progress_mgr pub;
    int lastScan = 0;
    uint64_t work = 0;       // block visits of the scans started so far
    uint64_t allowance = 0;
    bool exceeded = false;
    unsigned scannedComponents = 0; // bit i: component i appeared in a scan
};

// Called often during input; each scan is seen here before its data is read.
void onProgress(j_common_ptr cinfo)
{
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    auto* watch = reinterpret_cast<TScanWatch*>(d->progress);
    if (d->input_scan_number == watch->lastScan)
        return;
    watch->lastScan = d->input_scan_number;
    uint64_t blocks = kScanOverhead;
    for (int i = 0; i < d->comps_in_scan; ++i) {
        const jpeg_component_info* c = d->cur_comp_info[i];
        blocks = AddBytes(blocks, MulBytes(c->width_in_blocks, c->height_in_blocks));
        if (c->component_index >= 0 && c->component_index < 32)
            watch->scannedComponents |= 1u << c->component_index;
    }
    watch->work = AddBytes(watch->work, blocks);
    if (watch->work > watch->allowance) {
        watch->exceeded = true;
        failDecode(cinfo);
    }
}

// Blocks of every component, padded to whole MCUs as libjpeg stores them.
uint64_t paddedBlocks(const jpeg_decompress_struct& c, int i)
{
    const jpeg_component_info& comp = c.comp_info[i];
    const uint64_t h = std::max(1, comp.h_samp_factor), v = std::max(1, comp.v_samp_factor);
    const uint64_t across = (uint64_t(comp.width_in_blocks) + h - 1) / h * h;
    const uint64_t down = (uint64_t(comp.height_in_blocks) + v - 1) / v * v;
    return MulBytes(across, down);
}

// What libjpeg holds besides the output rows, from the header: a file with several scans keeps
// every component's coefficients for the whole image (64 of 2 bytes per block) until the last
// scan is in; a single scan needs a few rows of samples per component. Both are counted at the
// sizes libjpeg allocates, with the row buffers' context rows and the colour converter's rows.
uint64_t libraryBytes(const jpeg_decompress_struct& c)
{
    uint64_t bytes = 0;
    const uint64_t rowsPerMcu = uint64_t(std::max(1, c.max_v_samp_factor)) * DCTSIZE;
    for (int i = 0; i < c.num_components; ++i) {
        if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&c)))
            bytes = AddBytes(bytes, MulBytes(paddedBlocks(c, i), DCTSIZE2 * sizeof(JCOEF)));
        // Sample rows: the main buffer with its context (up to 3 MCU rows) and the upsampler's.
        const uint64_t width = uint64_t(c.comp_info[i].width_in_blocks + 2) * DCTSIZE;
        bytes = AddBytes(bytes, MulBytes(width, rowsPerMcu * 4));
    }
    // The upsampled, colour-converted rows of one MCU row, and the file buffer.
    bytes = AddBytes(bytes, MulBytes(uint64_t(c.image_width) * 4 + 64, rowsPerMcu * 2));
    return AddBytes(bytes, kChunk);
}

// True when a progressive file's scans coded every coefficient of every component down to its
// last bit: then nothing is missing, whatever follows.
bool everyCoefficientComplete(const jpeg_decompress_struct& c)
{
    if (!c.coef_bits)
        return false;
    for (int i = 0; i < c.num_components; ++i)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (c.coef_bits[i][k] != 0)
                return false;
    return true;
}

// True when a progressive file's scans started every component (its DC coefficient).
bool everyComponentStarted(const jpeg_decompress_struct& c)
{
    if (!c.coef_bits)
        return false;
    for (int i = 0; i < c.num_components; ++i)
        if (c.coef_bits[i][0] < 0)
            return false;
    return true;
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
    TScanWatch watch{};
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
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return Damaged("JPEG");
    const uint64_t fileSize = st.st_size > 0 ? uint64_t(st.st_size) : 0;

    // The jump back lands here; everything it leaves behind lives in d, which cleans up itself.
    TDecompress d;
    if (setjmp(d.err.jump) != 0)
        return d.watch.exceeded ? Failure(TDecodeStatus::Damaged,
                                          QStringLiteral("The JPEG's scans cost more work than its size accounts for."))
                                : Damaged("JPEG");
    d.cinfo.err = jpeg_std_error(&d.err.pub);
    d.err.pub.error_exit = failDecode;
    d.err.pub.emit_message = onMessage;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    TFileSource* src = d.source.get();
    src->fd = fd;
    src->offset = 0;
    src->ended = false;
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
    const uint64_t frame = FrameBytes(width, height);
    if (!FitsBudget(AddBytes(frame, libraryBytes(d.cinfo)), budget))
        return TooLarge(width, height);
    // libjpeg's own limit as a second fence: past it, it asks for a backing store it does not
    // have and fails, instead of allocating.
    d.cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(budget - frame, LONG_MAX));

    uint64_t totalBlocks = 0;
    for (int i = 0; i < d.cinfo.num_components; ++i)
        totalBlocks = AddBytes(totalBlocks, paddedBlocks(d.cinfo, i));
    d.watch.allowance = AddBytes(MulBytes(totalBlocks, kPassesPerBlock), MulBytes(fileSize, kBlocksPerByte));
    d.watch.pub.progress_monitor = onProgress;
    d.cinfo.progress = &d.watch.pub;

    const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
    d.cinfo.out_color_space = cmyk ? JCS_CMYK : (Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? JCS_EXT_BGRX : JCS_EXT_XRGB);

    d.image = QImage(int(width), int(height), QImage::Format_RGB32);
    if (d.image.isNull())
        return TooLarge(width, height);
    d.err.phase = TPhase::Pixels;
    jpeg_start_decompress(&d.cinfo);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = d.cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, d.cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = d.image.scanLine(int(first + i));
        jpeg_read_scanlines(&d.cinfo, rows, count);
    }
    d.err.phase = TPhase::Trailer;
    // Before the finish, which frees the progression status with the image.
    const bool progressive = d.cinfo.progressive_mode;
    const bool coefficientsComplete = progressive && everyCoefficientComplete(d.cinfo);
    const bool everyComponentCoded = progressive ? everyComponentStarted(d.cinfo)
                                                 : d.cinfo.num_components <= 32 &&
                                                       d.watch.scannedComponents == (d.cinfo.num_components == 32
                                                                                         ? ~0u
                                                                                         : (1u << d.cinfo.num_components) - 1);
    jpeg_finish_decompress(&d.cinfo);

    // A component that no scan coded comes out as whatever its buffer held: the file is cut or
    // broken, end marker or not.
    if (!everyComponentCoded)
        return Damaged("JPEG");
    // No end-of-image marker: whole only when every scan the image needs was read in full (a scan
    // cut short has already failed above). A progressive file must have refined every
    // coefficient to its last bit. An arithmetic-coded scan stuffs zeros past the end without a
    // word, so a cut cannot be told from a whole one.
    if (src->ended && (progressive ? !coefficientsComplete : bool(d.cinfo.arith_code)))
        return Damaged("JPEG");
    if (cmyk)
        cmykToRgb32(d.image);
    return Success(std::move(d.image));
}

} // namespace codec
