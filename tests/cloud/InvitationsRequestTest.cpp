// Attended-support invitation templates: each reply reaches the dialog as a
// signal, transport failures as thrown texts only.
#include <QSignalSpy>
#include <QThread>

#include "RequestTestSupport.h"
#include "common/CrossThread.h"

using namespace requesttest;

namespace {

class InvitationsRequestTest : public RequestTest {};

TEST_F(InvitationsRequestTest, EachRequestEmitsItsResult) {
    QSignalSpy got(service_.get(), &ZNBService::onQAPInvitationGetFinished);
    QSignalSpy created(service_.get(), &ZNBService::onQAPInvitationCreateFinished);
    QSignalSpy updated(service_.get(), &ZNBService::onQAPInvitationUpdateFinished);
    QSignalSpy deleted(service_.get(), &ZNBService::onQAPInvitationDeleteFinished);

    const std::string body = "Hi & welcome = join\nline two \xE2\x9C\x93";
    testsupport::OffGui([&] { service_->QAPInvitationCreateAPI("Name & co", "Subject=1", body); });
    ASSERT_EQ(created.count(), 1);
    EXPECT_EQ(created[0][0].toInt(), 20200);
    const int id = created[0][1].toJsonObject().value("data").toObject().value("id").toInt();
    const QJsonObject create = Only(kApi + "/qap_invitation");
    EXPECT_EQ(create.value("method").toString(), "POST");
    EXPECT_EQ(FormValue(create, "name"), "Name & co");
    EXPECT_EQ(FormValue(create, "subject"), "Subject=1");
    EXPECT_EQ(FormValue(create, "text"), body);
    EXPECT_EQ(HeaderOf(create, "Authorization"), "Bearer AT-X");

    testsupport::OffGui([&] { service_->QAPInvitationUpdateAPI("N", "S", body + " & more", id); });
    ASSERT_EQ(updated.count(), 1);
    EXPECT_EQ(updated[0][0].toInt(), 20200);
    const QJsonObject update = Only(kApi + "/qap_invitation/" + std::to_string(id));
    EXPECT_EQ(update.value("method").toString(), "PUT");
    EXPECT_EQ(QueryValue(update, "text"), body + " & more");

    testsupport::OffGui([&] { service_->QAPInvitationGetAPI(); });
    ASSERT_EQ(got.count(), 1);
    EXPECT_EQ(got[0][1].toJsonObject().value("data").toObject().value("templates").toArray().size(),
              2);

    testsupport::OffGui([&] { service_->QAPInvitationDeleteAPI(id); });
    testsupport::OffGui([&] { service_->QAPInvitationDeleteAPI(4242); });
    ASSERT_EQ(deleted.count(), 2);
    EXPECT_EQ(deleted[0][0].toInt(), 20200);
    EXPECT_EQ(deleted[1][0].toInt(), 40404);
    // An error result is the dialog's to show: nothing is thrown or shown.
    cloud_->Queue({"GET", kApi + "/qap_invitation", 200, R"({"result":45000,"messages":["x"]})"});
    EXPECT_EQ(Thrown([&] { service_->QAPInvitationGetAPI(); }), "");
    EXPECT_EQ(got.count(), 2);
    EXPECT_EQ(got[1][0].toInt(), 45000);
    Pump();
    EXPECT_TRUE(window_.Names().empty());
}

TEST_F(InvitationsRequestTest, TransportFailuresEmitNothing) {
    QSignalSpy got(service_.get(), &ZNBService::onQAPInvitationGetFinished);
    QSignalSpy deleted(service_.get(), &ZNBService::onQAPInvitationDeleteFinished);
    const cloudtest::RefusingPort closed;
    service_->SetServerUrl("127.0.0.1:" + std::to_string(closed.Port()));
    EXPECT_EQ(Thrown([&] { service_->QAPInvitationGetAPI(); }), signintest::kGeneric);
    EXPECT_EQ(Thrown([&] { service_->QAPInvitationDeleteAPI(1); }), signintest::kGeneric);
    EXPECT_EQ(got.count(), 0);
    EXPECT_EQ(deleted.count(), 0);

    // Invoked as a slot, the text is logged and the event loop goes on. The
    // service runs its slots on a thread of its own here, as requests never
    // run on the GUI thread; it comes back before the test ends.
    const size_t before = LogCount(std::string("] ") + signintest::kGeneric);
    QThread own;
    own.start();
    service_->moveToThread(&own);
    // Posted through the marked hand-over, as the program posts to another
    // thread's object.
    ZNBService* service = service_.get();
    ASSERT_TRUE(crossthread::Post(service, [service] { service->QAPInvitationGetAPI(); }));
    ASSERT_TRUE(crossthread::Post(service, [service] {
        service->QAPInvitationCreateAPI("n", "s", "b");
    }));
    QThread* gui = QThread::currentThread();
    crossthread::PostAndWait(service, [service, gui] { service->moveToThread(gui); });
    own.quit();
    own.wait();
    EXPECT_EQ(LogCount(std::string("] ") + signintest::kGeneric), before + 2);
    Pump();
    EXPECT_EQ(got.count(), 0);
}

}  // namespace
