/*
 * Turns picture bytes from a peer into a QImage, or reports the outcome that stopped it. Both
 * entry points refuse unusable input first, then wrap the caller's bytes in a QBuffer and let
 * Check hold the header's size against maxSide. CheckSize ends there, while Decode goes on to read
 * pixels, only after kOk.
 */
#include "common/PeerImage.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <limits>

namespace peerimage {

namespace {

// The reader's declared size against the bound.
Outcome Check(QImageReader& reader, int maxSide, QSize& declared) {
    declared = reader.size();
    if (!declared.isValid() || declared.isEmpty())
        return Outcome::kNoSize;
    // The bound is inclusive: with maxSide 256, 256 by 256 passes and 257 by 1 is too large.
    if (declared.width() > maxSide || declared.height() > maxSide)
        return Outcome::kTooLarge;
    return Outcome::kOk;
}

bool Readable(const uint8_t* data, size_t size) {
    // The callers cast the size to int, which a larger value would not survive.
    return data && size > 0 && size <= static_cast<size_t>(std::numeric_limits<int>::max());
}

}  // namespace

Outcome CheckSize(const uint8_t* data, size_t size, const char* format, int maxSide,
                  QSize* declared) {
    QSize seen;
    Outcome outcome = Outcome::kNoSize;
    if (Readable(data, size)) {
        QBuffer buffer;
        // fromRawData copies nothing, so the caller's bytes must stay unchanged until this
        // returns.
        buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                               static_cast<int>(size)));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, format);
        outcome = Check(reader, maxSide, seen);
    }
    if (declared)
        *declared = seen;
    return outcome;
}

Decoded Decode(const uint8_t* data, size_t size, const char* format, int maxSide) {
    Decoded result;
    if (!Readable(data, size))
        return result;
    QBuffer buffer;
    buffer.setData(QByteArray::fromRawData(reinterpret_cast<const char*>(data),
                                           static_cast<int>(size)));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // The declared size stays in the result even on refusal.
    result.outcome = Check(reader, maxSide, result.declared);
    if (result.outcome != Outcome::kOk)
        return result;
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
