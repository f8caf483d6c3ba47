// Decoding of one image file's first frame into a 32-bit image. Used by TBitmap::LoadFromFile.
#pragma once

#include <QImage>
#include <QString>

enum class TDecodeStatus {
    Ok,            // image holds the whole first frame
    CannotOpen,    // the file could not be opened or read (message says why)
    Unrecognised,  // no decoder recognises the content
    Damaged,       // truncated or corrupt: the frame could not be decoded completely
    TooLarge,      // the decode would hold more at its peak (the frame, the decoder's buffers and the
                   // file bytes it keeps) than the system still has (MemAvailable, the cgroup's
                   // limit) or than 4 GiB; found from the header, before the rest is read
};

struct TDecodeResult {
    TDecodeStatus status = TDecodeStatus::Unrecognised;
    QImage image;     // Format_RGB32 or Format_ARGB32_Premultiplied, only when status is Ok
    QString message;  // for CannotOpen: the system's reason
};

// Opens the file by its raw name, picks the decoder from the content's magic bytes (BMP, JPEG,
// PNG, GIF, TIFF, ICO, JPEG XR) and decodes the first frame at its own pixel size, pixels as
// stored (no orientation, no colour profile). A truncated or corrupt frame is Damaged, never a
// partly decoded image. JPEG XR runs in the helper program t590-jxrdecode beside the executable.
TDecodeResult DecodeImageFile(const QString& path);
