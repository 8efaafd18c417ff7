/*
 * Encodes length headers and the handshake body, and checks the same layout again on the receiving
 * side. The reader is a state machine: an accepted header sets length_ and moves to its body
 * stage, and an accepted body clears length_ and waits for a message header, so one handshake is
 * followed by a loop of messages. A failed check goes through Reject(), after which the reader
 * takes nothing more. Encoder and decoder agree on field order and widths only by hand, so they
 * must change together.
 */
#include "core/SingleInstanceFrames.h"

#include <QtEndian>
#include <utility>

namespace single_instance {

namespace {

constexpr quint32 kEmptyName = 0xffffffffu;
// Kind, instance number and checksum after the name.
constexpr qint64 kHandshakeTail = 1 + 4 + 2;

const uchar* Bytes(const char* data) {
    return reinterpret_cast<const uchar*>(data);
}

}  // namespace

QByteArray EncodeHeader(qint64 length) {
    QByteArray header(kHeaderSize, '\0');
    qToBigEndian<qint64>(length, reinterpret_cast<uchar*>(header.data()));
    return header;
}

// A 3-byte name gives 4 + 3 + 1 + 4 + 2 = 14 bytes. The frame's length header is not part of the
// result and has to announce those 14.
QByteArray EncodeHandshake(const QByteArray& blockName, quint8 kind, quint32 instanceId) {
    QByteArray body(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(blockName.size()),
                          reinterpret_cast<uchar*>(body.data()));
    body += blockName;
    body += static_cast<char>(kind);
    QByteArray id(4, '\0');
    qToBigEndian<quint32>(instanceId, reinterpret_cast<uchar*>(id.data()));
    body += id;
    const quint16 crc = qChecksum(body.constData(), static_cast<uint>(body.size()));
    // High byte first, because ReadHandshake reads the checksum as a big-endian number.
    body += static_cast<char>(crc >> 8);
    body += static_cast<char>(crc & 0xff);
    return body;
}

FrameReader::FrameReader(QByteArray blockName) : blockName_(std::move(blockName)) {}

// In a body stage 0 is a real answer: an announced empty message still takes one Consume() of 0
// bytes to yield its event and return to the header stage.
qint64 FrameReader::Needed() const {
    switch (stage_) {
        case HandshakeHeader:
        case MessageHeader:
            return kHeaderSize;
        case HandshakeBody:
        case MessageBody:
            return length_;
        default:
            return 0;
    }
}

FrameReader::Event FrameReader::Consume(const char* data, qint64 size) {
    // Every read below relies on this: exactly the bytes of the current stage.
    if (stage_ == Closed || size != Needed() || (size > 0 && !data))
        return Reject();
    switch (stage_) {
        case HandshakeHeader:
            return ReadHeader(data, HandshakeBody, kMaxHandshakeLength);
        case HandshakeBody:
            return ReadHandshake(data, size);
        case MessageHeader:
            return ReadHeader(data, MessageBody, kMaxMessageLength);
        case MessageBody: {
            Event event;
            event.type = Event::Message;
            event.instanceId = instanceId_;
            event.message = QByteArray(data, static_cast<int>(size));
            stage_ = MessageHeader;
            length_ = 0;
            return event;
        }
        default:
            return Reject();
    }
}

// data holds kHeaderSize bytes: Consume checked the size against Needed().
FrameReader::Event FrameReader::ReadHeader(const char* data, Stage next, qint64 limit) {
    const qint64 length = qFromBigEndian<qint64>(Bytes(data));
    // The peer's length is checked before it decides how much is buffered.
    if (length < 0 || length > limit)
        return Reject();
    length_ = length;
    stage_ = next;
    Event event;
    event.type = Event::HeaderAccepted;
    return event;
}

FrameReader::Event FrameReader::ReadHandshake(const char* data, qint64 size) {
    if (size < 4 + kHandshakeTail)
        return Reject();
    const quint32 nameLength = qFromBigEndian<quint32>(Bytes(data));
    // Widened to 64 bits so that a huge announced length stays positive and fails the comparison
    // below. For a body of 14 bytes the name must be 14 - 4 - 7 = 3 bytes long.
    const qint64 nameSize = nameLength == kEmptyName ? 0 : static_cast<qint64>(nameLength);
    // Name, kind, instance number and checksum fill the body exactly.
    if (nameSize != size - 4 - kHandshakeTail)
        return Reject();
    // A view into data without a copy: it serves the comparison below and must not outlive this
    // call.
    const QByteArray name = QByteArray::fromRawData(data + 4, static_cast<int>(nameSize));
    const char* tail = data + 4 + nameSize;
    const quint8 kind = static_cast<quint8>(tail[0]);
    const quint32 instanceId = qFromBigEndian<quint32>(Bytes(tail + 1));
    const quint16 checksum = qFromBigEndian<quint16>(Bytes(tail + 5));
    if (name != blockName_ || checksum != qChecksum(data, static_cast<uint>(size - 2)))
        return Reject();
    // Members change only after every check has passed, so a rejected handshake leaves instanceId_
    // at 0.
    instanceId_ = instanceId;
    stage_ = MessageHeader;
    length_ = 0;
    Event event;
    event.type = Event::HandshakeAccepted;
    event.kind = kind;
    event.instanceId = instanceId;
    return event;
}

FrameReader::Event FrameReader::Reject() {
    stage_ = Closed;
    length_ = 0;
    return Event();
}

}  // namespace single_instance
