#pragma once
// Pictures a peer sends (cursor shapes, file-type icons) decoded with their
// size checked first. A few hundred bytes of PNG may declare a picture of
// gigabytes, so the header's width and height are read before anything is
// decoded, and the decode is refused beyond the caller's bound. The result
// is a QImage, safe on any thread; a QPixmap is made from it on the GUI
// thread only.
#include <QImage>
#include <cstddef>
#include <cstdint>

namespace peerimage {

enum class Outcome {
    kOk,
    kNoSize,    // no readable header: not a picture of the format
    kTooLarge,  // the declared size is beyond the bound
    kBroken,    // the header was fine, the picture data not
};

struct Decoded {
    Outcome outcome = Outcome::kNoSize;
    QSize declared;  // what the header said (invalid when unreadable)
    QImage image;    // null unless kOk
};

// Decodes `size` bytes of `format` ("PNG") when the picture declares at most
// maxSide pixels each way.
Decoded Decode(const uint8_t* data, size_t size, const char* format, int maxSide);
// The same check of the declared size alone, nothing decoded (kOk, kNoSize
// or kTooLarge; `declared` holds what the header said).
Outcome CheckSize(const uint8_t* data, size_t size, const char* format, int maxSide,
                  QSize* declared);

}  // namespace peerimage
