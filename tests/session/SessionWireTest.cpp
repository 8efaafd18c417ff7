// The session's framing: the pure encoders and frame reader, then every
// sender and the frame reader of Session against a capture transport.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "SessionTestSupport.h"
#include "cloud/KibanaSession.h"
#include "session/SessionWire.h"

using namespace sessiontest;
using namespace sessionwire;

namespace {

// A header is the frame's first four bytes, low byte first, with the type in the low 16 bits and
// the payload length in the high 16. The frame must hold at least those four bytes, since nothing
// here checks its size.
uint32_t HeaderOf(const std::string& frame) {
    return GetU32(reinterpret_cast<const uint8_t*>(frame.data()));
}
std::string PayloadOf(const std::string& frame) { return frame.substr(4); }
// The result of DecodeCommand is dropped on purpose of brevity only where a refusal still shows: a
// short payload leaves the message zeroed, so a check for a non-zero type fails.
CommandMsg CommandOf(const std::string& frame) {
    CommandMsg msg;
    DecodeCommand(reinterpret_cast<const uint8_t*>(frame.data()) + 4, frame.size() - 4, msg);
    return msg;
}

}  // namespace

TEST(SessionWireCodec, FrameReaderReadsWholeFramesOverAnyReadSizeAndStopsAtCutOnes) {
    // The tail needs its explicit length of 2, because a string built from the bare literal would
    // end at the zero byte and hold one byte.
    const std::string stream = Frame(38, Command(1, 77)) + Frame(40, "") + Frame(34, "abc") +
                               std::string("\x26\x00", 2);  // a cut header at the end
    // A transport that hands over at most `piece` bytes a read (a header
    // always whole, as the transports give it).
    for (size_t piece : {size_t(4), size_t(5), size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        size_t at = 0;
        FrameReader reader([&](uint8_t* out, int n) {
            // The smallest of what is asked for, the piece size and what is left. With pieces of 5
            // the 64-byte command takes 13 reads, twelve of 5 bytes and one of 4; the last header
            // read finds only 2 bytes.
            const size_t k = std::min({static_cast<size_t>(n), piece, stream.size() - at});
            std::memcpy(out, stream.data() + at, k);
            at += k;
            return static_cast<int>(k);
        });
        // Read is given no buffer size, so the buffer must hold the largest payload a header can
        // announce.
        std::vector<uint8_t> payload(kMaxPayload);
        std::vector<std::pair<uint32_t, std::string>> frames;
        FrameReader::Frame f;
        FrameReader::Result r;
        // Each payload is copied out before the next Read, which writes over the same buffer. The
        // loop ends at the first result that is not a whole frame.
        while ((r = reader.Read(payload.data(), f)) == FrameReader::Result::kFrame)
            frames.emplace_back(f.header, std::string(payload.begin(), payload.begin() + f.length));
        EXPECT_EQ(r, FrameReader::Result::kHeaderShort);
        EXPECT_EQ(reader.LastRead(), 2);
        ASSERT_EQ(frames.size(), 3u);
        // 0x0040 is the 64-byte payload and 0x0026 is type 38.
        EXPECT_EQ(frames[0].first, 0x00400026u);
        EXPECT_EQ(frames[0].second, Command(1, 77));
        // An empty payload is still a frame of its own: length 0, type 40 (0x28). It must not be
        // taken for the end of the stream.
        EXPECT_EQ(frames[1].first, 0x00000028u);
        EXPECT_EQ(frames[1].second, "");
        EXPECT_EQ(frames[2].second, "abc");
    }
    // A transport that fails, before a header and inside a payload, and a
    // session that closes inside a payload.
    const std::string frame = Frame(34, "payload");
    struct Case {
        size_t available;  // bytes the transport gives before it fails
        bool closing;
        FrameReader::Result result;
    };
    // The frame is 4 + 7 = 11 bytes. With 0 available the header read fails; with 6 the header and
    // 2 payload bytes arrive before the failure; with all 11 the transport never runs dry, so only
    // the closing callback can end the read.
    const Case cases[] = {{0, false, FrameReader::Result::kHeaderFailed},
                          {6, false, FrameReader::Result::kPayloadFailed},
                          {frame.size(), true, FrameReader::Result::kStopped}};
    for (const Case& c : cases) {
        size_t at = 0;
        FrameReader reader(
            [&](uint8_t* out, int n) {
                // At most 4 bytes a read, so the header comes in one read and the 7-byte payload
                // would need two, which leaves a point inside the payload where the reader can
                // fail or stop.
                const size_t k = std::min({static_cast<size_t>(n), size_t(4), c.available - at});
                std::memcpy(out, frame.data() + at, k);
                at += k;
                return k == 0 ? -1 : static_cast<int>(k);
            },
            [&] { return c.closing; });
        std::vector<uint8_t> payload(kMaxPayload);
        FrameReader::Frame f;
        EXPECT_EQ(reader.Read(payload.data(), f), c.result) << c.available;
        // A partly read payload is reported with length 0, so a caller can't mistake it for data.
        EXPECT_EQ(f.length, 0u);
    }
}

TEST(SessionWireCodec, CommandDecodeRefusesShortPayloadsAndRoundTrips) {
    CommandMsg msg;
    const std::string wire = Command(23, 5, 0x00020001, "hello");
    // A command is 64 bytes: 12 for the type and the two parameters, then 52 for the data. One
    // byte less is refused.
    EXPECT_FALSE(DecodeCommand(reinterpret_cast<const uint8_t*>(wire.data()), 63, msg));
    EXPECT_EQ(msg.type, 0);  // zeroed on refusal
    ASSERT_TRUE(DecodeCommand(reinterpret_cast<const uint8_t*>(wire.data()), 64, msg));
    EXPECT_EQ(msg.type, 23);
    EXPECT_EQ(msg.param1, 5u);
    EXPECT_EQ(msg.param2, 0x00020001u);
    EXPECT_STREQ(reinterpret_cast<const char*>(msg.data), "hello");
    std::vector<uint8_t> out;
    // The length field has 16 bits, so 65,535 is the largest payload; 65,536 would wrap to 0 in
    // the header. The refusal leaves the output empty, with no header of a frame that has no body.
    EXPECT_FALSE(EncodeFrame(33, std::string(65536, 'x').data(), 65536, out));
    EXPECT_TRUE(out.empty());
}

// Adds nothing to the fixture but a suite name: googletest does not let TEST and TEST_F share one
// suite, and the codec tests above need no session.
class SessionWire : public SessionTest {};

// One table of what each sender writes.
TEST_F(SessionWire, SendersWriteTheDocumentedFrames) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);

    // 51 bytes is the longest text that fits the 52-byte data field with its terminating zero. The
    // text of 52 ends in a different letter, so its last byte can be followed: dropped without a
    // split, sent in a second frame with one.
    const std::string text51(51, 'a');
    const std::string text52 = std::string(51, 'b') + "c";
    const std::string json(300, '{');
    // The number of checks is also the number of frames expected from the sender, so a row with
    // two checks requires exactly two writes.
    struct Row {
        const char* what;
        std::function<void()> send;
        std::vector<std::function<void(const std::string&)>> checks;  // one per frame
    };
    // The lambdas hold the session and the texts by reference, so those must be declared before
    // the table and outlive it.
    std::vector<Row> rows = {
        {"channel 9", [&] { EXPECT_EQ(s->SendData(9, "x", 1), 0); },
         {[](const std::string& f) { EXPECT_EQ(HeaderOf(f), 0x00010020u); }}},
        {"channel 100", [&] { EXPECT_EQ(s->SendData(100, "x", 1), 0); },
         {[](const std::string& f) { EXPECT_EQ(HeaderOf(f) & 0xFF, 32u); }}},
        {"channel 6 data", [&] { EXPECT_EQ(s->SendDataChannelData("yz", 2), 0); },
         {[](const std::string& f) { EXPECT_EQ(HeaderOf(f), 0x00020027u); }}},
        {"51-byte text", [&] { EXPECT_TRUE(s->SendCommandMsg(6, 1, 0, text51.data(), 51)); },
         {[&](const std::string& f) {
             // Type 37 (0x25) with length 64: a command frame has its full size however short the
             // text is.
             EXPECT_EQ(HeaderOf(f), 0x00400025u);
             // The text starts at byte 16, after the 4-byte header and the 12 bytes of type and
             // parameters.
             EXPECT_EQ(f.substr(16, 51), text51);
             EXPECT_EQ(f[4 + 63], '\0');
         }}},
        {"52 bytes, no split", [&] { EXPECT_TRUE(s->SendCommandMsg(6, 1, 0, text52.data(), 52)); },
         {[&](const std::string& f) {
             // Without the split the send still succeeds, but the 52nd byte gives way to the
             // terminating zero and the final "c" is lost.
             EXPECT_EQ(f.substr(16, 52), std::string(51, 'b') + '\0');
         }}},
        {"52 bytes, split",
         [&] { EXPECT_TRUE(s->SendCommandMsg(6, 1, 0, text52.data(), 52, true)); },
         {[&](const std::string& f) {
              // A split text is numbered in param2: the high half is the number of parts and the
              // low half the part, counted from 1. 0x00020001 is part 1 of 2.
              EXPECT_EQ(CommandOf(f).param2, 0x00020001u);
              EXPECT_EQ(f.substr(16, 52), std::string(51, 'b') + '\0');
          },
          [&](const std::string& f) {
              EXPECT_EQ(CommandOf(f).param2, 0x00020002u);
              // The remainder is padded with zeros to the full field, so nothing of the first part
              // is left behind it.
              EXPECT_EQ(f.substr(16, 52), "c" + std::string(51, '\0'));
          }}},
        {"video ack, bit 25 clear", [&] { EXPECT_TRUE(s->SendVideoAck(7)); },
         {[](const std::string& f) {
             EXPECT_EQ(HeaderOf(f) & 0xFF, 34u);
             EXPECT_EQ(Hex(PayloadOf(f)), "00003412");
         }}},
        {"video ack, bit 25 set",
         [&] {
             // All rows share one session, so the bit is cleared again for the rows that follow.
             // The check between is an EXPECT, which lets the reset run even when it fails.
             s->SetFeature(25, true);
             EXPECT_TRUE(s->SendVideoAck(7));
             s->SetFeature(25, false);
         },
         {[](const std::string& f) { EXPECT_EQ(Hex(PayloadOf(f)), "0000341207000000"); }}},
        {"300-byte JSON", [&] { EXPECT_EQ(s->SendJsonRequest(json), 0); },
         {[](const std::string& f) {
              // A JSON request goes out as two frames of type 49 (0x31): first 8 bytes that carry
              // the length, then the text.
              EXPECT_EQ(HeaderOf(f), 0x00080031u);
              // 300 is 0x012C, written low byte first as 2c 01. A length that needs two bytes
              // makes a wrong byte order visible.
              EXPECT_EQ(Hex(PayloadOf(f)), "2c01000000000000");
          },
          [&](const std::string& f) {
              EXPECT_EQ(HeaderOf(f), 0x012C0031u);
              EXPECT_EQ(PayloadOf(f), json);
          }}},
        {"disconnect", [&] { s->SendSessionDisconnect(); },
         {[](const std::string& f) {
             EXPECT_EQ(CommandOf(f).type, 7);
             EXPECT_EQ(CommandOf(f).param1, 2u);
         }}},
        {"disconnect notify", [&] { s->SendSessionDisconnectNotify(); },
         {[](const std::string& f) {
             EXPECT_EQ(CommandOf(f).type, 7);
             EXPECT_EQ(CommandOf(f).param1, 5u);
         }}},
        {"input record", [&] { EXPECT_TRUE(s->SendInputEvent("0123456789ab", 12)); },
         {[](const std::string& f) { EXPECT_EQ(HeaderOf(f), 0x000C0021u); }}},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Frames of the earlier rows are dropped, so the count below is this row's alone.
        client->ClearSent();
        OffGui(row.send);
        const auto sent = client->Sent();
        // Must stop the test on a mismatch, as the loop indexes the checks by frame number.
        ASSERT_EQ(sent.size(), row.checks.size());
        for (size_t i = 0; i < sent.size(); ++i)
            row.checks[i](sent[i]);
    }
}

TEST_F(SessionWire, ClosingRefusesSendsButThePingStillGoesOut) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    s->closingFlag = true;
    // Refused on the GUI thread's queue too.
    EXPECT_EQ(s->SendData(4, "x", 1), kSessionClosing);
    OffGui([&] {
        EXPECT_EQ(s->SendData(4, "x", 1), kSessionClosing);
        EXPECT_FALSE(s->SendCommandMsg(3, 1, 0));
    });
    EXPECT_TRUE(client->Sent().empty());
    // The ping leaves from the Benchmark ticker's thread.
    OffGui([&] { EXPECT_TRUE(s->OnSendPing(0x01020304)); });
    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The ping is an ordinary command frame, type 37 with 64 bytes, and its param1 is the value
    // handed in.
    EXPECT_EQ(HeaderOf(sent[0]), 0x00400025u);
    EXPECT_EQ(CommandOf(sent[0]).type, 1);
    EXPECT_EQ(CommandOf(sent[0]).param1, 0x01020304u);
}

TEST_F(SessionWire, WithoutTransportOrWithOversizedPayloadNothingIsWritten) {
    auto bare = MakeSession();
    OffGui([&] { EXPECT_EQ(bare->SendData(4, "x", 1), kSessionSendFailed); });
    EXPECT_TRUE(WaitLog("[SendOrQueue] [pc-1(dev-1)]Send data failed B (4) err: "));
    // Taken only after the awaited line is in the log; a line still on its way would make the
    // comparison below fail.
    const std::string before = Log();
    OffGui([&] { EXPECT_FALSE(bare->SendInputEvent("0123456789ab", 12)); });
    EXPECT_EQ(Log(), before);  // refused without a log line

    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    const std::string big(65536, 'z');
    OffGui([&] {
        // One byte past the limit is refused whole, not cut to fit; the next send, of exactly
        // 65,535 bytes, passes.
        EXPECT_EQ(s->SendData(6, big.data(), static_cast<int>(big.size())), kSessionSendFailed);
        EXPECT_EQ(s->SendData(6, big.data(), 65535), 0);
    });
    // The GUI thread's queue refuses the oversized payload as well.
    EXPECT_EQ(s->SendData(6, big.data(), static_cast<int>(big.size())), kSessionSendFailed);
    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), 1u);  // only the 65,535-byte frame
    EXPECT_EQ(HeaderOf(sent[0]), 0xFFFF0027u);
}

// Frames are built by each sender before it takes the send lock: frames of
// threads sending at once, small and 64 KiB, each arrive whole, in one write,
// in the order their thread sent them.
TEST_F(SessionWire, ConcurrentSendersEachWriteWholeFrames) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    // Each thread walks this list ten times (60 frames over 6 sizes), mixing the largest payload
    // with tiny and empty ones so that long and short writes meet.
    const std::vector<int> sizes = {12, 65535, 1, 4000, 0, 64};
    constexpr int kThreads = 4;
    constexpr int kFramesEach = 60;
    // Holds the threads back until all are started, so that their sends overlap instead of running
    // one thread after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int k = 0; k < kFramesEach; ++k) {
                // Each thread fills its payloads with its own letter, 'A' to 'D', which tells the
                // check below who sent a frame.
                const std::string payload(static_cast<size_t>(sizes[k % sizes.size()]),
                                          static_cast<char>('A' + t));
                EXPECT_EQ(s->SendData(6, payload.data(), static_cast<int>(payload.size())), 0);
            }
        });
    }
    go = true;
    for (auto& t : senders)
        t.join();

    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kThreads * kFramesEach));
    std::vector<int> next(kThreads, 0);  // each thread's next frame
    for (const std::string& f : sent) {
        ASSERT_GE(f.size(), 4u);
        const uint32_t header = HeaderOf(f);
        EXPECT_EQ(header & 0xFFFF, 39u);
        ASSERT_EQ(HeaderLength(header), f.size() - 4);
        if (f.size() == 4)
            continue;  // an empty payload names no thread
        const int t = f[4] - 'A';
        ASSERT_TRUE(t >= 0 && t < kThreads) << "payload byte " << int(f[4]);
        // Bytes of another thread's frame inside this one would show as a second letter.
        EXPECT_EQ(PayloadOf(f), std::string(f.size() - 4, f[4]));
        // Empty frames were passed over above, so the thread's turns of size 0 are skipped here
        // too: after its 4000-byte frame (turn 3) the next one expected is turn 5, with 64 bytes.
        while (next[t] < kFramesEach && sizes[next[t] % sizes.size()] == 0)
            ++next[t];
        ASSERT_LT(next[t], kFramesEach);
        EXPECT_EQ(static_cast<int>(f.size()) - 4, sizes[next[t] % sizes.size()]);
        ++next[t];
    }
}

TEST_F(SessionWire, JsonRequestReportsTheFailedFrame) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    client->sendResult = 0;  // the transport takes nothing
    OffGui([&] { EXPECT_EQ(s->SendJsonRequest("{}"), kSessionSendFailed); });
    // The capture client records the attempt even though it reports nothing taken, so one entry
    // means the length frame was tried and the request ended there.
    EXPECT_EQ(client->Sent().size(), 1u);  // the text frame is not tried
}

TEST_F(SessionWire, ReaderHandlesEmptyCutAndTricklingFrames) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    std::vector<uint8_t> buf(65536);
    // The length starts at a wrong value, so the 0 expected below must have been written by the
    // read.
    uint32_t header = 0, length = 99;

    client->Feed(Frame(40, ""));
    EXPECT_EQ(s->RecvTLVData(&header, buf.data(), &length, false), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(header, 0x00000028u);

    // A payload arriving byte by byte is read whole.
    const std::string frame = Frame(38, Command(1, 4242));
    // Feeds from a second thread because the read below waits on this one until the payload is
    // complete.
    std::thread trickle([&] {
        for (char c : frame) {
            client->Feed(std::string(1, c));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(s->RecvTLVData(&header, buf.data(), &length, false), 0);
    trickle.join();
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 64), Command(1, 4242));

    // Two bytes and the end of the stream: a cut header.
    client->Feed(std::string("\x26\x00", 2));
    // Ends the input so that the read fails on the two bytes it has instead of waiting for the
    // rest of the header.
    client->CloseInput();
    EXPECT_EQ(s->RecvTLVData(&header, buf.data(), &length, false), kSessionRecvFailed);
    EXPECT_TRUE(WaitLog("[RecvTLVData] Run3: Read error (2, "));
    EXPECT_EQ(s->GetKibanaSession()->GetValue(6), 400);
}

TEST_F(SessionWire, ClosingMidPayloadDispatchesNothing) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeSession(client);
    const std::string frame = Frame(38, Command(7, 1));
    // 20 bytes are the header and 16 of the 64 payload bytes, so the read has to wait for 48 that
    // never come.
    client->Feed(frame.substr(0, 20));  // header and part of the payload
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag is set before the transport stops: a reader woken first could find the flag
        // still clear and report a failed receive instead of closing.
        s->closingFlag = true;
        client->Stop();
    });
    std::vector<uint8_t> buf(65536);
    uint32_t header = 0, length = 0;
    EXPECT_EQ(s->RecvTLVData(&header, buf.data(), &length, false), kSessionClosing);
    closer.join();
    EXPECT_EQ(length, 0u);
}

TEST_F(SessionWire, AgentDisconnectClosesTheWindowsOnlyForItsReasons) {
    for (uint32_t reason : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(reason);
        window_->Clear();
        auto s = MakeSession(std::make_shared<CaptureClient>());
        const std::string cmd = Command(7, reason, 9);
        // The frame is handed straight to the dispatcher, without the reader. The 9 is param2,
        // which turns up in the log line checked below.
        s->DispatchRecvTLV(MakeHeader(38, 64), reinterpret_cast<const uint8_t*>(cmd.data()), 64,
                           false);
        const bool closes = reason == 1 || reason == 3 || reason == 4;
        if (closes) {
            // The calls reach the window through the GUI thread's event queue, so events have to
            // be served until both are there; the ASSERT also guards the two indexed reads.
            ASSERT_TRUE(ProcessUntil([&] { return window_->Calls().size() >= 2; }));
            const auto calls = window_->Calls();
            EXPECT_EQ(calls[0].name, "StopFTC_slot(dev-1)");
            EXPECT_EQ(calls[1].name, "PresenterWindowClose_slot(live,)");
            EXPECT_EQ(calls[1].thread, QThread::currentThread());  // queued to the GUI thread
        } else {
            // The condition is never true, so events are served for the whole 50 ms and an
            // unwanted call gets the chance to arrive before the list is checked.
            ProcessUntil([] { return false; }, 50);
            EXPECT_TRUE(window_->Calls().empty());
        }
        // The command is logged for every reason, whether it closes the windows or not; reason 2
        // gives "2 - 9".
        EXPECT_TRUE(WaitLog("Command CMD_DESKTOP_TYPE_CLIENT_DISCONNECT : " +
                            std::to_string(reason) + " - 9"));
    }
}
