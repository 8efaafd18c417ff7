// The file-only session's feature authentication against scripted answers
// on a capture transport: the request frame, the result of every answer,
// the grant, the owner's credential retries and the bounds of both texts.
#include <gtest/gtest.h>

#include <cstring>

#include "CommandsTestSupport.h"
#include "OffSessionTestSupport.h"
#include "common/LoginInfo.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"

using namespace sessiontest;
using namespace offsessiontest;

namespace {
const char kAccount[] = "alice@example.com";
const char kPassword[] = "Account-Password-1";
}  // namespace

class OffSessionAuth : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        GetClientData().lock()->SetServiceStrings(kAccount, kPassword, "");
    }
    std::shared_ptr<TestOffSession> MakeOff(std::shared_ptr<CaptureClient> client, int16_t os = 5) {
        ConnectionInfo info = MakeInfo("pc-1", "dev-1");
        info.server.os = os;
        fileTransfer_ = std::make_shared<cmdtest::FakeFileTransfer>();
        SessionParts parts;
        parts.fileTransfer = fileTransfer_;
        parts.relayClient = std::move(client);
        auto s = TestOffSession::Make(info, window_.get(), std::move(parts));
        s->LoadComputerIdentity();
        return s;
    }
    // Transfer engines the last made session started (through its recorder).
    size_t TaskManagersMade(const TestOffSession&) {
        return static_cast<size_t>(fileTransfer_->engineStarts.load());
    }
    std::shared_ptr<cmdtest::FakeFileTransfer> fileTransfer_;
};

TEST_F(OffSessionAuth, RequestFrameCarriesDigestAndOwnerTextAndLogsItMasked) {
    ScopedSink log;
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeOff(client);
    FakeOwner owner;
    const std::string text =
        R"({"osDomain":"","osAcct":"bob","osPwd":"Os-Secret-1","pCode" : "Pc-Secret-2",)"
        R"("deviceType":4,"featureOp":"00080800"})";
    owner.texts = {text};
    s->SetOfflineSessionEventListener(&owner);
    client->Feed(AnswerFrame(30, 0, R"({"fileSessionID":"fs-1","sessionKey":"Sk-Secret-3"})"));
    ASSERT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), 0);

    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string& f = sent[0];
    ASSERT_EQ(f.size(), 4u + 1560u);
    EXPECT_EQ(Hex(f.substr(0, 8)), "20001806001d0614");
    EXPECT_EQ(f.substr(8, 20), Sha1(std::string(kAccount) + kPassword));
    EXPECT_EQ(f.substr(28, text.size()), text);
    EXPECT_EQ(f.find_first_not_of('\0', 28 + text.size()), std::string::npos);

    EXPECT_TRUE(log.Has("[PackMultiSessionFeatureAuthInfo] [pc-1(dev-1)] Auth json \n{"));
    EXPECT_TRUE(log.Has("[SendAndRecievMultiSessionFeatureAuth] [pc-1(dev-1)] Send command [{"));
    EXPECT_TRUE(log.Has(R"("osPwd":"***","pCode" : "***","deviceType":4)")) << log.Text();
    for (const char* secret : {"Os-Secret-1", "Pc-Secret-2", "Sk-Secret-3"}) {
        EXPECT_FALSE(log.Has(secret)) << secret;
        EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
    }
}

TEST_F(OffSessionAuth, EveryAnswerGivesItsResult) {
    enum class Fault { kNone, kSend, kRecv };
    struct Row {
        const char* what;
        std::string frame;
        Fault fault;
        int expected;
        int reason;  // stored reject reason, -1: none
    };
    const std::vector<Row> rows = {
        {"accept", AnswerFrame(30, 0, "{}"), Fault::kNone, 0, -1},
        {"code 2", AnswerFrame(30, 2, ""), Fault::kNone, 351, 2},
        {"code 19", AnswerFrame(30, 19, ""), Fault::kNone, 350, 19},
        {"code 1 error 4", AnswerFrame(30, 1, R"({"error":4})"), Fault::kNone, 355, 1},
        {"code 1 error 6", AnswerFrame(30, 1, R"({"error":6})"), Fault::kNone, 356, 1},
        {"code 1 error 5", AnswerFrame(30, 1, R"({"error":5})"), Fault::kNone, 349, 1},
        {"code 1 error as text", AnswerFrame(30, 1, R"({"error":"4"})"), Fault::kNone, 349, 1},
        {"code 1 no error", AnswerFrame(30, 1, R"({"other":4})"), Fault::kNone, 349, 1},
        {"code 1 no text", AnswerFrame(30, 1, ""), Fault::kNone, 349, 1},
        {"code 1 not json", AnswerFrame(30, 1, "error 4"), Fault::kNone, 349, 1},
        {"code 13", AnswerFrame(30, 13, ""), Fault::kNone, 349, 13},
        {"code 255", AnswerFrame(30, 255, R"({"error":4})"), Fault::kNone, 349, 255},
        {"type 26", AnswerFrame(26, 0, "{}"), Fault::kNone, 354, -1},
        {"no result byte", Frame(32, std::string("\x00\x1e\x00\x00", 4)), Fault::kNone, 354, -1},
        {"send fails", "", Fault::kSend, 325, -1},
        {"receive fails", "", Fault::kRecv, 326, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScopedSink log;
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeOff(client);
        FakeOwner owner;
        s->SetOfflineSessionEventListener(&owner);
        s->lastAuthAck = 0;
        if (row.fault == Fault::kSend)
            client->sendResult = 0;
        else if (row.fault == Fault::kRecv)
            client->CloseInput();
        else
            client->Feed(row.frame);
        EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), row.expected) << log.Text();
        EXPECT_TRUE(owner.retries.empty());
        if (row.reason >= 0) {
            EXPECT_EQ(s->lastAuthAck, row.reason);
            EXPECT_TRUE(
                log.Has("[ParseMultiSessionFeatureAuthAck] [pc-1(dev-1)][Multi-sessions] "
                        "auth reject (" +
                        std::to_string(row.reason) + ")"));
        } else {
            EXPECT_EQ(s->lastAuthAck, 0);
            EXPECT_FALSE(log.Has("auth reject"));
        }
        if (row.expected == 354) {
            // Refused before any parse.
            EXPECT_TRUE(log.Has("[Multi-relay] Server response failed,  MsgType="));
            EXPECT_FALSE(log.Has("Ack accept"));
        }
        if (row.expected != 0) {
            EXPECT_EQ(s->fileTransferStatus.load(), 0);
        }
        if (row.fault == Fault::kRecv) {
            EXPECT_TRUE(log.Has("Recv data failed! Err("));
        }
        if (row.fault == Fault::kSend) {
            EXPECT_TRUE(
                log.Has("[SendAndRecievMultiSessionFeatureAuth] [pc-1(dev-1)] Send data "
                        "failed! Err(325)"));
        }
    }
}

TEST_F(OffSessionAuth, AcceptedAnswerHandsTheGrantToTheTaskManager) {
    struct Row {
        const char* text;
        uint64_t flags;
        bool blockLine;
        bool hiddenLine;
        std::string key;
        std::string id;
    };
    const std::vector<Row> rows = {
        {R"({"fileSessionID":"fs-1","sessionKey":"sk-1"})", 0, false, false, "sk-1", "fs-1"},
        {R"({"fileSessionID":"fs-2","sessionKey":"sk-2","featureOp":"00080800"})", 0x80800, true,
         true, "sk-2", "fs-2"},
        {R"({"fileSessionID":"fs-3","sessionKey":"sk-3","featureOp":"00000800"})", 0x800, true,
         false, "sk-3", "fs-3"},
        {R"({"featureOp":"0008-0000"})", 0x80000, false, true, "", ""},
        {R"({"fileSessionID":7,"featureOp":""})", 0, false, false, "", ""},
        {"{}", 0, false, false, "", ""},
        {"not json at all", 0, false, false, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        ScopedSink log;
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeOff(client);
        FakeOwner owner;
        s->SetOfflineSessionEventListener(&owner);
        const size_t before = TaskManagersMade(*s);
        client->Feed(AnswerFrame(30, 0, row.text));
        ASSERT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), 0) << log.Text();
        // Exactly the granted bits, each one answered on its own.
        EXPECT_TRUE(s->IsFeatureSupported(0));
        for (int bit = 0; bit < 64; ++bit)
            EXPECT_EQ(s->IsFeatureSupported(uint64_t{1} << bit), ((row.flags >> bit) & 1) != 0)
                << bit;
        EXPECT_EQ(s->IsFeatureSupported(0x80800), row.flags == 0x80800);
        EXPECT_EQ(s->fileTransferStatus.load(), 1);
        EXPECT_EQ(s->sessionKey, row.key);
        EXPECT_EQ(s->fileSessionID, row.id);
        EXPECT_EQ(TaskManagersMade(*s), before + 1);
        const std::string text = log.Text();
        const size_t block = text.find("Support send block data with file request");
        const size_t hidden = text.find("Support show hidden files");
        EXPECT_EQ(block != std::string::npos, row.blockLine);
        EXPECT_EQ(hidden != std::string::npos, row.hiddenLine);
        if (row.blockLine && row.hiddenLine) {
            EXPECT_LT(block, hidden);
        }
    }
}

TEST_F(OffSessionAuth, CredentialRefusalsAskTheOwnerBoundedTimes) {
    struct Row {
        const char* what;
        int16_t os;
        bool owner;
        std::vector<uint8_t> codes;  // one answer per request
        std::vector<int> ownerAnswers;
        int expected;
        std::vector<int> retries;
        size_t requests;
    };
    const std::vector<Row> rows = {
        {"12, new credentials, accepted", 3, true, {12, 0}, {0}, 0, {0}, 2},
        {"12 twice, then declined", 3, true, {12, 12}, {0, 314}, 314, {0, 1}, 2},
        {"17, owner gives up with its own code", 4, true, {17}, {7}, 7, {0}, 1},
        {"20, declined", 5, true, {20}, {314}, 314, {0}, 1},
        {"13 is never retried", 3, true, {13}, {0}, 349, {}, 1},
        {"os 2 is not asked", 2, true, {12}, {0}, 349, {}, 1},
        {"unknown os is not asked", -1, true, {12}, {0}, 349, {}, 1},
        {"no owner", 3, false, {12}, {0}, 349, {}, 1},
        {"three prompts, then the refusal's result",
         3,
         true,
         {12, 12, 12, 12, 12},
         {0},
         349,
         {0, 1, 1},
         4},
        {"code 2 after a prompt", 3, true, {12, 2}, {0}, 351, {0}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeOff(client, row.os);
        FakeOwner owner;
        owner.texts = {R"({"osPwd":"first"})", R"({"osPwd":"second"})"};
        owner.answers = row.ownerAnswers;
        if (row.owner)
            s->SetOfflineSessionEventListener(&owner);
        std::string answers;
        for (uint8_t code : row.codes)
            answers += AnswerFrame(30, code, code == 0 ? R"({"sessionKey":"k"})" : "");
        client->Feed(answers);
        EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), row.expected);
        EXPECT_EQ(owner.retries, row.retries);
        for (const auto& id : owner.askedFor) {
            EXPECT_EQ(id, "dev-1");
        }
        const auto sent = client->Sent();
        ASSERT_EQ(sent.size(), row.requests);
        // Every request after a prompt carries the owner's new text.
        if (row.owner && row.requests > 1) {
            EXPECT_EQ(sent[1].substr(28, 18), R"({"osPwd":"second"})");
        }
    }
}

TEST_F(OffSessionAuth, AnswerWithoutNulIsReadWithinItsBody) {
    struct Row {
        const char* what;
        std::string frame;
        int expected;
    };
    const std::string x(4999, 'x');
    const std::vector<Row> rows = {
        {"refusal, 5000-byte body", AnswerFrame(30, 1, x, false), 349},
        {"acceptance, 5000-byte body", AnswerFrame(30, 0, x, false), 0},
        // The announced length says more than came: read to the payload.
        {"announced past the payload", AnswerFrame(30, 1, x, false, 0xFFFF), 349},
        // The announced length says less: the text ends there, and the
        // rest of the payload is never read as text.
        {"announced inside the text", AnswerFrame(30, 1, R"({"error":4}xxxxxxxx)", false, 12), 355},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScopedSink log;
        auto client = std::make_shared<CaptureClient>();
        auto s = MakeOff(client);
        client->Feed(row.frame);
        EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), row.expected) << log.Text().substr(0, 2000);
    }
}

TEST_F(OffSessionAuth, OwnerTextLongerThanTheFieldSendsNothing) {
    ScopedSink log;
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeOff(client);
    FakeOwner owner;
    owner.texts = {std::string(1536, 'a')};
    s->SetOfflineSessionEventListener(&owner);
    EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), 314);
    EXPECT_TRUE(client->Sent().empty());
    EXPECT_TRUE(log.Has(
        "[PackMultiSessionFeatureAuthInfo] [pc-1(dev-1)] Feature request too long (1536 bytes)"));

    // The longest text that fits keeps its terminating NUL.
    owner.texts = {std::string(1535, 'b')};
    client->Feed(AnswerFrame(30, 0, "{}"));
    EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), 0);
    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 1564u);
    EXPECT_EQ(sent[0].substr(28, 1535), std::string(1535, 'b'));
    EXPECT_EQ(sent[0][1563], '\0');
}

TEST_F(OffSessionAuth, WithoutOwnerTheRequestCarriesAnEmptyText) {
    auto client = std::make_shared<CaptureClient>();
    auto s = MakeOff(client);
    client->Feed(AnswerFrame(30, 0, "{}"));
    EXPECT_EQ(OffGui([&] { return s->FeatureAuthCheck(); }), 0);
    const auto sent = client->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find_first_not_of('\0', 28), std::string::npos);
}
