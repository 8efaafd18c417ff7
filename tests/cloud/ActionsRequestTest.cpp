// Computer actions, unlink, forced disconnect, favourites and the
// password-reset mail, against the cloud stand-in.
#include <QSignalSpy>
#include <QThreadPool>

#include <future>

#include "GuiHeartbeat.h"
#include "Wait.h"
#include "common/CrossThread.h"
#include "RequestTestSupport.h"
#include "common/DeviceIdentity.h"
#include "common/SystemQuery.h"

using namespace requesttest;

namespace {

class ActionsRequestTest : public RequestTest {
protected:
    // The preference version the service holds, as its effect shows: an
    // update reply naming the held version as its previous one is taken as
    // it is, one naming a later version makes the service fetch the whole
    // record again. The probes' replies carry no version of their own, and
    // the refetch brings the held version and favourites back.
    void ExpectHeldVersion(uint64_t held) {
        const std::string refetch = "Udpate preference due to previous version code changed";
        const size_t before = LogCount(refetch);
        const auto probe = [&](uint64_t previous) {
            cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                           R"({"result":20200,"data":{"previous_version":)" +
                               std::to_string(previous) + "}}"});
            testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-PROBE", true); });
        };
        probe(held);
        EXPECT_EQ(LogCount(refetch), before) << "held version below " << held;
        std::string favourites;
        for (const std::string& uuid : window_.favorites)
            favourites += (favourites.empty() ? "\"" : ",\"") + uuid + "\"";
        cloud_->Queue({"GET", kApi + "/user/preference", 200,
                       R"({"result":20200,"data":{"version":)" + std::to_string(held) +
                           R"(,"favor_computers":[)" + favourites + "]}}"});
        window_.Clear();
        probe(held + 1);
        EXPECT_EQ(LogCount(refetch), before + 1) << "held version above " << held;
        ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    }
};

TEST_F(ActionsRequestTest, EachActionSendsItsCodeTextAndMode) {
    struct Case {
        int action;
        std::string text;
        int mode;
        std::string code;
        std::vector<std::string> calls;  // window calls, in order
    };
    const std::string note = "first & second = third\nnext line";
    const std::vector<Case> cases = {
        {1, "New name", 0, "rename_qxs", {"RefreshQxsList_slot()"}},
        {2, note, 0, "note_qxs", {}},
        {3, "", 0, "disconn_qxs", {}},
        {4, "", 0, "wakeup_qxs", {}},
        {5, "", 0, "reboot_qxs", {}},
        {5, "", 1, "reboot_qxs", {}},
        {5, "", 2, "reboot_qxs", {}},
        {5, "", 3, "reboot_qxs", {}},
        {6, "", 0, "delete_qxs", {"PresentersClose_slot(D-7)", "RefreshQxsList_slot()"}},
        {7, "", 0, "upgrade_qxs", {}},
        {9, "", 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("action " + std::to_string(c.action) + " mode " + std::to_string(c.mode));
        cloud_->Reset();
        window_.Clear();
        EXPECT_EQ(Thrown([&] { service_->QxcActionAPI("D-7", c.action, c.text, c.mode); }), "");
        const QJsonObject e = Only(kApi + "/qxc_action");
        EXPECT_EQ(e.value("method").toString(), "PUT");
        EXPECT_EQ(QueryValue(e, "action_code"), c.code);
        EXPECT_EQ(QueryValue(e, "dev_uuid"), "D-7");
        EXPECT_EQ(QueryValue(e, "name"), c.action == 1 ? c.text : "<none>");
        EXPECT_EQ(QueryValue(e, "note"), c.action == 2 ? c.text : "<none>");
        EXPECT_EQ(QueryValue(e, "mode"), c.mode > 0 ? std::to_string(c.mode) : "<none>");
        EXPECT_GE(LogCount("[QxcActionAPI] QxcActionAPI (" + std::to_string(c.action) +
                           "), reboot mode (" + std::to_string(c.mode) + ")"),
                  1u);
        Pump();
        EXPECT_EQ(window_.Names(), c.calls);
    }
    // The typed entries reach the same request.
    cloud_->Reset();
    testsupport::OffGui(
        [&] { service_->QxcAction("D-8", kQxcActionReboot, static_cast<REBOOT_MODE_DEF>(2)); });
    EXPECT_EQ(QueryValue(Only(kApi + "/qxc_action"), "mode"), "2");

    cloud_->Queue({"PUT", kApi + "/qxc_action", 200, R"({"result":30000})"});
    EXPECT_EQ(Thrown([&] { service_->QxcAction("D-8", kQxcActionDelete, std::string()); }),
              "Unexpected error");
    Pump();
    EXPECT_FALSE(HasCall("PresentersClose_slot(D-8)"));

    // An expired sign-in without "messages" is renewed by the common
    // handling, but the action was not done: the caller gets a failure.
    for (int result : {41405, 41406}) {
        cloud_->Queue({"PUT", kApi + "/qxc_action", 200,
                       "{\"result\":" + std::to_string(result) + "}"});
        EXPECT_EQ(Thrown([&] { service_->QxcAction("D-8", kQxcActionDelete, std::string()); }),
                  "Session expired. Please try again.");
    }
    Pump();
    EXPECT_FALSE(HasCall("PresentersClose_slot(D-8)"));
}

TEST_F(ActionsRequestTest, UnlinkNamesThisClient) {
    // The service unlinks a client only for the account's current token.
    cloud_->SetAccessToken("AT-X");
    EXPECT_EQ(Thrown([&] { service_->UnlinkQxcAPI(); }), "");
    const QJsonObject e = Only(kApi + "/unlink_qxc/" + GetDeviceUuid());
    EXPECT_EQ(e.value("method").toString(), "DELETE");
    cloud_->Queue({"DELETE", kApi + "/unlink_qxc/" + GetDeviceUuid(), 200,
                   R"({"result":45000,"messages":["Gone"]})"});
    EXPECT_EQ(Thrown([&] { service_->UnlinkQxcAPI(); }), "Gone(45000)");
}

TEST_F(ActionsRequestTest, ForcedDisconnectSendsAndClearsItsTarget) {
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->ForceDisconnectQxc(); }));
    EXPECT_EQ(FormValue(Only(kApi + "/force_disconn_qxc"), "qxc_dev_uuid"), "<none>");

    // The next force-disconnect, without a target chosen again, names none.
    const auto nextNamesNone = [&] {
        cloud_->Reset();
        testsupport::OffGui([&] { return service_->ForceDisconnectQxc(); });
        return FormValue(Only(kApi + "/force_disconn_qxc"), "qxc_dev_uuid") == "<none>";
    };

    cloud_->Reset();
    service_->SetForceDisconnectTarget("CLIENT-B");
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->ForceDisconnectQxc(); }));
    EXPECT_EQ(FormValue(Only(kApi + "/force_disconn_qxc"), "qxc_dev_uuid"), "CLIENT-B");
    EXPECT_TRUE(nextNamesNone());

    // A failure is shown and forgets the target too: a later prompt, maybe
    // for another computer, chooses its own.
    cloud_->Reset();
    service_->SetForceDisconnectTarget("CLIENT-C");
    cloud_->Queue({"POST", kApi + "/force_disconn_qxc", 200,
                   R"({"result":45000,"messages":["Not allowed"]})"});
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->ForceDisconnectQxc(); }));
    EXPECT_EQ(FormValue(Only(kApi + "/force_disconn_qxc"), "qxc_dev_uuid"), "CLIENT-C");
    EXPECT_TRUE(WaitForCall("ShowErrorDialog(Not allowed(45000))"));
    EXPECT_TRUE(nextNamesNone());
}

TEST_F(ActionsRequestTest, PasswordResetSendsTheAccountAsOneSegment) {
    // Base64 of this account holds "+", "/" and "=".
    const std::string account = ">>>?~?@ab.cde";
    const std::string base64 = QByteArray::fromStdString(account).toBase64().toStdString();
    ASSERT_NE(base64.find('+'), std::string::npos);
    ASSERT_NE(base64.find('/'), std::string::npos);
    ASSERT_NE(base64.find('='), std::string::npos);
    EXPECT_TRUE(testsupport::OffGui([&] { return service_->ResetPassword(account); }));
    const std::vector<QJsonObject> log = cloud_->Log();
    ASSERT_EQ(log.size(), 1u);
    const std::string path = log[0].value("path").toString().toStdString();
    const std::string prefix = kApi + "/user/resetpw/";
    ASSERT_EQ(path.rfind(prefix, 0), 0u);
    const std::string segment = path.substr(prefix.size());
    EXPECT_EQ(segment.find('/'), std::string::npos);
    EXPECT_EQ(QByteArray::fromPercentEncoding(QByteArray::fromStdString(segment)).toStdString(),
              base64);

    cloud_->Reset();
    cloud_->Queue({"GET", prefix + QByteArray::fromStdString(base64).toPercentEncoding().toStdString(),
                   200, R"({"result":45000,"messages":["Unknown account"]})"});
    EXPECT_FALSE(testsupport::OffGui([&] { return service_->ResetPassword(account); }));
    EXPECT_TRUE(WaitForCall("ShowErrorDialog(Unknown account(45000))"));
}

// ---- Favourites ----

TEST_F(ActionsRequestTest, PreferenceReplyReplacesTheFavourites) {
    QSignalSpy retrieved(service_.get(), &ZNBService::onUserPreferenceRetrieved);
    const std::string reply =
        R"({"result":20200,"data":{"version":5,"favor_computers":["D-1","D-2"]}})";
    // The first favourites: replaced, no signal (none were held).
    cloud_->Queue({"GET", kApi + "/user/preference", 200, reply});
    OnWorker([&] { service_->UserPreferenceAPI(); });
    ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-1", "D-2"}));
    EXPECT_EQ(retrieved.count(), 0);
    for (const auto& call : window_.Calls())
        EXPECT_EQ(call.thread, window_.thread());

    // Held before: replaced and announced.
    window_.favorites = {"D-OLD"};
    window_.Clear();
    cloud_->Queue({"GET", kApi + "/user/preference", 200, reply});
    OnWorker([&] { service_->UserPreferenceAPI(); });
    ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-1", "D-2"}));
    EXPECT_EQ(retrieved.count(), 1);

    // Low results change nothing.
    window_.Clear();
    cloud_->Queue({"GET", kApi + "/user/preference", 200, R"({"result":30000})"});
    EXPECT_EQ(Thrown([&] { service_->UserPreferenceAPI(); }), "");
    Pump();
    EXPECT_TRUE(window_.Names().empty());
    EXPECT_EQ(window_.favorites.size(), 2u);

    // An empty list is the account's answer too: no favourites any more.
    cloud_->Queue({"GET", kApi + "/user/preference", 200,
                   R"({"result":20200,"data":{"version":6,"favor_computers":[]}})"});
    OnWorker([&] { service_->UserPreferenceAPI(); });
    ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    EXPECT_TRUE(window_.favorites.empty());
    ExpectHeldVersion(6);
}

TEST_F(ActionsRequestTest, PreferenceUpdatesAddRemoveOrRefetch) {
    struct Case {
        const char* name;
        bool update;
        std::string data;  // "" for the stand-in's default reply
        std::unordered_set<std::string> after;
    };
    const std::vector<Case> cases = {
        {"add, default reply", true, "", {"D-1", "D-NEW"}},
        {"remove, default reply", false, "", {}},
        {"other action adds", false, R"({"action":"swap","updated_computers":["D-X"]})",
         {"D-1", "D-X"}},
        {"no action adds", true, R"({"updated_computers":["D-Y"]})", {"D-1", "D-Y"}},
        {"explicit removal", true,
         R"({"action":"rm_favor_computers","updated_computers":["D-1"]})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloud_->Reset();
        window_.Clear();
        window_.favorites = {"D-1"};
        const std::string target = c.update ? "D-NEW" : "D-1";
        if (!c.data.empty())
            cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                           R"({"result":20200,"data":)" + c.data + "}"});
        testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI(target, c.update); });
        Pump();
        EXPECT_EQ(window_.favorites, c.after);
        const QJsonObject e = Only(kApi + "/user/preference");
        EXPECT_EQ(QueryValue(e, c.update ? "add_favor_computers" : "rm_favor_computers"), target);
    }

    // A newer version elsewhere: fetch the whole record, apply nothing else.
    cloud_->Reset();
    window_.Clear();
    window_.favorites = {"D-1"};
    cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                   R"({"result":20200,"data":{"version":9,"previous_version":8,)"
                   R"("updated_computers":["D-Z"]}})"});
    cloud_->Queue({"GET", kApi + "/user/preference", 200,
                   R"({"result":20200,"data":{"version":10,"favor_computers":["D-2","D-Z"]}})"});
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-Z", true); });
    ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    EXPECT_EQ(LogCount("Udpate preference due to previous version code changed"), 1u);
    EXPECT_EQ(Requests(kApi + "/user/preference").size(), 2u);
    EXPECT_EQ(cloud_->Log().back().value("method").toString(), "GET");
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-2", "D-Z"}));
    ExpectHeldVersion(10);

    // A failing update takes the star back and says why.
    window_.Clear();
    window_.favorites = {"D-1", "D-F"};
    cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                   R"({"result":45000,"messages":["Too many"]})"});
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-F", true); });
    EXPECT_TRUE(WaitForCall("ShowErrorDialog(Too many(45000))"));
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-1"}));

    // A failing removal puts it back.
    window_.Clear();
    window_.favorites = {};
    cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                   R"({"result":45000,"messages":["Locked"]})"});
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-1", false); });
    EXPECT_TRUE(WaitForCall("ShowErrorDialog(Locked(45000))"));
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-1"}));
}

}  // namespace

namespace {

TEST_F(ActionsRequestTest, QueuedCallTypesAndDeviceNameAreSetUp) {
    for (const char* type : {"std::string", "TwoSVInfo", "std::unordered_set<std::string>"})
        EXPECT_NE(QMetaType::type(type), 0) << type;
    EXPECT_FALSE(service_->DeviceName().empty());
    EXPECT_EQ(service_->DeviceName(), GetHostName());
}

// The refetch a newer version elsewhere asks for is a request of its own:
// it never runs on the GUI thread, however long the cloud takes.
TEST_F(ActionsRequestTest, FavouritesRefetchNeverStallsTheGuiThread) {
    window_.favorites = {"D-1"};
    cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                   R"({"result":20200,"data":{"version":9,"previous_version":8,)"
                   R"("updated_computers":["D-Z"]}})"});
    cloud_->Queue({"GET", kApi + "/user/preference", 200,
                   R"({"result":20200,"data":{"version":10,"favor_computers":["D-Z"]}})", 3.0});
    testsupport::GuiHeartbeat beat;
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-Z", true); });
    ASSERT_TRUE(WaitForCall("UpdateFavoriteComputers(add,clear)"));
    EXPECT_LT(beat.LongestGapMs(), testsupport::kStallLimitMs) << beat.LongestGapText();
    EXPECT_EQ(window_.favorites, (std::unordered_set<std::string>{"D-Z"}));
}


// A follow-up request a reply started uses the service from the pool: the
// service must not go under it. One already running (its reply held by the
// stand-in) ends before the destructor returns; one still queued when the
// service goes is dropped without reaching the cloud.
TEST_F(ActionsRequestTest, FollowUpsEndOrAreDroppedBeforeTheServiceGoes) {
    const auto queueRefetch = [&](double delay) {
        cloud_->Queue({"PUT", kApi + "/user/preference", 200,
                       R"({"result":20200,"data":{"version":9,"previous_version":8,)"
                       R"("updated_computers":["D-Z"]}})"});
        cloud_->Queue({"GET", kApi + "/user/preference", 200,
                       R"({"result":20200,"data":{"version":10,"favor_computers":["D-HELD"]}})",
                       delay});
    };
    const auto refetches = [&] {
        size_t n = 0;
        for (const QJsonObject& e : Requests(kApi + "/user/preference"))
            n += e.value("method").toString() == "GET";
        return n;
    };

    // Running: the stand-in has the request and holds its reply.
    queueRefetch(2.0);
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-Z", true); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return refetches() == 1; }));
    window_.service = nullptr;
    // The destructor waits for the running follow-up: off the GUI thread,
    // as the program's close waits for the service's work.
    testsupport::OffGui([&] { service_.reset(); });
    // The destructor returned only after the follow-up had read its reply
    // (logged whole at debug level).
    EXPECT_EQ(LogCount("\"D-HELD\""), 1u);

    // Queued: the pool's one thread is busy until the service has gone.
    MakeHostline();
    HandAccessToken(*service_, "AT-X");
    cloud_->Reset();
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    crossthread::StartOnPool([released, &busy] {
        busy.set_value();
        released.wait();
    });
    busy.get_future().wait();
    queueRefetch(0);
    testsupport::OffGui([&] { service_->UpdateUserPreferenceAPI("D-Z", true); });
    window_.service = nullptr;
    service_.reset();
    release.set_value();
    testsupport::OffGui([&] { crossthread::WaitForPool(pool); });
    pool->setMaxThreadCount(threads);
    EXPECT_EQ(refetches(), 0u);
    EXPECT_EQ(LogCount("[UserPreferenceAPI] dropped: the service is closing"), 1u);
}

}  // namespace
