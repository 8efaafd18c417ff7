// The connect sequence against the capture transport: credentials and their
// saved values, the proof digest, the multi-session request and reply, the
// streamer request and its answers, the wait for the remote user, the relay
// details of extra connections and the relay client the session makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <atomic>
#include <thread>

#include "CommandsTestSupport.h"
#include "SessionTestSupport.h"
#include "cloud/KibanaConnect.h"
#include "common/Formatting.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/TeamList.h"
#include "p2p/ConnectionMgr.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"

using namespace sessiontest;

namespace {

const char kAccount[] = "alice@example.com";
const char kPassword[] = "account-pw-1";
const char kDevice[] = "dev-1";

// The digest comes back as 20 raw bytes, not as hex text, so it compares directly with the bytes
// taken from a captured frame. Zero bytes inside it survive, because the string is built from the
// array's length.
std::string Sha1Digest(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1)
        .toStdString();
}

// A handshake message: big-endian type and length, then the body.
std::string Orla(uint16_t type, const std::string& body) {
    // The length counts the body alone, without these 4 bytes: type 25 with a body of 1556
    // (0x0614) bytes starts 00 19 06 14. The field has 16 bits, so a body must stay below 65536
    // bytes.
    std::string h(4, '\0');
    h[0] = static_cast<char>(type >> 8);
    h[1] = static_cast<char>(type & 0xFF);
    h[2] = static_cast<char>(body.size() >> 8);
    h[3] = static_cast<char>(body.size() & 0xFF);
    return h + body;
}

// The body is the status byte, the JSON and a closing NUL. Status 0 accepts the session; the tests
// use 1 for a refusal, which ends AuthCheck with 349 before the JSON counts for anything.
std::string MultiReply(uint8_t reject, const std::string& json) {
    return Frame(32, Orla(26, std::string(1, static_cast<char>(reject)) + json + '\0'));
}

// A streamer answer: result byte, big-endian options at 8, JSON at 24.
std::string AuthAnswer(uint8_t result, uint32_t options = 0, const std::string& json = "",
                       uint16_t type = 14, bool nul = true) {
    // The 24 fixed bytes are present even without JSON, so the text always starts at the same
    // offset. Bytes that no parameter sets stay zero.
    std::string body(24, '\0');
    body[0] = static_cast<char>(result);
    body[8] = static_cast<char>(options >> 24);
    body[9] = static_cast<char>(options >> 16);
    body[10] = static_cast<char>(options >> 8);
    body[11] = static_cast<char>(options);
    body += json;
    // Without the NUL the reader has to end the text by the message length. The oversize test uses
    // this to show that reading stops at the end of the body.
    if (nul)
        body += '\0';
    return Frame(32, Orla(type, body));
}

// The handshake message inside a captured TLV 32 frame.
std::string OrlaOf(const std::string& frame) { return frame.size() > 4 ? frame.substr(4) : ""; }
// The 8 bytes skipped are the TLV header (4) and the handshake header (4). A shorter frame gives
// an empty string, where substr alone would throw for an offset past the end.
std::string BodyOf(const std::string& frame) { return frame.size() > 8 ? frame.substr(8) : ""; }

// Reads a fixed-size text field: the whole field is cut out first, then shortened at its first
// NUL. A field with no NUL comes back at full size, so a sender that fills all 32 bytes of a name
// shows up as 32 characters, not 31. The offset must lie within the body, otherwise substr throws.
std::string CStr(const std::string& body, size_t offset, size_t size) {
    const std::string field = body.substr(offset, size);
    return field.substr(0, field.find('\0'));
}

// A transport path over the capture client: the manager AuthCheck brings up
// sends and reads through the same socketpair.
class ClientPath : public ConnInterface {
public:
    // The path shares the client with the test. What a manager sends through it therefore lands in
    // the same Sent() list as the session's own frames, and what the test feeds is what the
    // manager reads.
    explicit ClientPath(std::shared_ptr<CaptureClient> client) : client_(std::move(client)) {}
    bool Init() override { return true; }
    int Connect(const ConnParam&) override { return 0; }
    // The client reports a byte count while a path reports 0 for success, so the count is compared
    // with the requested length. A short write is a failure here and gives -87; a short read
    // likewise gives -86.
    int Send(const void* buf, int len) override { return client_->Send(buf, len) == len ? 0 : -87; }
    int Recv(void* buf, int len) override { return client_->Recv(buf, len) == len ? 0 : -86; }

private:
    std::shared_ptr<CaptureClient> client_;
};

// Text that does not parse yields an empty object and no error at this point. A damaged fixture
// therefore shows up only in the expectations that depend on its values.
QJsonObject Fixture(const std::string& name) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(
                                       testsupport::ReadFile(testsupport::SourceDir() +
                                                             "/tests/fixtures/" + name)))
        .object();
}

}  // namespace

// Sets up a known account, policy and gateway around each connect test and records the log. Tests
// describe a computer with Info, turn it into a session with Make, feed the answers into a
// CaptureClient and then compare the captured frames, the connection parameters and the window
// calls.
class SessionConnect : public SessionTest {
protected:
    // The logger, client data and settings are reached through global accessors, so the values the
    // tests depend on are set here instead of being taken as an earlier test left them. The
    // gateway address is the one the self-hosted relay row later expects, split into host and port
    // 4433.
    void SetUp() override {
        SessionTest::SetUp();
        sink_ = std::make_shared<LineSink>();
        GetLogger().Get()->sinks().push_back(sink_);
        data_ = GetClientData().lock();
        data_->SetServiceStrings(kAccount, kPassword, "");
        data_->SetProfileStrings("", "", "");
        ASSERT_TRUE(data_->SetHostlineServerUrl("gateway.example:4433"));
        SetPolicy(true, true);
        data_->ClearUriParams();
        data_->SetTeamFeatureBits("");
    }
    // The fixture gives up its reference to the client data before the base class tears down. The
    // sink goes last, so lines logged during that teardown still reach it, and it is removed by
    // identity so that other sinks stay in place.
    void TearDown() override {
        data_.reset();
        SessionTest::TearDown();
        auto& sinks = GetLogger().Get()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // The fixture policy with the two saving switches set.
    void SetPolicy(bool saveCredential, bool saveSecurityCode) {
        // The fixture file is read anew on each call, so the two switches are the only difference
        // from it and nothing carries over from an earlier call. value() returns a copy, which is
        // why the edited section has to be inserted back into the policy.
        QJsonObject policy = Fixture("policy.json");
        QJsonObject security = policy.value("security_control").toObject();
        security.insert("save_credential", saveCredential);
        security.insert("save_security_code", saveSecurityCode);
        policy.insert("security_control", security);
        data_->ReplacePolicy(policy);
    }
    // Describes the test computer with a single relay interface on the loopback address. forceAuth
    // selects the credentials asked for, and kind selects which secret goes into the proof digest;
    // the digest table lists the combinations.
    ConnectionInfo Info(uint8_t forceAuth = 0, int32_t kind = 0) {
        ConnectionInfo info = MakeInfo("pc-1", kDevice);
        info.server.force_auth = forceAuth;
        info.server.kind = kind;
        NetInterfaceInfo relay;
        relay.ip_addr = "127.0.0.1";
        relay.port = 1;
        relay.relay_key_qxc = "RecordKey-0123456789abcdef";
        info.server.interfaces.push_back(relay);
        return info;
    }
    // A session of this client ("client-uuid-1", "my-laptop" unless `parts`
    // names another) whose connect pauses only count, over `client` when
    // given, through which the authentication's manager also goes.
    std::shared_ptr<TestSession> Make(const ConnectionInfo& info,
                                      std::shared_ptr<CaptureClient> client = nullptr,
                                      ISessionHost* window = nullptr, SessionParts parts = {}) {
        // The name is replaced along with the uuid. A test that wants its own client name must
        // therefore set a uuid as well, as the request-bytes test does, or its name is overwritten
        // here.
        if (parts.clientUuid.empty()) {
            parts.clientUuid = "client-uuid-1";
            parts.clientName = "my-laptop";
        }
        // Both ways out of the session are redirected: the relay client it already holds and the
        // manager that authentication makes. Redirecting only one would split the handshake over
        // two links and the captured order of frames would mean nothing. Without a client the
        // session keeps its own makers.
        if (client) {
            parts.relayClient = client;
            parts.connectionMgrMaker = [client](const ConnParam& p, IKibanaStatsListener* l) {
                ConnectionMgr::PathOps ops;
                ops.makeRelay = [client](const ConnParam&) {
                    return std::make_shared<ClientPath>(client);
                };
                return std::make_shared<ConnectionMgr>(p, ops, l);
            };
        }
        // Pauses add up in sleptMs_ and take no real time, so tests can check how long a session
        // would have waited. A sleep function supplied by the test is kept, which is how the
        // stop-flag test acts in the middle of a wait.
        if (!parts.timing.sleepMs)
            parts.timing.sleepMs = [this](int ms) { sleptMs_ += ms; };
        auto s = TestSession::Make(info, window ? window : window_.get(), std::move(parts));
        s->LoadComputerIdentity();
        return s;
    }
    QString Key(const char* name) {
        return UserSettings::ComputerKey(kAccount, name, kDevice);
    }
    QVariant Saved(const char* name) { return GetUserSettings().lock()->Value(Key(name)); }
    // Writes a value in the enciphered form in which the session stores its credentials;
    // Deciphered below is the way back. Rows with saved credentials depend on this, since the
    // session reads these keys as enciphered text.
    void SaveEnciphered(const char* name, const std::string& value) {
        std::string text;
        EncryptToBase64(value, text);
        GetUserSettings().lock()->SetValue(Key(name), QString::fromStdString(text));
    }
    std::string Deciphered(const char* name) {
        std::string plain;
        DecryptFromBase64(Saved(name).toString().toStdString(), plain);
        return plain;
    }

    // The log as written so far (flushed first).
    bool Logged(const std::string& needle) { return sink_->Contains(needle); }

    // Kept as a member because TearDown has to find this very sink in the logger's list again.
    std::shared_ptr<LineSink> sink_;
    std::shared_ptr<ClientData> data_;
    // Atomic because sessions often pause on the worker thread that OffGui runs, while the test
    // reads the sum on its own thread.
    std::atomic<int> sleptMs_{0};
};

// ---- Credentials ----

TEST_F(SessionConnect, RequestPasswordDecisionTable) {
    // One row puts a session into the state after an earlier answer and names what RequestPassword
    // must do next. In forceAuth, 0x04 asks for the security code and 0x08 for OS credentials;
    // with both set, 0x0C, only the OS dialog appears. The result is 0 when the session may go on,
    // 9 when the user cancelled and 315 when the refusal ends the attempt.
    struct Case {
        const char* name;
        uint8_t forceAuth;
        uint8_t permission;
        int16_t os;
        uint8_t lastAck;
        int32_t errorCode;
        const char* errorMessage;
        bool retry;
        bool saveCredentialPolicy;
        bool saveCodePolicy;
        const char* savedUser;  // saved OS credentials (with the save flag), or null
        const char* launchCode;
        bool answerCancelled;
        int expected;
        std::vector<std::string> calls;
    };
    // These two texts take the place of the streamer's message when the saved OS user equals the
    // signed-in account. The row before uses the same answer with another user and expects the
    // message "Password expired" instead.
    const std::string own = "You entered your Corvantis Account.";
    const std::string ownDetails =
        "Instead, enter your remote computer credentials as if you were sitting in front of the "
        "remote computer.";
    // Neighbouring rows differ in few inputs, so a failing row points to the rule it breaks. The
    // launch-link code, for example, is used on a first try with the saving policy on, and ignored
    // once either the policy is off or the call is a retry. The last row repeats answer 17 of the
    // attended-support rows with os 4 and expects no dialog at all.
    const std::vector<Case> cases = {
        {"bits 2 and 3 ask for OS credentials only", 0x0C, 0, 5, 0, 0, "", false, true, true,
         nullptr, nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,false,,)", "GetOSCDialogResult(live)"}},
        {"saved OS values are used", 0x08, 0, 5, 0, 0, "", false, true, true, "saved-user",
         nullptr, false, 0, {}},
        {"save_credential off ignores saved values", 0x08, 0, 5, 0, 0, "", false, false, true,
         "saved-user", nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,false,,)", "GetOSCDialogResult(live)"}},
        {"wrong credentials show the streamer's message", 0x08, 0, 5, 12, 0, "Password expired",
         true, true, true, "saved-user", nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,true,Password expired,)", "GetOSCDialogResult(live)"}},
        {"own account typed as OS user", 0x08, 0, 5, 12, 0, "Password expired", true, true, true,
         kAccount, nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,true," + own + "," + ownDetails + ")",
          "GetOSCDialogResult(live)"}},
        {"reject with a change-password error asks again", 0x08, 0, 5, 1, 5, "Change it", false,
         true, true, nullptr, nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,false,Change it,)", "GetOSCDialogResult(live)"}},
        {"reject without one ends", 0x08, 0, 5, 1, 3, "", false, true, true, nullptr, nullptr,
         false, 315, {}},
        {"personal code wanted", 0x08, 0, 5, 13, 0, "", true, true, true, nullptr, nullptr, false,
         0, {"RenderWindow_ShowPSCDialog(live,true)"}},
        {"personal code dialog cancelled", 0x08, 0, 5, 13, 0, "", false, true, true, nullptr,
         nullptr, true, 9, {"RenderWindow_ShowPSCDialog(live,false)"}},
        {"OS dialog cancelled", 0x08, 0, 5, 0, 0, "", false, true, true, nullptr, nullptr, true, 9,
         {"RenderWindow_ShowOSCDialog(live,false,,)", "GetOSCDialogResult(live)"}},
        {"launch-link code skips the dialog", 0x04, 0, 5, 0, 0, "", false, true, true, nullptr,
         "778899", false, 0, {}},
        {"launch-link code ignored without the policy", 0x04, 0, 5, 0, 0, "", false, true, false,
         nullptr, "778899", false, 0,
         {"RenderWindow_ShowSecurityCodeDialog(live,false)", "GetSecurityCodeDialogResult(live)"}},
        {"launch-link code ignored on retry", 0x04, 0, 5, 0, 0, "", true, true, true, nullptr,
         "778899", false, 0,
         {"RenderWindow_ShowSecurityCodeDialog(live,true)", "GetSecurityCodeDialogResult(live)"}},
        {"security code dialog cancelled", 0x04, 0, 5, 0, 0, "", false, true, true, nullptr,
         nullptr, true, 9,
         {"RenderWindow_ShowSecurityCodeDialog(live,false)", "GetSecurityCodeDialogResult(live)"}},
        {"nothing wanted", 0x00, 0, 5, 0, 0, "", false, true, true, nullptr, nullptr, false, 0,
         {}},
        {"attended support, not administrator", 0x00, 3, 5, 17, 0, "", true, true, true, nullptr,
         nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,true,The user account is not an administrator. Please "
          "try again.,)",
          "GetOSCDialogResult(live)"}},
        {"attended support, display name", 0x00, 3, 5, 18, 0, "", true, true, true, nullptr,
         nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,true,To connect as admin, please use your account name "
          "and try again. Display name is not supported.,)",
          "GetOSCDialogResult(live)"}},
        {"attended support, blank password", 0x00, 3, 5, 20, 0, "", true, true, true, nullptr,
         nullptr, false, 0,
         {"RenderWindow_ShowOSCDialog(live,true,This action requires an account with a non-blank "
          "password. Please try again.,)",
          "GetOSCDialogResult(live)"}},
        {"attended support, rejected", 0x00, 3, 5, 1, 0, "", true, true, true, nullptr, nullptr,
         false, 315, {}},
        {"attended support on a Linux computer", 0x08, 3, 4, 17, 0, "", true, true, true, nullptr,
         nullptr, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseUserSettings();
        // Without this, credentials stored for one row would still be found by the next, and a row
        // that expects a dialog would be answered from the settings.
        GetUserSettings().lock()->Remove(kAccount);
        SetPolicy(c.saveCredentialPolicy, c.saveCodePolicy);
        // Only the user name differs between rows, because it is the value compared with the
        // account. Password, domain and the save flag are written with it so that the stored set
        // is complete.
        if (c.savedUser) {
            SaveEnciphered("osAcct", c.savedUser);
            SaveEnciphered("osPwd", "saved-pwd");
            SaveEnciphered("oSDomain", "saved-dom");
            GetUserSettings().lock()->SetValue(Key("osSaveCredentials"), true);
        }
        window_->Clear();
        // The typed values differ from the saved and launch-link ones, so the checks below can
        // tell from the connection parameters which source was used.
        window_->SetOsAnswer({"typed-user", "typed-pwd", "typed-dom", false, c.answerCancelled});
        window_->SetSecurityCodeAnswer({"typed-code", false, c.answerCancelled});
        // This answer starts with an "accepted" flag, while the two above end with a "cancelled"
        // flag, hence the negation.
        window_->SetPersonalCodeAnswer({!c.answerCancelled, "pcode-1"});
        ConnectionInfo info = Info(c.forceAuth);
        info.server.permission = c.permission;
        info.server.os = c.os;
        auto s = Make(info);
        // Setting the last answer directly stands for a handshake that already failed once. It has
        // to happen before RequestPassword, which picks the dialog and its message from these
        // three fields.
        s->lastAuthAck = c.lastAck;
        s->authErrorCode = c.errorCode;
        s->authErrorMessage = c.errorMessage;
        if (c.launchCode)
            s->launchParams["securitycode"] = c.launchCode;
        EXPECT_EQ(s->RequestPassword(c.retry), c.expected);
        // The whole list is compared, so a dialog too many fails as well as a missing one. An
        // empty list shows that the values came from the settings or the launch link, or that none
        // were wanted.
        EXPECT_EQ(window_->Names(), c.calls);
        const ConnParam& p = s->GetConnParam();
        // The value checks apply only to rows that took the path in question. Two calls ending in
        // GetOSCDialogResult mean that the user typed OS credentials; with no calls at all, the
        // parameters must hold the saved user or the launch-link code.
        if (c.expected == 0 && c.calls.size() == 2 && c.calls[1] == "GetOSCDialogResult(live)") {
            EXPECT_EQ(p.osAcct, "typed-user");
            EXPECT_EQ(p.osPwd, "typed-pwd");
            EXPECT_EQ(p.osDomain, "typed-dom");
        }
        if (c.expected == 0 && c.savedUser && c.calls.empty()) {
            EXPECT_EQ(p.osAcct, c.savedUser);
        }
        if (c.launchCode && c.calls.empty()) {
            EXPECT_EQ(p.securityCode, c.launchCode);
        }
        if (c.lastAck == 13 && c.expected == 0) {
            EXPECT_EQ(p.personalCode, "pcode-1");
        }
    }
}

TEST_F(SessionConnect, AMainWindowThatIsGoneCancelsTheDialogs) {
    // The two values cover the security code dialog and the OS dialog. The window is destroyed
    // after the session was built on it and before the question is asked, so the session has to
    // notice that its window is gone; the result is 9, the same as for a dialog the user
    // cancelled.
    for (uint8_t forceAuth : {uint8_t{0x04}, uint8_t{0x08}}) {
        auto gone = std::make_unique<RecordingMainWindow>();
        auto s = Make(Info(forceAuth), nullptr, gone.get());
        gone.reset();
        EXPECT_EQ(s->RequestPassword(false), 9) << int(forceAuth);
    }
}

// Saving takes two steps: RequestPassword puts the typed values and the user's choice into the
// session, and DoAuthCheckResponse writes or removes the stored values once the agent has
// answered. Values the agent called wrong therefore never replace stored ones.
TEST_F(SessionConnect, AcceptedAnswersSaveTheCredentialsTheUserKept) {
    // Security code typed and kept.
    window_->SetSecurityCodeAnswer({"code-4711", true, false});
    auto s = Make(Info(0x04));
    ASSERT_EQ(s->RequestPassword(false), 0);
    ORLA_MSG reply;
    const std::string accepted = OrlaOf(AuthAnswer(0));
    sessionwire::ReadOrla(reinterpret_cast<const uint8_t*>(accepted.data()), accepted.size(), reply);
    EXPECT_EQ(s->DoAuthCheckResponse(reply), 0);
    EXPECT_EQ(Deciphered("SecurityCode"), "code-4711");
    // The stored text must differ from the typed code, which together with the line above shows
    // that the value was written enciphered.
    EXPECT_NE(Saved("SecurityCode").toString().toStdString(), "code-4711");
    EXPECT_TRUE(Saved("saveSecurityCode").toBool());
    GetUserSettings().lock()->Sync();  // the file follows the values
    struct stat st {};
    ASSERT_EQ(::stat(SettingsPath().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. 0600 means that only the owner
    // may read or write the file that holds the credentials.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Typed again with "save" cleared: the agent's acceptance forgets them.
    window_->SetSecurityCodeAnswer({"code-4711", false, false});
    auto again = Make(Info(0x04));
    // The code saved above is still stored at this point. Asking as a retry brings in the newly
    // typed answer, whose save flag is off, and the accepted reply then removes both keys.
    ASSERT_EQ(again->RequestPassword(true), 0);
    EXPECT_EQ(again->DoAuthCheckResponse(reply), 0);
    EXPECT_FALSE(GetUserSettings().lock()->Contains(Key("SecurityCode")));
    EXPECT_FALSE(GetUserSettings().lock()->Contains(Key("saveSecurityCode")));

    // OS credentials are saved on results 0, 9 and 13, not on others.
    for (uint8_t result : {12, 0, 9, 13}) {
        // Result 12 runs first and must leave nothing behind. For 9 and 13 the session is not
        // accepted yet, but these answers do not say the OS credentials were wrong, so they are
        // kept.
        SCOPED_TRACE(int(result));
        // Each pass starts with empty settings. Otherwise the values saved for 0 would still be
        // there for 9 and 13, and the check would hold whatever those answers did.
        GetUserSettings().lock()->Remove(kAccount);
        window_->SetOsAnswer({"os-user", "os-pwd", "os-dom", true, false});
        auto os = Make(Info(0x08));
        ASSERT_EQ(os->RequestPassword(false), 0);
        const std::string answer = OrlaOf(AuthAnswer(result));
        ORLA_MSG msg;
        sessionwire::ReadOrla(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), msg);
        // The return value is left aside because it differs by design: 9 and 13 give non-zero
        // codes although the credentials are saved. AnswerResultTable checks the codes.
        os->DoAuthCheckResponse(msg);
        const bool saved = result != 12;
        EXPECT_EQ(GetUserSettings().lock()->Contains(Key("osAcct")), saved);
        if (saved) {
            EXPECT_EQ(Deciphered("osAcct"), "os-user");
            EXPECT_EQ(Deciphered("osPwd"), "os-pwd");
            EXPECT_EQ(Deciphered("oSDomain"), "os-dom");
            EXPECT_TRUE(Saved("osSaveCredentials").toBool());
        }
    }

    // A value typed in this session is not replaced by the saved one.
    auto typed = Make(Info(0x08));
    // Loading fills field by field. The user name is already set and stays, while the empty
    // password is taken from the settings, where the last pass of the loop above left "os-pwd".
    // Clearing the settings after that loop would break this part.
    typed->GetConnParam().osAcct = "typed-now";
    EXPECT_TRUE(typed->LoadOSCredentials());
    EXPECT_EQ(typed->GetConnParam().osAcct, "typed-now");
    EXPECT_EQ(typed->GetConnParam().osPwd, "os-pwd");
}

TEST_F(SessionConnect, ProofDigestTable) {
    // 40 hex digits stand for 20 bytes, and the loop below turns each pair into one byte. The
    // session has to hash these bytes and not the digits.
    const std::string credential40 = "00112233445566778899aabbccddeeff00112233";
    std::string credentialBytes;
    for (size_t i = 0; i < 40; i += 2)
        credentialBytes += static_cast<char>(std::stoi(credential40.substr(i, 2), nullptr, 16));
    // "hashed" holds the input of the final SHA-1 in the clear, so a row shows what goes into the
    // proof. Kind 1 uses account and password, forceAuth bit 6 (0x40) pairs the account with the
    // credential, and kinds 2 and 3 use the share token with the credential.
    struct Case {
        const char* name;
        int32_t kind;
        uint8_t forceAuth;
        std::string credential;
        bool skipSecurityCode;
        std::string hashed;
    };
    const std::string code = "sec-code";
    // A credential of the wrong length is replaced as a whole: 39 digits give 20 zero bytes, not
    // 19 decoded ones. The security code is hashed on its own first, and its 20 digest bytes are
    // appended before the outer hash. That happens only with 0x04 set, 0x08 clear and
    // skipSecurityCode false.
    const std::vector<Case> cases = {
        {"account and password", 1, 0, credential40, true, std::string(kAccount) + kPassword},
        {"bit 6 hashes the credential", 0, 0x40, credential40, true,
         std::string(kAccount) + credentialBytes},
        {"share token and credential", 2, 0, credential40, true, "share-tok" + credentialBytes},
        {"39 digits give 20 zero bytes", 3, 0, credential40.substr(0, 39), true,
         "share-tok" + std::string(20, '\0')},
        {"security code appended for the streamer", 1, 0x04, "", false,
         std::string(kAccount) + kPassword + Sha1Digest(code)},
        {"not for the multi-session request", 1, 0x04, "", true,
         std::string(kAccount) + kPassword},
        {"not when OS credentials are wanted too", 1, 0x0C, "", false,
         std::string(kAccount) + kPassword},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionInfo info = Info(c.forceAuth, c.kind);
        info.server.share_token = "share-tok";
        info.credential = c.credential;
        auto s = Make(info);
        s->GetConnParam().securityCode = code;
        uint8_t digest[20] = {};
        EXPECT_TRUE(s->GetPasswordSha1Hash(digest, 20, false, c.skipSecurityCode));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 20), Sha1Digest(c.hashed));
    }
}

// ---- Multi-session authentication ----

TEST_F(SessionConnect, MultiSessionRequestBytesAndQuicSwitch) {
    // The permission decides which switches count: 0 goes with policy item 6 and the account key
    // EnableQuicCentralize, 1 with policy item 7 and EnableQuicQAP. An account key overrides the
    // policy, and the computer's own EnableQuic overrides the account key. "3" in the request
    // means QUIC is offered, "0" that it is not.
    struct Case {
        const char* name;
        uint8_t permission;
        const char* settingKey;  // account or computer key set to `value`
        bool computerKey;
        bool value;
        const char* quic;
    };
    const std::vector<Case> cases = {
        {"policy item 6 (off in the fixture)", 0, nullptr, false, false, "0"},
        {"attended support: policy item 7 (on)", 1, nullptr, false, false, "3"},
        {"EnableQuicCentralize on", 0, "EnableQuicCentralize", false, true, "3"},
        {"EnableQuic of the computer wins", 0, "EnableQuic", true, false, "0"},
        {"EnableQuicQAP off", 1, "EnableQuicQAP", false, false, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GetUserSettings().lock()->Remove(kAccount);
        if (c.settingKey) {
            // The account key is switched on first so that the expected "0" can come only from the
            // computer's key. The policy alone would also give "0" and the row would prove
            // nothing.
            if (std::string(c.settingKey) == "EnableQuic")
                GetUserSettings().lock()->SetValue(
                    UserSettings::AccountKey(kAccount, "EnableQuicCentralize"), true);
            GetUserSettings().lock()->SetValue(
                c.computerKey ? Key(c.settingKey) : UserSettings::AccountKey(kAccount, c.settingKey),
                c.value);
        }
        auto client = std::make_shared<CaptureClient>();
        ConnectionInfo info = Info(0, 1);
        info.server.permission = c.permission;
        auto s = Make(info, client);
        // The answer waits in the link before the request is sent. Its refusal ends the handshake
        // after a single frame, so exactly one captured frame is left to examine.
        client->Feed(MultiReply(1, "{}"));
        EXPECT_EQ(OffGui([&] { return s->AuthCheck(2); }), 349);
        const auto sent = client->Sent();
        ASSERT_EQ(sent.size(), 1u);
        const std::string& frame = sent[0];
        // 1564 is the TLV header (4), the handshake header (4), the digest (20) and the JSON field
        // (1536).
        ASSERT_EQ(frame.size(), 1564u);
        // 20 00 18 06 is TLV type 32 with the length 0x0618 = 1560, low byte first. 00 19 06 14 is
        // handshake type 25 with the length 0x0614 = 1556, high byte first. The two headers use
        // opposite byte orders.
        EXPECT_EQ(Hex(frame.substr(0, 8)), "2000180600190614");
        const std::string body = BodyOf(frame);
        EXPECT_EQ(body.substr(0, 20), Sha1Digest(std::string(kAccount) + kPassword));
        const std::string json = CStr(body, 20, 1536);
        // The text is compared as a whole, so indentation, key order and the final newline are
        // fixed as well.
        EXPECT_EQ(json, std::string("{\n    \"command\": \"newSession\",\n    \"quicVersion\": \"") +
                            c.quic +
                            "\",\n    \"type\": \"file\",\n    \"uuid\": \"client-uuid-1\"\n}\n");
        // The JSON sits in a field of fixed size. The search starts right behind the text, at 20
        // plus its length, and must find nothing but zeros up to the end of the body.
        EXPECT_EQ(body.find_first_not_of('\0', 20 + json.size()), std::string::npos);
        EXPECT_EQ(s->GetConnParam().enableQuic, std::string(c.quic) == "3");
    }
}

// Only a multi-session answer with its status byte accepts the session:
// a cut reply or another message fails it, and no connection is made from
// the relay details it may carry.
TEST_F(SessionConnect, AReplyThatIsNoMultiSessionAnswerFails) {
    const std::string json = R"({"relay_info": {"fqdn": "evil", "port": 1}})";
    // The first payload is shorter than the 4-byte handshake header and is built with an explicit
    // length because of its zero bytes. The last one is complete and carries status 0 with usable
    // relay details, so the message type alone must make it fail.
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"three bytes", std::string("\x00\x1a\x00", 3)},
        {"header without body", Orla(26, "")},
        {"another message type", Orla(14, std::string(1, '\0') + json + '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<CaptureClient>();
        auto s = Make(Info(0, 1), client);
        client->Feed(Frame(32, c.payload));
        EXPECT_EQ(OffGui([&] { return s->AuthCheck(2); }), kMultiSessionWrongReply);
        // Neither the relay address of the reply nor a connection manager may remain in the
        // session once the reply was refused.
        EXPECT_NE(s->GetConnParam().relayHost, "evil");
        EXPECT_EQ(s->ConnectionManager(), nullptr);
        EXPECT_TRUE(Logged("[Multi-relay] Server response failed,  MsgType="));
    }
}

TEST_F(SessionConnect, MultiSessionReplyTable) {
    // Each row parses one accepted reply. "before" puts earlier values into the connection
    // parameters so that "check" can tell a cleared field from an untouched one, and logLine is
    // null where no line is expected.
    struct Case {
        const char* name;
        bool quicAllowed;
        bool hostline;
        bool websocketSetting;
        std::string json;
        std::function<void(ConnParam&)> before;
        std::function<void(const ConnParam&, TestSession&)> check;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"quic_info without version", true, false, false,
         R"({"relay_info": {"fqdn": "r1", "port": 443, "relay_key_qxc": "ReplyKey-abcdefghijklmnop"},
             "quic_info": {"server_host": "q1", "server_port": 3478}})",
         nullptr,
         [](const ConnParam& p, TestSession& s) {
             // A quic_info without a version still turns QUIC on and leaves the stored version at
             // 0. The key comes from the relay_info of the same reply.
             EXPECT_EQ(p.quicVersion, 0);
             EXPECT_EQ(p.quicServerHost, "q1");
             EXPECT_EQ(p.quicServerPort, 3478);
             EXPECT_EQ(p.quicKey, "ReplyKey-abcdefghijklmnop");
             EXPECT_TRUE(s.IsFeatureSupported(33));
         },
         "QUIC enabled"},
        {"version 2", true, false, false,
         R"({"quic_info": {"version": 2, "server_host": "q1", "server_port": 3478}})", nullptr,
         [](const ConnParam& p, TestSession& s) {
             // A stated version other than 3, here 2, counts as no QUIC support: the version is
             // stored as 0 and neither the key nor bit 33 is set.
             EXPECT_EQ(p.quicVersion, 0);
             EXPECT_TRUE(p.quicKey.empty());
             EXPECT_FALSE(s.IsFeatureSupported(33));
         },
         "Streamer does not support QUIC.."},
        {"version 3 with port 0", true, false, false,
         R"({"quic_info": {"version": 3, "server_host": "q1", "server_port": 0}})",
         [](ConnParam& p) { p.quicKey = "old-key"; },
         [](const ConnParam& p, TestSession& s) {
             // The version is accepted before the server address is looked at. Port 0 then stops
             // the QUIC setup, so version 3 remains, the earlier key is untouched and bit 33 stays
             // off.
             EXPECT_EQ(p.quicVersion, 3);
             EXPECT_EQ(p.quicKey, "old-key");
             EXPECT_FALSE(s.IsFeatureSupported(33));
         },
         "Invalid quic server info."},
        {"QUIC not allowed", false, false, false,
         R"({"quic_info": {"version": 3, "server_host": "q1", "server_port": 3478}})", nullptr,
         [](const ConnParam& p, TestSession& s) {
             EXPECT_TRUE(p.quicServerHost.empty());
             EXPECT_TRUE(s.IsFeatureSupported(33));  // set before, left alone
         },
         nullptr},
        {"wss URL", false, false, false,
         R"({"relay_info": {"fqdn": "r0", "enforce_qxc_relay_url": "wss://relay1:8443/ws"}})",
         nullptr,
         [](const ConnParam& p, TestSession&) {
             // The enforced URL wins over the fqdn "r0" of the same reply. It splits into host
             // relay1, port 8443 and path /ws, and the wss scheme selects websocket.
             EXPECT_EQ(p.relayHost, "relay1");
             EXPECT_EQ(p.relayPort, 8443);
             EXPECT_TRUE(p.useWebsocket);
             EXPECT_EQ(p.websocketPath, "/ws");
         },
         nullptr},
        {"https URL clears websocket", false, false, false,
         R"({"relay_info": {"enforce_qxc_relay_url": "https://relay1"}})",
         [](ConnParam& p) {
             p.useWebsocket = true;
             p.websocketPath = "/old";
         },
         [](const ConnParam& p, TestSession&) {
             // An https URL is valid but not a websocket one, so the earlier websocket fields are
             // cleared. With no port in the URL the port is stored as 0.
             EXPECT_EQ(p.relayHost, "relay1");
             EXPECT_EQ(p.relayPort, 0);
             EXPECT_FALSE(p.useWebsocket);
             EXPECT_TRUE(p.websocketPath.empty());
         },
         nullptr},
        {"rejected URL keeps the earlier websocket fields", false, false, false,
         R"({"relay_info": {"fqdn": "r2", "port": 444, "enforce_qxc_relay_url": "ftp://x"}})",
         [](ConnParam& p) {
             p.useWebsocket = true;
             p.websocketPath = "/old";
         },
         [](const ConnParam& p, TestSession&) {
             // An ftp URL is refused and the plain fqdn and port apply. Websocket fields from
             // before stay as they were, unlike after an https URL and unlike
             // RequestNewSessionInfo, which clears the flag in the same situation.
             EXPECT_EQ(p.relayHost, "r2");
             EXPECT_EQ(p.relayPort, 444);
             EXPECT_TRUE(p.useWebsocket);
             EXPECT_EQ(p.websocketPath, "/old");
         },
         nullptr},
        {"rejected URL with UseWebsocket", false, false, true,
         R"({"relay_info": {"fqdn": "r2", "port": 444, "enforce_qxc_relay_url": "ftp://x"}})",
         nullptr,
         [](const ConnParam& p, TestSession&) {
             // With the UseWebsocket setting on, the host still comes from the reply but its port
             // 444 is dropped for 0, and websocket is used.
             EXPECT_EQ(p.relayHost, "r2");
             EXPECT_EQ(p.relayPort, 0);
             EXPECT_TRUE(p.useWebsocket);
         },
         nullptr},
        {"gateway relay of the self-hosted edition", false, true, false,
         R"({"relay_info": {"fqdn": "r2", "port": 444}})",
         [](ConnParam& p) { p.useGatewayRelay = true; },
         [](const ConnParam& p, TestSession&) {
             // Host and port come from the gateway address given in SetUp and not from the reply.
             // The row has both the host-line setting and useGatewayRelay switched on.
             EXPECT_EQ(p.relayHost, "gateway.example");
             EXPECT_EQ(p.relayPort, 4433);
         },
         "GatewayRelay - use gateway as relay."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set("host-line", c.hostline);
        Set("UseWebsocket", c.websocketSetting);
        auto s = Make(Info());
        // Bit 33 starts at the opposite of quicAllowed. Where QUIC is allowed, a set bit must come
        // from the reply; where it is not, a bit that is still set shows that quic_info was not
        // looked at.
        s->SetFeature(33, !c.quicAllowed);
        if (c.before)
            c.before(s->GetConnParam());
        EXPECT_EQ(s->ParseMultiSessionsAuthAck(0, c.json, c.quicAllowed), 0);
        c.check(s->GetConnParam(), *s);
        if (c.logLine) {
            EXPECT_TRUE(Logged(c.logLine));
        }
    }
    // Both settings are switched off again because the checks below and other tests expect the
    // plain relay path.
    Set("host-line", false);
    Set("UseWebsocket", false);

    // Rejected: nothing changes. Unparsable: only quicVersion.
    auto s = Make(Info());
    ConnParam& p = s->GetConnParam();
    p.relayHost = "keep";
    p.quicVersion = 3;
    // A refusal returns before the JSON is read, so the host and even the quicVersion preset above
    // survive. The text after it is different: it does not parse, yet the result is 0 and
    // quicVersion is reset.
    EXPECT_EQ(s->ParseMultiSessionsAuthAck(1, R"({"relay_info": {"fqdn": "r9"}})", true), 349);
    EXPECT_EQ(p.relayHost, "keep");
    EXPECT_EQ(p.quicVersion, 3);
    // A copy is needed here, since p refers to the session's own parameters and changes with the
    // next call.
    const ConnParam before = p;
    EXPECT_EQ(s->ParseMultiSessionsAuthAck(0, "{not json", true), 0);
    EXPECT_EQ(p.quicVersion, 0);
    ConnParam expected = before;
    expected.quicVersion = 0;
    EXPECT_EQ(p.relayHost, expected.relayHost);
    EXPECT_EQ(p.relayKey, expected.relayKey);
    EXPECT_EQ(p.useWebsocket, expected.useWebsocket);
    EXPECT_TRUE(Logged("[Multi-sessions] parse data failed"));

    // A fresh record's defaults.
    const ConnParam fresh;
    // A default-constructed record tries STUN and a direct path but not TURN, and gives QUIC 3000
    // ms. The sessions in this test start from these values.
    EXPECT_TRUE(fresh.enableStun);
    EXPECT_TRUE(fresh.enableDirect);
    EXPECT_FALSE(fresh.enableTurn);
    EXPECT_EQ(fresh.quicWaitMs, 3000);
}

// ---- Streamer request ----

TEST_F(SessionConnect, StreamerRequestBytes) {
    // The digit 2 is the eleventh from the right, so the value is 2 * 16^10 = 2^41. In the JSON
    // request it appears as the 4 at the end of featureOp, 00280804; without team bits the
    // encoder-profile test gets 00280800.
    data_->SetTeamFeatureBits("0000020000000000");  // bit 41
    // All request types start with the same 80 bytes. Type 18 adds a JSON field of 1536 bytes,
    // 1616 in all, and type 17 adds fixed fields up to 680. Bit 0x20 of forceAuth selects JSON,
    // and bit 0x10 decides whether OS credentials are included.
    struct Case {
        const char* name;
        uint8_t forceAuth;
        uint16_t type;
        size_t bodySize;
    };
    const std::vector<Case> cases = {
        {"0x30: JSON with the OS keys", 0x30, 18, 1616},
        {"0x20: JSON without them", 0x20, 18, 1616},
        {"0x10: fixed fields", 0x10, 17, 680},
        {"none: basic part only", 0x00, 13, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::make_shared<CaptureClient>();
        SessionParts parts;
        parts.clientUuid = "client-uuid-1";
        parts.clientName = std::string(40, 'N');
        auto s = Make(Info(c.forceAuth), client, nullptr, parts);
        ConnParam& p = s->GetConnParam();
        // The user name (300) and the client name (40) are longer than their fields on purpose.
        // They must be cut to 256 and 31 characters so that the closing NUL still fits.
        p.osAcct = std::string(300, 'u');
        p.osPwd = "os-pwd";
        p.osDomain = "os-dom";
        p.personalCode = "pc-1";
        client->Feed(AuthAnswer(0));
        uint8_t digest[20];
        for (int i = 0; i < 20; ++i)
            digest[i] = static_cast<uint8_t>(i + 1);
        EXPECT_EQ(OffGui([&] { return s->DoAuthCheck(digest, 20); }), 0);
        const auto sent = client->Sent();
        ASSERT_EQ(sent.size(), 1u);
        const std::string orla = OrlaOf(sent[0]);
        EXPECT_EQ(static_cast<uint8_t>(orla[1]), c.type);
        const std::string body = BodyOf(sent[0]);
        // The body size is checked before the fields, since the offsets below would throw in
        // substr if the body were too short.
        ASSERT_EQ(body.size(), c.bodySize);
        EXPECT_EQ(body.substr(0, 20), std::string(reinterpret_cast<char*>(digest), 20));
        // Server native resolution: 1024 x 768, the native byte.
        EXPECT_EQ(Hex(body.substr(20, 4)), "04000300");
        // Byte 42 is the flag for native resolution and byte 43 the one for fitting the picture to
        // the window. The name field follows at 44, and its last byte, 75, must be the NUL.
        EXPECT_EQ(body[42], 1);
        EXPECT_EQ(body[43], 0);
        EXPECT_EQ(CStr(body, 44, 32), std::string(31, 'N'));
        EXPECT_EQ(body[75], '\0');
        if (c.type == 17) {
            // The fixed fields follow each other without gaps: domain at 80 (257 bytes), user at
            // 337 (257), password at 594 (65) and the 20-byte digest of the personal code at 659.
            // The cut user name ends at 337 + 256 = 593, where the NUL must be.
            EXPECT_EQ(CStr(body, 80, 257), "os-dom");
            EXPECT_EQ(CStr(body, 337, 257), std::string(256, 'u'));
            EXPECT_EQ(body[593], '\0');
            EXPECT_EQ(CStr(body, 594, 65), "os-pwd");
            EXPECT_EQ(body.substr(659, 20), Sha1Digest("pc-1"));
        }
        if (c.type == 18) {
            const QJsonObject j =
                QJsonDocument::fromJson(QByteArray::fromStdString(CStr(body, 80, 1536))).object();
            // The credentials are set in the session for every row, so their absence with 0x20
            // shows that they were held back and not merely empty.
            EXPECT_EQ(j.contains("osAcct"), c.forceAuth == 0x30);
            EXPECT_EQ(j.contains("pCode"), c.forceAuth == 0x30);
            EXPECT_EQ(j.value("uuid").toString(), "client-uuid-1");
            EXPECT_EQ(j.value("featureOp").toString(), "00280804");
            EXPECT_EQ(j.value("hideBubble").toInt(), 1);  // the fixture hides the bubble
            EXPECT_EQ(j.value("featureVersion").toInt(), 50659840);
            EXPECT_EQ(j.value("usbOp").toString(), "0002");
            EXPECT_TRUE(j.value("encoderProfile").isDouble());
            EXPECT_FALSE(j.contains("multiVideoStream"));
            EXPECT_FALSE(j.contains("session_notification"));
        }
    }
}

TEST_F(SessionConnect, ResolutionAndProfileChoices) {
    // A launch-link number that is not known, here 9, gives the same result as 2.
    EXPECT_EQ(Session::MapUriResolution(9), 6);
    EXPECT_EQ(Session::MapUriResolution(3), 7);
    EXPECT_EQ(Session::MapUriResolution(2), 6);

    // Launch link "resolution" 3: the primary screen (Xvfb 1920x1080), fit.
    auto client = std::make_shared<CaptureClient>();
    auto s = Make(Info(0), client);
    // The stored size is set too, so that the result shows the launch link taking precedence over
    // it.
    s->serverInfo.view.resolution = "800*600";
    s->launchParams["resolution"] = "3";
    client->Feed(AuthAnswer(0));
    uint8_t digest[20] = {};
    ASSERT_EQ(OffGui([&] { return s->DoAuthCheck(digest, 20); }), 0);
    std::string body = BodyOf(client->Sent().at(0));
    // Width and height are sent high byte first: 0x0780 is 1920 and 0x0438 is 1080.
    EXPECT_EQ(Hex(body.substr(20, 4)), "07800438");
    EXPECT_EQ(body[42], 0);
    EXPECT_EQ(body[43], 1);
    EXPECT_EQ(s->requestedWidth, 1920);

    // A stored "1280*800": its row and fit flag.
    client = std::make_shared<CaptureClient>();
    s = Make(Info(0), client);
    s->serverInfo.view.resolution = "1280*800";
    client->Feed(AuthAnswer(0));
    ASSERT_EQ(OffGui([&] { return s->DoAuthCheck(digest, 20); }), 0);
    body = BodyOf(client->Sent().at(0));
    // 0x0500 is 1280 and 0x0320 is 800, read from the text "1280*800" of the stored view settings.
    EXPECT_EQ(Hex(body.substr(20, 4)), "05000320");
    EXPECT_EQ(body[43], 1);
}

TEST_F(SessionConnect, EncoderProfileFromTheTeamProfileAndSettings) {
    // The saved quality stays 3 for the whole test. The three requests differ only in team data
    // and computer kind, so a changed encoderProfile comes from those.
    GetUserSettings().lock()->SetValue(UserSettings::AccountKey(kAccount, "VideoQuality"), 3);
    // Packs a type-18 request without sending it and returns the parsed JSON together with the
    // quality the session settled on, so that what is announced and what is used can be compared.
    auto request = [&](int32_t kind) {
        auto s = Make(Info(0x20, kind));
        sessionwire::AuthCredentials creds;
        std::string json;
        EXPECT_TRUE(s->PackAuthRequestInfo(18, false, creds, json));
        return std::make_pair(QJsonDocument::fromJson(QByteArray::fromStdString(json)).object(),
                              s->videoQualityProfile.load());
    };
    // No team profile: the number 0, and the saved value is not read.
    auto [none, noneProfile] = request(0);
    // The JSON type matters here: without a team profile the field is a number, with one it is a
    // string such as "0" or "3".
    EXPECT_TRUE(none.value("encoderProfile").isDouble());
    EXPECT_EQ(none.value("encoderProfile").toInt(), 0);
    EXPECT_EQ(noneProfile, -1);
    EXPECT_EQ(none.value("featureOp").toString(), "00280800");

    TeamRecord main;
    main.kind = kTeamKindMain;
    main.name = "Main";
    main.role = "admin";
    main.type_name = "teamline_team";
    main.feature_json = testsupport::ReadFile(testsupport::SourceDir() +
                                              "/tests/fixtures/team_features_main.json");
    data_->SetTeams(kAccount, {main});
    data_->SetTeamFeatureBits("0000020000000000");  // account bit 41
    // Attended-support profile 1 (bit 0 only): a saved 3 becomes 0.
    auto [support, supportProfile] = request(kServerKindSupport);
    EXPECT_EQ(support.value("encoderProfile").toString(), "0");
    EXPECT_EQ(supportProfile, 0);
    // Profile 3 (bits 0 and 1): the saved 3 stays, bit 12 is offered.
    auto [own, ownProfile] = request(0);
    EXPECT_EQ(own.value("encoderProfile").toString(), "3");
    EXPECT_EQ(ownProfile, 3);
    // 0x00281804 is the plain 0x00280800 plus 0x1000, the bit 12 offered with profile 3, plus 0x4
    // from the account's bit 41.
    EXPECT_EQ(own.value("featureOp").toString(), "00281804");
    EXPECT_TRUE(own.contains("sessionPermission"));
}

TEST_F(SessionConnect, FeatureOptionsAndMessageTypes) {
    auto s = Make(Info());
    // All ten bits are set beforehand so that the parse has to clear nine of them. The options
    // word 0x4000 leaves only bit 5, file transfer; a parser that merely added bits would fail
    // here.
    for (int bit = 0; bit <= 9; ++bit)
        s->SetFeature(bit, true);
    s->ParseFeatureOpt(0x4000);
    for (int bit = 0; bit <= 9; ++bit)
        EXPECT_EQ(s->IsFeatureSupported(bit), bit == 5) << bit;
    EXPECT_EQ(s->fileTransferStatus.load(), 4);
    for (const char* label : {"support av sync : 0", "support file transfer : 1",
                              "support file transfer 2 : 0", "Request permission extending : 0"})
        EXPECT_TRUE(Logged(label)) << label;

    // Each row holds the connection kind, the type of the request and the type of its answer.
    // Kinds without a pair of their own, such as 0 and 7, use 25 and 26, the pair seen in the
    // handshake tests above.
    const int kinds[][3] = {{2, 29, 30}, {3, 27, 28}, {4, 31, 32}, {1, 25, 26}, {0, 25, 26},
                            {7, 25, 26}};
    for (const auto& k : kinds) {
        EXPECT_EQ(Session::GetMultiSessionMsgType(k[0], false), k[1]);
        EXPECT_EQ(Session::GetMultiSessionMsgType(k[0], true), k[2]);
    }
}

// ---- Streamer answers ----

TEST_F(SessionConnect, AnswerResultTable) {
    // lastAck is what the session remembers for the next RequestPassword. Results that lead to
    // another question or end the attempt there (1, 12, 13, 17, 18, 20) are kept, the others reset
    // it to 0. A result without a meaning of its own, like 77, gives 378 and is named in the log
    // line.
    struct Case {
        uint8_t result;
        int code;
        const char* line;
        uint8_t lastAck;
        int64_t kibana4;  // -1: not recorded
    };
    const std::vector<Case> cases = {
        {1, 360, "auth reject", 1, -1},
        {2, 367, "one client has connected to the server", 0, 401},
        {3, 370, "Connection failed. Feature not support.", 0, 402},
        {9, 368, "The user at the computer refused the connection.", 0, -1},
        {10, 369, "did not respond to your connection request.", 0, -1},
        {12, 361, "wrong OSC ", 12, -1},
        {13, 362, "wrong PSC", 13, -1},
        {15, 371, "Waiting for restarting QAP as admin.", 0, -1},
        {16, 372, "Waiting for request permission.", 0, -1},
        {17, 363, "wrong OSC ", 17, -1},
        {18, 365, "elevation failed OSC display name", 18, -1},
        {20, 393, "auth reject null password", 20, -1},
        {77, 378, "Can not connect to the server.(77)", 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.result));
        auto s = Make(Info());
        // 99 is not among the expected values, so both outcomes, keeping the result and resetting
        // to 0, are visible as a change.
        s->lastAuthAck = 99;
        const std::string answer = OrlaOf(AuthAnswer(c.result));
        ORLA_MSG msg;
        sessionwire::ReadOrla(reinterpret_cast<const uint8_t*>(answer.data()), answer.size(), msg);
        EXPECT_EQ(s->DoAuthCheckResponse(msg), c.code);
        EXPECT_EQ(s->lastAuthAck, c.lastAck);
        EXPECT_TRUE(Logged(c.line));
        if (c.kibana4 >= 0) {
            EXPECT_EQ(s->GetKibanaConnect()->GetValue(4), c.kibana4);
            EXPECT_EQ(s->GetKibanaConnect()->GetValue(5), c.code);
        }
    }
}

TEST_F(SessionConnect, ErrorAnswersAndAcceptedJson) {
    // Evaluates a whole captured-style frame: the TLV header is stripped and the handshake message
    // is read before the session judges it, in the same steps a received answer goes through.
    auto evaluate = [&](TestSession& s, const std::string& frame) {
        const std::string orla = OrlaOf(frame);
        ORLA_MSG msg;
        sessionwire::ReadOrla(reinterpret_cast<const uint8_t*>(orla.data()), orla.size(), msg);
        return s.DoAuthCheckResponse(msg);
    };
    // "error" 5 with result 0: accepted after the change-password line.
    auto a = Make(Info());
    EXPECT_EQ(evaluate(*a, AuthAnswer(0, 0, R"({"error": 5, "message": "Change password"})", 19)),
              0);
    EXPECT_TRUE(Logged("Auth ack err - require change pwd Err(5)[Change password]"));
    EXPECT_EQ(a->authErrorCode, 5);

    // "error" 1 with result 0: the features apply, the result is 373.
    auto b = Make(Info());
    EXPECT_EQ(evaluate(*b, AuthAnswer(0, 0x4000, R"({"error": 1, "message": "off", "file64": 1})",
                                      19)),
              373);
    // The options word and the JSON are applied before error 1 turns the accepted result into 373:
    // 0x4000 gives bit 5 and file64 gives bit 24. In the next case result byte 1 comes first, and
    // bit 5 stays off.
    EXPECT_TRUE(b->IsFeatureSupported(5));
    EXPECT_TRUE(b->IsFeatureSupported(24));
    // With a refusing result byte the error code returns at once.
    auto c = Make(Info());
    EXPECT_EQ(evaluate(*c, AuthAnswer(1, 0x4000, R"({"error": 7, "message": "nope"})", 19)), 374);
    EXPECT_FALSE(c->IsFeatureSupported(5));

    // An accepted JSON answer.
    auto engine = std::make_shared<cmdtest::FakeFileTransfer>();
    SessionParts withEngine;
    // The engine has to be in place before the answer is evaluated, because an accepted answer
    // starts it once and hands it the session key and the block flag.
    withEngine.fileTransfer = engine;
    auto d = Make(Info(), nullptr, nullptr, withEngine);
    d->qapMode = 1;
    const std::string json = R"({"file64": 1, "multiVideoStream": 1, "displayCount": 2,
        "activeDisplayID": 7, "fileSessionID": "fs-1", "sessionKey": "sk-1",
        "featureOp": "00081800", "multiVideoType": 1, "qapPrivilegeState": 2,
        "remoteUSB": 1, "usbOp": "0002"})";
    EXPECT_EQ(evaluate(*d, AuthAnswer(0, 0x4000, json)), 0);
    for (int bit : {24, 25, 44, 59, 60, 72, 39, 29})
        EXPECT_TRUE(d->IsFeatureSupported(bit)) << bit;
    EXPECT_EQ(d->activeDisplayId, 7);
    EXPECT_EQ(d->qapPrivilegeState, 2);
    EXPECT_EQ(d->usbOp, 2u);
    EXPECT_EQ(d->sessionKey, "sk-1");
    EXPECT_EQ(d->fileSessionID, "fs-1");
    EXPECT_EQ(engine->engineStarts.load(), 1);
    EXPECT_EQ(engine->sessionKey, "sk-1");
    EXPECT_TRUE(engine->blockFlag);  // feature bit 59
}

TEST_F(SessionConnect, AnswersThatDoNotParseReachTheLogMaskedAndEscaped) {
    // An accepted answer (it carries the session key) and an error answer,
    // both cut off, with control bytes in them.
    struct Case {
        const char* what;
        uint16_t type;
    };
    for (const Case& c : {Case{"accepted", 14}, Case{"error", 19}}) {
        SCOPED_TRACE(c.what);
        auto s = Make(Info());
        // The text breaks off inside a string, so it cannot be parsed and has to be logged as raw
        // text. It contains an escape byte and a line break, which would otherwise reach a
        // terminal or split the log line; they are expected as \x1B and \x0A, and the key's value
        // as three asterisks.
        const std::string json = "{\"sessionKey\": \"Sk-Leak-0123456789abcdef\", \"note\": \"a\x1b[2J\nb";
        const std::string orla = OrlaOf(AuthAnswer(0, 0, json, c.type));
        ORLA_MSG msg;
        sessionwire::ReadOrla(reinterpret_cast<const uint8_t*>(orla.data()), orla.size(), msg);
        s->DoAuthCheckResponse(msg);
        EXPECT_TRUE(Logged("Failed to parse {\"sessionKey\": \"***\", \"note\": \"a\\x1B[2J\\x0Ab"));
        EXPECT_FALSE(Logged("Sk-Leak"));
        EXPECT_FALSE(Logged("\x1b"));
    }
}

TEST_F(SessionConnect, WaitingForTheRemoteUser) {
    auto client = std::make_shared<CaptureClient>();
    auto s = Make(Info(), client);
    // All answers are queued in advance: two that say "still waiting" (16) and one that accepts.
    // The session asks again after each wait, so three requests go out for three answers.
    client->Feed(AuthAnswer(16) + AuthAnswer(16) + AuthAnswer(0));
    EXPECT_EQ(OffGui([&] { return s->WaitForRemoteUser(); }), 0);  // on the connect thread
    // Two waits of 3000 ms each. The second half of the test shows that a wait is made of 100 ms
    // steps.
    EXPECT_EQ(sleptMs_.load(), 6000);
    EXPECT_EQ(client->Sent().size(), 3u);
    EXPECT_EQ(window_->Count("RenderWindow_UpdateUI(live,1,Waiting for remote user to respond to "
                             "the connection request.)"),
              2u);

    // The stop flag during the wait: 372 within one step.
    client = std::make_shared<CaptureClient>();
    sleptMs_ = 0;
    // A weak pointer, because the sleep function is stored in the session itself and a shared one
    // would keep the session alive for good. It is filled only after Make returns, since the
    // function is needed before the session exists; until then a pause only counts.
    std::weak_ptr<TestSession> weak;
    SessionParts parts;
    parts.timing.sleepMs = [&](int ms) {
        sleptMs_ += ms;
        if (auto owner = weak.lock())
            owner->stopFlag.store(true);
    };
    auto stopping = Make(Info(), client, nullptr, parts);
    weak = stopping;
    client->Feed(AuthAnswer(16) + AuthAnswer(0));
    EXPECT_EQ(stopping->WaitForRemoteUser(), 372);
    // The flag goes up during the first step and no further step follows, so the sum is 100 and
    // not 3000. The accepting answer that is already queued is not taken either.
    EXPECT_EQ(sleptMs_.load(), 100);
    EXPECT_EQ(stopping->GetKibanaConnect()->GetValue(5), 372);
}

TEST_F(SessionConnect, StopFlagAfterASuccessfulStepEndsTheHandshake) {
    // Raised while the reply is read: the receive succeeds, the handshake
    // still ends with 327 and no manager is made.
    auto client = std::make_shared<CaptureClient>();
    auto s = Make(Info(), client);
    std::thread stopper([&] {
        // The order is what makes the test certain: the request is out, then the flag is raised,
        // then the answer is fed. Feeding first would let the handshake pass its check before the
        // flag is set.
        client->WaitSent(1);
        s->stopFlag.store(true);
        client->Feed(MultiReply(0, "{}"));
    });
    EXPECT_EQ(OffGui([&] { return s->AuthCheck(1); }), 327);
    stopper.join();
    EXPECT_EQ(s->ConnectionManager(), nullptr);
}

TEST_F(SessionConnect, OversizeRepliesAreReadWithinTheirBodies) {
    // A type-26 reply of 3000 bytes whose text has no NUL.
    auto client = std::make_shared<CaptureClient>();
    auto s = Make(Info(), client);
    std::string text = R"({"relay_info": {"fqdn": "big-relay"}})";
    // With the status byte the body is 1 + 2999 = 3000 bytes. Spaces keep the text valid JSON, so
    // the relay name must still be found although no NUL marks the end.
    text.resize(2999, ' ');
    client->Feed(Frame(32, Orla(26, std::string(1, '\0') + text)));
    client->Feed(AuthAnswer(0, 0, std::string(9976, ' '), 14, false));  // 10,000 body bytes
    EXPECT_EQ(OffGui([&] { return s->AuthCheck(1); }), 0);
    EXPECT_EQ(s->GetConnParam().relayHost, "big-relay");

    // A display name that pushes the type-18 JSON past 1535 bytes: nothing
    // is sent.
    data_->SetProfileStrings("", std::string(1600, 'd'), "");
    client = std::make_shared<CaptureClient>();
    auto big = Make(Info(0x20), client);
    uint8_t digest[20] = {};
    // The JSON field holds 1536 bytes including its NUL, so 1535 characters is the most that fits.
    // A longer text must end the request with 378 before anything is written, because a cut JSON
    // would be of no use to the streamer.
    EXPECT_EQ(OffGui([&] { return big->DoAuthCheck(digest, 20); }), 378);
    EXPECT_TRUE(client->Sent().empty());
    EXPECT_TRUE(Logged("Auth request too long ("));
}

// ---- Extra connections ----

TEST_F(SessionConnect, NewSessionInfo) {
    auto client = std::make_shared<CaptureClient>();
    // The session's clock: the real one until the last step makes every
    // look at it a second later.
    std::atomic<bool> fastClock{false};
    // Once fastClock is set, each look at the clock moves it on by 1000 ms, so the 20 s limit is
    // passed after about twenty looks and not after twenty real seconds.
    std::atomic<int64_t> clock{1000};
    SessionParts parts;
    parts.timing.nowMs = [&] {
        return fastClock ? clock.fetch_add(1000) : static_cast<int64_t>(GetEpochMs());
    };
    auto s = Make(Info(), client, nullptr, parts);
    const std::string complete =
        R"({"request": "newSession",
            "relay_info": {"fqdn": "r3", "port": 8443, "relay_key_qxc": "NewKey-0123456789abcdef"},
            "quic_info": {"version": 3, "server_host": "q3", "server_port": 3478}})";
    // Hands an answer to the session as the receive path would, with a length and no closing NUL.
    // An answer stored before anyone asked is kept for the next request, which lets most steps
    // here run without a second thread.
    auto store = [&](const std::string& json) {
        s->ParseRelayInfo(reinterpret_cast<const uint8_t*>(json.data()),
                          static_cast<uint32_t>(json.size()));
    };

    // A missing result record is refused before anything is sent; an answer to such a request
    // would have no place to go.
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(nullptr, "fileOp"); }), 343);
    EXPECT_TRUE(client->Sent().empty());

    // A left-over answer is taken at once; QUIC off: relay fields only.
    store(complete);
    ConnParam p;
    // Cleared so that the check below shows the request filling in the computer's id.
    p.deviceId.clear();
    // From a worker, as the file and USB connections ask for it.
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&p, "fileOp"); }), 0);
    EXPECT_EQ(p.relayHost, "r3");
    EXPECT_EQ(p.relayPort, 8443);
    EXPECT_EQ(p.relayKey, "NewKey-0123456789abcdef");
    EXPECT_EQ(p.quicVersion, 0);
    EXPECT_TRUE(p.quicServerHost.empty());
    EXPECT_EQ(p.deviceId, kDevice);
    const auto sent = client->Sent();
    // One request makes two writes, the second of which carries the JSON. The counts before + 2
    // and before + 4 further down rest on this.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].substr(4),
              "{\n    \"quicVersion\": \"0\",\n    \"request\": \"newSession\",\n    \"type\": "
              "\"fileOp\"\n}\n");

    // QUIC on: the QUIC fields and bit 33.
    ConnParam q;
    q.enableQuic = true;
    store(complete);
    // This form passes the record as a plain pointer with its size, so the size must be that of
    // the whole ConnParam.
    EXPECT_EQ(OffGui([&] { return s->RequestSessionInfo(std::string("usbOp"), &q, sizeof q); }),
              0);
    EXPECT_EQ(q.quicVersion, 3);
    EXPECT_EQ(q.quicKey, "NewKey-0123456789abcdef");
    EXPECT_TRUE(s->IsFeatureSupported(33));

    // "UseWebsocket" without a URL: the address, port 0, websocket.
    Set("UseWebsocket", true);
    store(R"({"request": "newSession", "relay_info": {"ip_addr": "10.0.0.3", "port": 443}})");
    ConnParam w;
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&w, "fileOp"); }), 0);
    EXPECT_EQ(w.relayHost, "10.0.0.3");
    // The answer names port 443, but with websocket chosen by the setting the port is stored as 0.
    EXPECT_EQ(w.relayPort, 0);
    EXPECT_TRUE(w.useWebsocket);
    Set("UseWebsocket", false);

    // Rejected URL, no setting, no gateway: no websocket, the answer's address.
    store(R"({"request": "newSession", "relay_info": {"fqdn": "r4", "port": 444, "enforce_qxc_relay_url": "ftp://x"}})");
    ConnParam r;
    // Set beforehand so that the flag must be cleared by the request. The reply of the connect
    // handshake leaves it alone in the same case.
    r.useWebsocket = true;
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&r, "fileOp"); }), 0);
    EXPECT_FALSE(r.useWebsocket);
    EXPECT_EQ(r.relayHost, "r4");
    EXPECT_EQ(r.relayPort, 444);

    // Answers that name no kind come back in the order the requests went
    // out: the first answer is the file request's, the second the USB
    // request's, however the two callers happen to wake.
    {
        ConnParam first, second;
        std::atomic<int> firstResult{-1}, secondResult{-1};
        // Frames of the earlier steps are still in the list, so the waits count from here.
        const size_t before = client->Sent().size();
        std::thread a([&] { firstResult = s->RequestNewSessionInfo(&first, "fileOp"); });
        // Waits until both writes of the file request are out before the USB request starts.
        // Without this the two threads could send in either order and the answers could not be
        // assigned.
        client->WaitSent(before + 2);
        std::thread b([&] { secondResult = s->RequestNewSessionInfo(&second, "usbOp"); });
        client->WaitSent(before + 4);
        const auto wire = client->Sent();
        ASSERT_NE(wire[before + 1].find("fileOp"), std::string::npos);
        ASSERT_NE(wire[before + 3].find("usbOp"), std::string::npos);
        store(R"({"request": "newSession", "relay_info": {"fqdn": "one", "port": 1, "relay_key_qxc": "KeyOne-0123456789"}})");
        store(R"({"request": "newSession", "relay_info": {"fqdn": "two", "port": 2, "relay_key_qxc": "KeyTwo-0123456789"}})");
        a.join();
        b.join();
        EXPECT_EQ(firstResult.load(), 0);
        EXPECT_EQ(secondResult.load(), 0);
        EXPECT_EQ(first.relayHost, "one");
        EXPECT_EQ(first.relayKey, "KeyOne-0123456789");
        EXPECT_EQ(second.relayHost, "two");
        EXPECT_EQ(second.relayKey, "KeyTwo-0123456789");
    }

    // Answers that name their kind go to the request of that kind alone,
    // whichever caller looks first: the USB answer arrives first and only
    // the USB request may take it.
    {
        ConnParam file, usb;
        std::atomic<int> fileResult{-1}, usbResult{-1};
        const size_t before = client->Sent().size();
        // These two requests may go out in any order, as the type in each answer decides who gets
        // it. Only the answers have to wait until both requests are out.
        std::thread f([&] { fileResult = s->RequestNewSessionInfo(&file, "fileOp"); });
        std::thread u([&] { usbResult = s->RequestNewSessionInfo(&usb, "usbOp"); });
        client->WaitSent(before + 4);
        store(R"({"request": "newSession", "type": "usbOp",
                  "relay_info": {"fqdn": "usb-relay", "port": 3, "relay_key_qxc": "UsbKey-0123456789"}})");
        EXPECT_TRUE(testsupport::WaitFor([&] { return usbResult.load() == 0; }));
        // The file request has to be waiting still: it must not have taken the USB answer,
        // although it may have looked first.
        EXPECT_EQ(fileResult.load(), -1);
        store(R"({"request": "newSession", "type": "fileOp",
                  "relay_info": {"fqdn": "file-relay", "port": 4, "relay_key_qxc": "FileKey-0123456789"}})");
        f.join();
        u.join();
        EXPECT_EQ(file.relayHost, "file-relay");
        EXPECT_EQ(file.relayKey, "FileKey-0123456789");
        EXPECT_EQ(usb.relayHost, "usb-relay");
        EXPECT_EQ(usb.relayKey, "UsbKey-0123456789");
    }

    // No answer: 396 once the session's clock passed 20 s.
    fastClock = true;
    ConnParam none;
    none.relayHost = "unchanged";
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&none, "fileOp"); }), 396);
    // A request that runs out of time leaves the caller's record as it was, so the values in it
    // can still be used.
    EXPECT_EQ(none.relayHost, "unchanged");
    EXPECT_TRUE(Logged("Request new session info...[fileOp]...over retry cnt"));

    // Kind 1 of the file-transfer interface sends the JSON as it is.
    client->sendResult = 0;
    // A sendResult of 0 makes each write fail, and both request forms then return 325 without
    // waiting for an answer. Setting it back to -1 restores normal sending, so the 327 below comes
    // from the closing flag alone.
    EXPECT_EQ(OffGui([&] { return s->RequestSessionInfo(1, "{}", 0); }), 325);
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&none, "fileOp"); }), 325);
    client->sendResult = -1;
    s->closingFlag.store(true);
    EXPECT_EQ(OffGui([&] { return s->RequestNewSessionInfo(&none, "fileOp"); }), 327);
    s->closingFlag.store(false);
}

TEST_F(SessionConnect, RelayClientFromTheComputerRecord) {
    // An enforced wss URL.
    ConnectionInfo info = Info();
    info.server.enforce_relay_url = "wss://relay1:8443/ws";
    auto s = Make(info);
    ASSERT_TRUE(OffGui([&] { return s->CreateRelayClient(); }));
    // The cast tells which kind of client was chosen. Creating it does not connect, so no relay
    // has to be running for this test.
    EXPECT_NE(dynamic_cast<WebSocketClient*>(s->GetRelayClient().get()), nullptr);
    EXPECT_EQ(s->GetConnParam().relayHost, "relay1");
    EXPECT_EQ(s->GetConnParam().relayPort, 8443);
    EXPECT_EQ(s->GetConnParam().websocketPath, "/ws");

    // No URL, "UseWebsocket" on: the first interface's address, port 0.
    Set("UseWebsocket", true);
    s = Make(Info());
    ASSERT_TRUE(OffGui([&] { return s->CreateRelayClient(); }));
    EXPECT_NE(dynamic_cast<WebSocketClient*>(s->GetRelayClient().get()), nullptr);
    EXPECT_EQ(s->GetConnParam().relayHost, "127.0.0.1");
    // The interface names port 1, but with UseWebsocket on the port is left at 0, the same rule as
    // for a relay named in a reply.
    EXPECT_EQ(s->GetConnParam().relayPort, 0);
    Set("UseWebsocket", false);

    // Otherwise a TLS client.
    s = Make(Info());
    ASSERT_TRUE(OffGui([&] { return s->CreateRelayClient(); }));
    EXPECT_NE(dynamic_cast<SslClient*>(s->GetRelayClient().get()), nullptr);

    // A record without interfaces probes an empty host.
    ConnectionInfo bare = MakeInfo("pc-2", "dev-2");
    auto b = Make(bare);
    ASSERT_TRUE(OffGui([&] { return b->CreateRelayClient(); }));
    EXPECT_EQ(OffGui([&] { return b->ProbeRelayServer(); }), 1403);
}

TEST_F(SessionConnect, VideoSizesUnderConcurrentWriterAndReader) {
    auto s = Make(Info());
    // The second argument names the stream and the first is its size. A second write for the same
    // stream replaces the first.
    s->SetVideoResolution(1, 7);
    s->SetVideoResolution(2, 7);
    EXPECT_EQ(s->GetVideoResolution(7), 2u);
    std::atomic<bool> stop{false};
    // The values read here are ignored, as they depend on timing. The loop only keeps reads
    // running beside the writes, and it ends after the writer has finished.
    std::thread reader([&] {
        while (!stop.load())
            s->GetVideoResolution(3);
    });
    for (uint64_t i = 0; i < 2000; ++i)
        s->SetVideoResolution(i, static_cast<uint32_t>(i % 5));
    stop = true;
    reader.join();
    // The last pass has i = 1999, and 1999 % 5 = 4, so stream 4 ends with the value 1999.
    EXPECT_EQ(s->GetVideoResolution(4), 1999u);
}
