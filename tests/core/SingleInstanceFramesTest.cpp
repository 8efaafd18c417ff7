// The hand-over channel's frame reader on its own: a whole session, the
// limits on announced lengths, and handshakes that must be refused.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtEndian>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/SingleInstanceFrames.h"
#include "StartupTestSupport.h"

using single_instance::FrameReader;
using startuptest::Frame;
using startuptest::HandshakeBody;
using Event = FrameReader::Event;

namespace {

const QByteArray kName("qx0d2T+abc_block=");

// A reader that has accepted a handshake of `instance`.
FrameReader AfterHandshake(quint32 instance = 9) {
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a reader.
    FrameReader reader(kName);
    const QByteArray body = HandshakeBody(QString::fromLatin1(kName), 3, instance);
    EXPECT_EQ(reader.Consume(Frame(body.size())).type, Event::HeaderAccepted);
    EXPECT_EQ(reader.Consume(body).type, Event::HandshakeAccepted);
    return reader;
}

}  // namespace

TEST(SingleInstanceFrames, SessionAsksForEachFrameAndDeliversMessagesWhole) {
    FrameReader reader(kName);
    // A frame starts with an 8-byte length, and Needed() tells the caller how many bytes the next
    // Consume call must bring.
    EXPECT_EQ(reader.Needed(), 8);
    const QByteArray body = HandshakeBody(QString::fromLatin1(kName), 1, 42);
    EXPECT_EQ(reader.Consume(Frame(body.size())).type, Event::HeaderAccepted);
    EXPECT_EQ(reader.Needed(), body.size());

    const Event hello = reader.Consume(body);
    EXPECT_EQ(hello.type, Event::HandshakeAccepted);
    EXPECT_EQ(hello.kind, single_instance::KindNewStart);
    EXPECT_EQ(hello.instanceId, 42u);
    EXPECT_EQ(reader.stage(), FrameReader::MessageHeader);

    // A NUL inside, an empty message, then another: each arrives unchanged.
    for (const QByteArray& message :
         {QByteArray("config -tls13 1\0tail", 20), QByteArray(), QByteArray("abc")}) {
        // Shown as hex because one of the messages contains a NUL byte.
        SCOPED_TRACE(message.toHex().toStdString());
        EXPECT_EQ(reader.Consume(Frame(message.size())).type, Event::HeaderAccepted);
        // For the empty message this is 0, yet Consume must still be called with an empty piece
        // before the message is delivered.
        EXPECT_EQ(reader.Needed(), message.size());
        const Event got = reader.Consume(message);
        EXPECT_EQ(got.type, Event::Message);
        EXPECT_EQ(got.instanceId, 42u);
        EXPECT_EQ(got.message, message);
        EXPECT_EQ(reader.Needed(), 8);
    }
}

// A handshake may announce up to 4096 bytes and a message up to 16 MiB, with 0 allowed for a
// message. The value 1LL << 40 has 32 zero low bits, so a length cut to 32 bits would look like 0
// and slip through.
TEST(SingleInstanceFrames, AnnouncedLengthsOutsideTheLimitsCloseTheConnection) {
    const qint64 kMin = std::numeric_limits<qint64>::min();
    struct Case {
        bool handshake;
        qint64 length;
        bool accepted;
    } cases[] = {
        {true, -1, false},
        {true, kMin, false},
        {true, 4096, true},
        {true, 4097, false},
        {true, 1LL << 40, false},
        {false, -1, false},
        {false, 0, true},
        {false, 16 * 1024 * 1024, true},
        {false, 16 * 1024 * 1024 + 1, false},
        {false, std::numeric_limits<qint64>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.handshake ? " handshake" : " message"));
        // The limit depends on the stage, so message cases start from a reader that has already
        // accepted a handshake.
        FrameReader reader = c.handshake ? FrameReader(kName) : AfterHandshake();
        const Event event = reader.Consume(Frame(c.length));
        EXPECT_EQ(event.type, c.accepted ? Event::HeaderAccepted : Event::Rejected);
        EXPECT_EQ(reader.IsClosed(), !c.accepted);
        // Needed() is 0 after a refusal but also after an accepted empty message, so only
        // IsClosed() tells the two apart.
        EXPECT_EQ(reader.Needed(), c.accepted ? c.length : 0);
    }
}

TEST(SingleInstanceFrames, WrongSizedPiecesAndAnythingAfterACloseAreRefused) {
    FrameReader reader = AfterHandshake();
    // Seven of the eight header bytes: a short piece is refused outright, not kept until the rest
    // arrives. The caller must therefore collect the exact number first.
    EXPECT_EQ(reader.Consume(Frame(5).left(7)).type, Event::Rejected);
    EXPECT_TRUE(reader.IsClosed());
    EXPECT_EQ(reader.Needed(), 0);
    // Once closed, even bytes that would have fit earlier are refused.
    EXPECT_EQ(reader.Consume(QByteArray()).type, Event::Rejected);
    EXPECT_EQ(reader.Consume(Frame(5)).type, Event::Rejected);

    FrameReader body = AfterHandshake();
    ASSERT_EQ(body.Consume(Frame(4)).type, Event::HeaderAccepted);
    // One byte more than the announced 4 is refused as well; the surplus is not carried over to
    // the next frame.
    EXPECT_EQ(body.Consume(QByteArray("abcde")).type, Event::Rejected);
}

TEST(SingleInstanceFrames, TamperedHandshakesAreRefused) {
    const QByteArray good = HandshakeBody(QString::fromLatin1(kName), 2, 5);
    // Overwrites the big-endian name length in the first four bytes and leaves the rest, checksum
    // included, as it was.
    auto withNameLength = [&](quint32 length) {
        QByteArray b = good;
        qToBigEndian<quint32>(length, reinterpret_cast<uchar*>(b.data()));
        return b;
    };
    struct Case {
        const char* name;
        QByteArray body;
    } cases[] = {
        {"checksum changed", good.left(good.size() - 1) + char(~good[good.size() - 1])},
        {"other name", HandshakeBody(QStringLiteral("qx0d2T+abc_block!"), 2, 5)},
        {"empty name", HandshakeBody(QString(), 2, 5)},
        {"one byte more", good + 'x'},
        {"one byte less", good.left(good.size() - 1)},
        {"shorter than its fixed part", good.left(10)},
        {"name longer than the body", withNameLength(0x7fffffffu)},
        {"name length one past", withNameLength(static_cast<quint32>(kName.size() + 1))},
        {"empty-name marker with a name after it", withNameLength(0xffffffffu)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader(kName);
        // The header announces the true size of each altered body, so the refusal comes from the
        // body's content and not from its length.
        ASSERT_EQ(reader.Consume(Frame(c.body.size())).type, Event::HeaderAccepted);
        EXPECT_EQ(reader.Consume(c.body).type, Event::Rejected);
        EXPECT_TRUE(reader.IsClosed());
    }
}

TEST(SingleInstanceFrames, EmptyNameMarkerMatchesOnlyAnEmptyBlockName) {
    // 0xffffffff stands for an empty name, so an eleven-byte body carries it.
    QByteArray body("\xff\xff\xff\xff\x03\x00\x00\x00\x07", 9);
    const quint16 crc = qChecksum(body.constData(), static_cast<uint>(body.size()));
    // The 16-bit checksum covers those 9 bytes and follows them high byte first.
    body += char(crc >> 8);
    body += char(crc & 0xff);

    // The braces are needed: with round brackets this line would declare a function instead of a
    // reader.
    FrameReader unnamed{QByteArray()};
    ASSERT_EQ(unnamed.Consume(Frame(body.size())).type, Event::HeaderAccepted);
    const Event hello = unnamed.Consume(body);
    EXPECT_EQ(hello.type, Event::HandshakeAccepted);
    EXPECT_EQ(hello.instanceId, 7u);

    FrameReader named(kName);
    ASSERT_EQ(named.Consume(Frame(body.size())).type, Event::HeaderAccepted);
    // The body that the unnamed reader accepted is refused here, so the marker cannot stand in for
    // a real block name.
    EXPECT_EQ(named.Consume(body).type, Event::Rejected);
}

TEST(SingleInstanceFrames, EncodersWriteTheWireForm) {
    // The length goes out most significant byte first, whatever the byte order of the machine.
    // Each byte of the sample differs, so any swap would show.
    EXPECT_EQ(single_instance::EncodeHeader(0x0102030405060708LL),
              QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(single_instance::EncodeHandshake(kName, 3, 0xa1b2c3d4u),
              HandshakeBody(QString::fromLatin1(kName), 3, 0xa1b2c3d4u));
}
