/*
 * Decides by extension which image files a bitmap takes, loads them through the image decoder, and
 * builds the open-dialog filter from one fixed codec list. LoadFromFile asks CodecForExtension
 * before decoding, so a file with an unlisted extension is refused without being opened.
 * GetFilterString builds on GetFileTypes, and both walk Codecs in its order.
 */
#include "Graphics.h"

#include "ImageDecoder.h"
#include "Paths.h"
#include "SysUtils.h"

bool TBitmap::LoadFromFile(const QString& fileName)
{
    // A path with no extension, or with one no codec takes, returns false before the file is
    // touched.
    if (!TBitmapCodecManager::CodecForExtension(ExtractFileExt(fileName)))
        return false;
    TDecodeResult r = DecodeImageFile(fileName);
    // Only a failure to open raises; any other decode failure, or an empty image, returns false
    // with the bitmap unchanged.
    if (r.status == TDecodeStatus::CannotOpen)
        throw EFOpenError(r.message);
    if (r.status != TDecodeStatus::Ok || r.image.isNull())
        return false;
    Assign(std::move(r.image));
    return true;
}

void TBitmap::Assign(QImage image)
{
    // Compared before the move, since afterwards FImage already holds the new size; a resize thus
    // fires OnChange twice, a same-size replace once.
    const bool resized = image.size() != FImage.size();
    FImage = std::move(image); // the old pixels go now, so two full images never linger
    if (resized && FOnChange)
        FOnChange();
    if (FOnChange)
        FOnChange();
}

const std::vector<TBitmapCodec>& TBitmapCodecManager::Codecs()
{
    // Built once, on the first call; its order sets the order of the file types and filter pairs.
    // .jpg and .jpeg are separate entries sharing one description.
    static const std::vector<TBitmapCodec> codecs = {
        {QStringLiteral(".bmp"), QStringLiteral("Bitmap image")},
        {QStringLiteral(".jpg"), QStringLiteral("JPEG image")},
        {QStringLiteral(".jpeg"), QStringLiteral("JPEG image")},
        {QStringLiteral(".png"), QStringLiteral("PNG image")},
        {QStringLiteral(".gif"), QStringLiteral("GIF image")},
        {QStringLiteral(".tif"), QStringLiteral("TIFF image")},
        {QStringLiteral(".ico"), QStringLiteral("Icon")},
        {QStringLiteral(".wmp"), QStringLiteral("JPEG XR image")},
    };
    return codecs;
}

QString TBitmapCodecManager::GetFileTypes()
{
    QStringList parts;
    for (const TBitmapCodec& c : Codecs())
        parts.append(QLatin1Char('*') + c.Extension);
    // For example "*.bmp;*.jpg;*.jpeg;...;*.wmp".
    return parts.join(QLatin1Char(';'));
}

QString TBitmapCodecManager::GetFilterString()
{
    const QString types = GetFileTypes();
    // The first pair is "All image files (*.bmp;...)" with the joined patterns; each codec then
    // adds a pair such as "PNG image (*.png)|*.png".
    QStringList parts{QStringLiteral("All image files (") + types + QLatin1Char(')'), types};
    for (const TBitmapCodec& c : Codecs()) {
        parts.append(c.Description + QStringLiteral(" (*") + c.Extension + QLatin1Char(')'));
        parts.append(QLatin1Char('*') + c.Extension);
    }
    return parts.join(QLatin1Char('|'));
}

const TBitmapCodec* TBitmapCodecManager::CodecForExtension(const QString& ext)
{
    if (ext.isEmpty())
        return nullptr;
    // The pointer returned points into the static list, so it stays valid for the program's life.
    for (const TBitmapCodec& c : Codecs())
        if (ext.compare(c.Extension, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

bool TBitmapCodecManager::IsCodedExists(const QString& fileName)
{
    return CodecForExtension(ExtractFileExt(fileName)) != nullptr;
}
