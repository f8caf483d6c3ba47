// GIF through giflib, reading the first image record only, streamed from the file: Qt's reader
// draws the frame onto the whole logical screen and fills a truncated frame with black rows
// without a word; giflib reports both truncation and corrupt LZW data.
#include "CodecCommon.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace codec {

namespace {

int readSource(GifFileType* gif, GifByteType* buffer, int length)
{
    if (length <= 0)
        return 0;
    return int(static_cast<TFileReader*>(gif->UserData)->Read(buffer, size_t(length)));
}

struct TGifFile {
    GifFileType* FGif = nullptr;
    ~TGifFile()
    {
        if (FGif) {
            int error = 0;
            DGifCloseFile(FGif, &error);
        }
    }
};

// Row order of an interlaced frame: every 8th row from 0, every 8th from 4, every 4th from 2,
// every 2nd from 1.
std::vector<int> rowOrder(int height, bool interlaced)
{
    std::vector<int> rows;
    rows.reserve(size_t(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y)
            rows.push_back(y);
        return rows;
    }
    static const int start[4] = {0, 4, 2, 1};
    static const int step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < height; y += step[pass])
            rows.push_back(y);
    return rows;
}

} // namespace

TDecodeResult DecodeGif(int fd, uint64_t, uint64_t budget)
{
    TFileReader source(fd);
    TGifFile file;
    int error = 0;
    file.FGif = DGifOpen(&source, readSource, &error);
    if (!file.FGif)
        return Damaged("GIF");
    GifFileType* gif = file.FGif;

    // The graphics control extension in front of the frame carries its transparent index.
    int transparent = -1;
    for (;;) {
        GifRecordType record = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &record) == GIF_ERROR)
            return Damaged("GIF");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
                return Damaged("GIF");
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                transparent = (block[1] & 1) ? block[4] : -1;
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                    return Damaged("GIF");
            }
            continue;
        }
        if (record == IMAGE_DESC_RECORD_TYPE)
            break;
        return Damaged("GIF"); // the trailer, or garbage, before any frame
    }

    if (DGifGetImageDesc(gif) == GIF_ERROR)
        return Damaged("GIF");
    const int width = gif->Image.Width;
    const int height = gif->Image.Height;
    if (width <= 0 || height <= 0)
        return Damaged("GIF");
    // The frame, one row of indices, the row order and giflib's state (LZW tables, a few KB).
    const uint64_t peak = AddBytes(FrameBytes(uint64_t(width), uint64_t(height)),
                                   AddBytes(uint64_t(width) + 64 * 1024, MulBytes(uint64_t(height), sizeof(int))));
    if (!FitsBudget(peak, budget))
        return TooLarge(uint64_t(width), uint64_t(height));
    const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!map || !map->Colors || map->ColorCount <= 0)
        return Damaged("GIF");

    // Indices beyond the colour table show black, as other decoders do.
    QRgb palette[256];
    std::fill(std::begin(palette), std::end(palette), qRgb(0, 0, 0));
    for (int i = 0; i < std::min(map->ColorCount, 256); ++i)
        palette[i] = qRgb(map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue);
    if (transparent >= 0)
        palette[transparent] = 0; // fully transparent, premultiplied

    QImage image(width, height, transparent >= 0 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (image.isNull())
        return TooLarge(uint64_t(width), uint64_t(height));
    std::vector<GifPixelType> line(static_cast<size_t>(width));
    for (const int y : rowOrder(height, gif->Image.Interlace)) {
        if (DGifGetLine(gif, line.data(), width) == GIF_ERROR)
            return Damaged("GIF");
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            out[x] = palette[line[size_t(x)]];
    }
    return Success(std::move(image));
}

} // namespace codec
