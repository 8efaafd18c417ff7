// The session log, the log upload in its three steps, the update check and
// the team lookup, against the cloud stand-in.
#include <QDateTime>
#include <QElapsedTimer>
#include <sys/stat.h>

#include "RequestTestSupport.h"
#include "common/DeviceIdentity.h"

using namespace requesttest;

namespace {

class LogsRequestTest : public RequestTest {
protected:
    void SetSessionLog(int kind, uint64_t mode, bool flag, bool bit94) {
        // The session log names the kind of the computer of the last token
        // request.
        QxsInstanceInfo computer;
        // The same computer is named in the current connection below, so the token request and the
        // connection agree on the identifier and the kind.
        computer.dev_uuid = "D-REMOTE";
        computer.list_kind = kind == kServerKindOwn ? 0 : 2;
        computer.share_token = kind == kServerKindSupport ? "123456789" : "";
        computer.support_target = kind == kServerKindSupport;
        // Made for what the service remembers of it. An error text is dropped, since these tests
        // do not depend on the token reply.
        Thrown([&] { service_->TokenInfoAPI(&computer); });

        auto store = GetClientData().lock();
        SessionLogValues values;
        // The largest 64-bit value, 2^64 - 1. It would come out as -1 if it were written as a
        // signed number on its way into the form.
        values.session_id = 18446744073709551615ull;
        values.log_mode = mode;
        values.log_flag = flag;
        store->SetSessionLogValues(values);
        // A hex text with the highest bit first: the 4 has 23 digits behind it, and 23 * 4 + 2 =
        // 94, so bit 94 alone is set.
        store->SetTeamFeatureBits(bit94 ? "400000000000000000000000" : "0");
        ConnectionInfo current;
        current.server.kind = kind;
        current.server.dev_uuid = "D-REMOTE";
        store->SetCurrentConnection(current);
    }
};

// ---- Session log ----

TEST_F(LogsRequestTest, SessionLogNamesTheSessionKind) {
    // The fields put bit94 before flag, while SetSessionLog() takes the flag first; both are bool,
    // so the compiler would not notice a swap.
    struct Case {
        int kind;
        uint64_t mode;
        bool bit94;
        bool flag;
        std::string category;
        std::string option;
    };
    // Kind 2 has category 13 only with mode 2 and bit 94 together; mode 1 with the bit stays at 3.
    // Kind 0 keeps 4 even with both. Option 11 needs the flag and a mode other than 0: the fourth
    // row has the flag but mode 0, and gives 6.
    const std::vector<Case> cases = {
        {3, 0, false, false, "8", "6"},  {0, 2, true, true, "4", "11"},
        {2, 2, true, false, "13", "6"},  {2, 0, false, true, "3", "6"},
        {2, 1, true, true, "3", "11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + " mode " + std::to_string(c.mode));
        // Forgets the requests of the row before, so that a single session request is found below.
        cloud_->Reset();
        SetSessionLog(c.kind, c.mode, c.flag, c.bit94);
        ASSERT_EQ(Thrown([&] { service_->UpdateSessionLog(); }), "");
        const QJsonObject e = Only(kApi + "/session");
        EXPECT_EQ(FormValue(e, "category"), c.category);
        EXPECT_EQ(FormValue(e, "option"), c.option);
        EXPECT_EQ(FormValue(e, "progress"), "2");
        EXPECT_EQ(FormValue(e, "result"), "1");
        EXPECT_EQ(FormValue(e, "qxc_dev_uuid"), GetDeviceUuid());
        EXPECT_EQ(FormValue(e, "qxs_dev_uuid"), "D-REMOTE");
        EXPECT_EQ(FormValue(e, "session_id"), "18446744073709551615");
        EXPECT_EQ(HeaderOf(e, "Authorization"), "<none>");
    }
}

TEST_F(LogsRequestTest, SessionLogWaitsThreeSecondsThenOnlyForTheRequest) {
    SetSessionLog(0, 0, false, false);
    const std::string timeoutLine = "[UpdateSessionLog] update session log timeout";
    // Counted as a difference, so lines already in the log do not matter.
    const size_t before = LogCount(timeoutLine);
    ASSERT_EQ(Thrown([&] { service_->UpdateSessionLog(); }), "");
    EXPECT_EQ(LogCount(timeoutLine), before);

    // A slow reply: the time-out is logged once, its error is dropped, and
    // the call returns only after the request ended.
    cloud_->Queue({"POST", kApi + "/session", 200, R"({"result":45000,"messages":["late"]})", 5});
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(Thrown([&] { service_->UpdateSessionLog(); }), "");
    // The reply is held back for 5 seconds, beyond the three-second limit. A call that returned at
    // the limit would measure about 3000 ms; 4900 leaves a little room for timer rounding.
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_EQ(LogCount(timeoutLine), before + 1);

    // An error in time reaches the caller.
    cloud_->Queue({"POST", kApi + "/session", 200,
                   R"({"result":41403,"messages":["Account locked"]})"});
    EXPECT_EQ(Thrown([&] { service_->UpdateSessionLog(); }), "Account locked(41403)");
}

// ---- Log upload ----

TEST_F(LogsRequestTest, UploadRequestRefusesUnknownReasonsAndEncodesTheComment) {
    // Both strings are outputs of the call. The old texts show that a refused reason leaves them
    // alone, and no request is sent either.
    std::string code = "old-code", url = "old-url";
    testsupport::OffGui([&] { service_->UploadLogRequest(3, "c", code, url); });
    EXPECT_EQ(code, "old-code");
    EXPECT_EQ(url, "old-url");
    EXPECT_TRUE(Requests(kApi + "/upload_log").empty());
    EXPECT_EQ(LogCount("[UploadLogRequest] Invalid upload reason = 3"), 1u);

    // Holds the characters with a meaning in form data (&, =, %, +), a space, a line break and a
    // two-byte UTF-8 letter. Sent without encoding, the comment would break into several fields or
    // come back changed.
    const std::string comment = "a&b=c%d+e f\nzweite Zeile \xC3\xA4";
    testsupport::OffGui([&] { service_->UploadLogRequest(2, comment, code, url); });
    EXPECT_EQ(code, "SC-1");
    EXPECT_EQ(url, cloud_->Url("/upload"));
    const QJsonObject e = Only(kApi + "/upload_log");
    EXPECT_EQ(FormValue(e, "comment"), comment);
    EXPECT_EQ(FormValue(e, "reason"), "2");
    EXPECT_EQ(HeaderOf(e, "Authorization"), "Bearer AT-X");

    // A reply with an error number and no message gives the general text, thrown to the caller.
    cloud_->Queue({"POST", kApi + "/upload_log", 200, R"({"result":30000})"});
    EXPECT_EQ(Thrown([&] { service_->UploadLogRequest(1, "", code, url); }), "Unexpected error");
}

TEST_F(LogsRequestTest, UploadSendsTheFileBytesAndNoCommonHeaders) {
    testsupport::TempDir dir;
    // NUL bytes and every other byte value, 1 MiB.
    std::string bytes(1 << 20, '\0');
    // 7 and 256 share no factor, so each run of 256 bytes holds every value once, with a NUL at
    // its start. Code that treated the content as a C string would stop at the very first byte.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7) % 256);
    // A name that curl's form syntax would otherwise split or misread.
    const std::string file = dir / "logs;type=text,x \"q\" \\b.tar.gz";
    testsupport::WriteFile(file, bytes);

    EXPECT_TRUE(testsupport::OffGui(
        [&] { return service_->UploadLog("SC-1", cloud_->Url("/upload"), file); }));
    const QJsonObject e = Only("/upload");
    // The upload address comes out of a reply and may belong to another host, so the account's
    // token and the client's own headers stay out of this request.
    for (const char* header : {"Authorization", "User-Agent", "X-VN-DevUUID"})
        EXPECT_EQ(HeaderOf(e, header), "<none>") << header;
    auto parts = Parts(e);
    EXPECT_EQ(parts["session_code"].first.toStdString(), "SC-1");
    ASSERT_EQ(parts["logfiles[]"].first.size(), static_cast<int>(bytes.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both megabytes on a mismatch.
    EXPECT_TRUE(parts["logfiles[]"].first == QByteArray::fromStdString(bytes));

    testsupport::OffGui([&] { service_->ReportUploadLogResult("SC-1", 2); });
    // Same path as the request that opens an upload, told apart by the PUT method. This test calls
    // UploadLog() directly without opening one, so the report is the single request here.
    const QJsonObject report = Only(kApi + "/upload_log");
    EXPECT_EQ(QueryValue(report, "session_code"), "SC-1");
    EXPECT_EQ(QueryValue(report, "result"), "2");
    EXPECT_EQ(report.value("method").toString(), "PUT");
}

TEST_F(LogsRequestTest, UploadRefusesOtherSchemesAndLogsFailures) {
    testsupport::TempDir dir;
    const std::string file = dir / "log.tar.gz";
    testsupport::WriteFile(file, "packed");
    // The file exists only if a shell has run the "touch" in one of the addresses below.
    const std::string marker = dir / "marker";

    // The address comes from the service: it runs nothing and reads nothing.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(cloud_->HttpsPort()) + "/upload",
          std::string("file:///etc/passwd"), std::string("$(touch ") + marker + ")"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(testsupport::OffGui([&] { return service_->UploadLog("SC-1", url, file); }));
    }
    // Neither as an https address: no shell ever reads it.
    testsupport::OffGui(
        [&] { service_->UploadLog("SC-1", cloud_->Url("/upload$(touch " + marker + ")"), file); });
    // stat() fails as long as the marker is missing, so a result other than 0 is the good case.
    struct stat st;
    EXPECT_NE(::stat(marker.c_str(), &st), 0);
    EXPECT_TRUE(Requests("/upload").empty());
    EXPECT_EQ(LogCount("upload error (session_code: SC-1, upload_url: file:///etc/passwd, path: " +
                       file + "), (the upload address is not https)"),
              1u);

    // The body is no JSON, so there is no message to take from it and the log line ends with the
    // general text. The call returns false and does not throw.
    cloud_->Queue({"POST", "/upload", 500, "<html>full</html>"});
    EXPECT_FALSE(testsupport::OffGui(
        [&] { return service_->UploadLog("SC-2", cloud_->Url("/upload"), file); }));
    EXPECT_EQ(LogCount("[UploadLog] upload error (session_code: SC-2, upload_url: " +
                       cloud_->Url("/upload") + ", path: " + file + "), (" + signintest::kGeneric +
                       ")"),
              1u);
    // A file that is not there is a failure, not an empty upload.
    EXPECT_FALSE(testsupport::OffGui(
        [&] { return service_->UploadLog("SC-3", cloud_->Url("/upload"), dir / "missing"); }));
}

// ---- Update check ----

TEST_F(LogsRequestTest, UpdateCheckRefusalsAndEmptyReplies) {
    struct Case {
        const char* name;
        std::string body;
        std::string thrown;
        bool storesHour;
    };
    // Three result numbers have fixed texts, and any other one gives the general text even if the
    // reply brings a message. A good reply without "data" ends silently and stores nothing. Once
    // "data" is there, the hour of the check is stored, even if the missing address or version
    // then means that there is no update.
    const std::vector<Case> cases = {
        {"wrong agent", R"({"result":40417})", "Wrong User Agent", false},
        {"unprocessable", R"({"result":40422})", "Unprocessable Entity", false},
        {"nothing new", R"({"result":40416})", "There are no updates available at this time.",
         false},
        {"other", R"({"result":45000,"messages":["x"]})", "Unexpected error", false},
        {"no data", R"({"result":20200})", "", false},
        {"empty data", R"({"result":20200,"data":{}})",
         "There are no updates available at this time.", true},
        {"no url", R"({"result":20200,"data":{"version":"9"}})",
         "There are no updates available at this time.", true},
        {"no version", R"({"result":20200,"data":{"url":"https://u"}})",
         "There are no updates available at this time.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Clear();
        // Without this, the hour stored by one row would still be there for the next.
        GetUserSettings().lock()->Remove("LastCheckUpdate");
        cloud_->Queue({"GET", kApi + "/check_update", 200, c.body});
        EXPECT_EQ(Thrown([&] { service_->CheckUpdateAPI(); }), c.thrown);
        EXPECT_EQ(HasSetting("LastCheckUpdate"), c.storesHour);
        if (c.storesHour) {
            // The setting counts whole hours since 1970, for example 7200 seconds as 2. The
            // tolerance of 1 covers an hour that turns between the call and this line.
            EXPECT_NEAR(SettingValue("LastCheckUpdate").toLongLong(),
                        QDateTime::currentSecsSinceEpoch() / 3600, 1);
        }
        Pump();
        // CheckUpdateAPI() reports by throwing; showing a dialog or writing the log line is left
        // to CheckUpdate() below.
        EXPECT_FALSE(HasCall("AutoUpdate_slot"));
        EXPECT_TRUE(window_.Names().empty());
    }

    // Shown for the menu's check, logged for the automatic one.
    cloud_->Queue({"GET", kApi + "/check_update", 200, R"({"result":40417})"});
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->CheckUpdate(true); }));
    EXPECT_TRUE(WaitForCall("ShowErrorDialog(Wrong User Agent)"));
    // Removes the dialog of the first check, so the empty list below speaks for the automatic
    // check alone.
    window_.Clear();
    cloud_->Queue({"GET", kApi + "/check_update", 200, R"({"result":40422})"});
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->CheckUpdate(false); }));
    Pump();
    EXPECT_TRUE(window_.Names().empty());
    EXPECT_EQ(LogCount("[CheckUpdate] Unprocessable Entity"), 1u);
}

TEST_F(LogsRequestTest, CloudUpdateNeedsTheBackendsUpdateBit) {
    // The self-hosted service offers updates without the capability check.
    const std::string data = R"({"version":"3.9.0.0","url":"https://u/p"})";
    cloud_->Queue({"GET", kApi + "/check_update", 200, R"({"result":20200,"data":)" + data + "}"});
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->CheckUpdate(true); }));
    EXPECT_TRUE(WaitForCall(R"(AutoUpdate_slot({"url":"https://u/p","version":"3.9.0.0"}))"));

    // From here on the service counts as the cloud one, and the update is offered only if the
    // reply's capability text has bit 36.
    SetSetting("host-line", false);
    auto store = GetClientData().lock();
    struct Case {
        const char* name;
        std::string backend;
        std::string thrown;
        std::string bits;  // stored feature bits afterwards
    };
    // In the last row the 1 has nine hex digits behind it, and 9 * 4 = 36. The final 7 sets bits 0
    // to 2 in both rows with a text. The row without bit 36 still replaces the stored bits: they
    // are taken over before the update is refused.
    const std::vector<Case> cases = {
        {"no backend info", "", "can not read qxc_cap_hex in check update response", "keep"},
        {"no hex", R"(,"backend_info":{})", "can not read qxc_cap_hex in check update response",
         "keep"},
        {"without bit 36", R"(,"backend_info":{"qxc_capability_hex":"0000000000000007"})",
         "BE does not support corvantis cloud update", "0000000000000007"},
        {"with bit 36", R"(,"backend_info":{"qxc_capability_hex":"0000001000000007"})", "",
         "0000001000000007"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.Clear();
        // "keep" is no hex number, so bit 0 reads as unset while it is stored. Both capability
        // texts end in 7 and set bit 0, which makes that bit the sign that the store was changed.
        store->SetTeamFeatureBits("keep");
        cloud_->Queue({"GET", kApi + "/check_update", 200,
                       R"({"result":20200,"data":{"version":"3.9.0.0","url":"https://u/p")" +
                           c.backend + "}}"});
        EXPECT_EQ(Thrown([&] { service_->CheckUpdateAPI(); }), c.thrown);
        Pump();
        // The window gets the whole "data" object as text. QJsonObject sorts its keys, so "url"
        // comes before "version" although the reply has them the other way round.
        EXPECT_EQ(HasCall(R"(AutoUpdate_slot({"backend_info":{"qxc_capability_hex":"0000001000000007"},"url":"https://u/p","version":"3.9.0.0"}))"),
                  c.thrown.empty());
        // The bits stay as stored when the reply had none.
        if (c.bits == "keep")
            EXPECT_FALSE(store->HasFeatureBit(0));
        else
            EXPECT_TRUE(store->HasFeatureBit(0));
    }
}

TEST_F(LogsRequestTest, TeamLookupFailuresAreLogged) {
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->GetTeamsInfo(); }));
    cloud_->Queue({"GET", kApi + "/team", 200, R"({"result":30000})"});
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->GetTeamsInfo(); }));
    EXPECT_EQ(LogCount("[GetTeamsInfo] Unexpected error"), 1u);
}

}  // namespace
