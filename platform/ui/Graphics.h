// Bitmaps and the codec registry.
#pragma once

#include <QImage>
#include <QString>
#include <functional>
#include <vector>

class TBitmap {
public:
    int Width() const { return FImage.width(); }
    int Height() const { return FImage.height(); }
    bool IsEmpty() const { return FImage.width() == 0 || FImage.height() == 0; }
    const QImage& Image() const { return FImage; }

    // Loads the first frame of the file. The codec is chosen by the path's extension without
    // regard to case; the format is recognised from the content. Returns false and leaves the
    // bitmap exactly as it was when no codec takes the extension or the content cannot be
    // decoded completely; raises EFOpenError when the file cannot be opened. The size is set
    // first and then the pixels written, each reporting a change.
    bool LoadFromFile(const QString& fileName);

    // Replaces the image: a size change reports a change, then the pixel write reports one.
    void Assign(QImage image);

    // Reports a change of size (when the size differs) and the end of each pixel write.
    void SetOnChange(std::function<void()> f) { FOnChange = std::move(f); }

private:
    QImage FImage;
    std::function<void()> FOnChange;
};

struct TBitmapCodec {
    QString Extension;   // with its leading "."
    QString Description;
};

class TBitmapCodecManager {
public:
    // The registered codecs in registration order.
    static const std::vector<TBitmapCodec>& Codecs();
    // "*" and the extension of each codec, joined by ";".
    static QString GetFileTypes();
    // Label|pattern pairs joined by "|": all types first, then one pair per codec.
    static QString GetFilterString();
    // True when a codec's extension equals the path's extension part, without regard to case.
    static bool IsCodedExists(const QString& fileName);
    // The codec taking an extension (compared without regard to case), or nullptr.
    static const TBitmapCodec* CodecForExtension(const QString& ext);
};
