#include "common/PeerImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <limits>

namespace peerimage {

Decoded Decode(const uint8_t* data, size_t size, const char* format, int maxSide) {
    Decoded result;
    if (!data || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return result;
    QBuffer buffer;
    buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                           static_cast<int>(size)));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    result.declared = reader.size();
    if (!result.declared.isValid() || result.declared.isEmpty())
        return result;
    if (result.declared.width() > maxSide || result.declared.height() > maxSide) {
        result.outcome = Outcome::kTooLarge;
        return result;
    }
    QImage image;
    // The decoder's own size is what the header said; a picture that comes
    // out larger all the same is not kept.
    if (!reader.read(&image) || image.isNull() || image.width() > maxSide ||
        image.height() > maxSide) {
        result.outcome = Outcome::kBroken;
        return result;
    }
    result.image = std::move(image);
    result.outcome = Outcome::kOk;
    return result;
}

}  // namespace peerimage
