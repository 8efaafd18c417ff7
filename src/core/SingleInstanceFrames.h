#pragma once
// The frames of the local hand-over channel between a secondary start and
// the primary instance, without any socket.
//
// Every frame is an 8-byte big-endian length followed by that many bytes.
// A connection first sends one handshake frame, then any number of message
// frames. The primary acknowledges each header and each body with "\n".
//
// The handshake body: a 4-byte big-endian name length and the block name
// (0xffffffff stands for an empty name), the connection kind (1 byte), the
// sender's instance number (4 bytes, big-endian) and a CRC-16 (ISO 3309,
// big-endian) of all bytes before it.
#include <QByteArray>
#include <QtGlobal>

namespace single_instance {

enum ConnectionKind : quint8 {
    KindInvalid = 0,
    KindNewStart = 1,
    KindSecondary = 2,
    KindReconnect = 3,
};

// Largest bodies the primary accepts; a longer announced length closes the
// connection before anything is buffered for it.
constexpr qint64 kMaxHandshakeLength = 4096;
constexpr qint64 kMaxMessageLength = 16 * 1024 * 1024;
constexpr qint64 kHeaderSize = 8;

QByteArray EncodeHeader(qint64 length);
QByteArray EncodeHandshake(const QByteArray& blockName, quint8 kind, quint32 instanceId);

// The primary's side of one connection. The caller hands it exactly
// Needed() bytes at a time (the bytes of one header or one body) and acts on
// what it returns; bytes beyond Needed() stay with the caller until the
// reader asks for them, so a peer can never make the reader hold more than
// one accepted frame.
class FrameReader {
public:
    enum Stage : quint8 {
        HandshakeHeader = 0,
        HandshakeBody = 1,
        MessageHeader = 2,
        MessageBody = 3,
        Closed = 255,
    };

    struct Event {
        enum Type : quint8 {
            HeaderAccepted,     // acknowledge it
            HandshakeAccepted,  // acknowledge it; kind and instanceId are set
            Message,            // deliver message, then acknowledge it
            Rejected,           // close the connection; the reader stays Closed
        };
        Type type = Rejected;
        quint8 kind = KindInvalid;
        quint32 instanceId = 0;
        QByteArray message;
    };

    explicit FrameReader(QByteArray blockName);

    Stage stage() const { return stage_; }
    // The instance number the handshake named (0 before it).
    quint32 instanceId() const { return instanceId_; }
    // How many bytes the next Consume() takes; 0 once closed (and for an
    // empty body).
    qint64 Needed() const;
    bool IsClosed() const { return stage_ == Closed; }

    // Reads one header or body. Bytes of any other size than Needed(), or
    // given once closed, reject the connection.
    Event Consume(const char* data, qint64 size);
    Event Consume(const QByteArray& bytes) { return Consume(bytes.constData(), bytes.size()); }

private:
    Event ReadHeader(const char* data, Stage next, qint64 limit);
    Event ReadHandshake(const char* data, qint64 size);
    Event Reject();

    QByteArray blockName_;
    Stage stage_ = HandshakeHeader;
    qint64 length_ = 0;
    quint32 instanceId_ = 0;
};

}  // namespace single_instance
