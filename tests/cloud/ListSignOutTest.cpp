// A computer list whose reply is still being read when the account signs out
// never becomes the service's list: the reply's check and its publishing are
// one step under the lock the sign-out takes.
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <atomic>
#include <thread>

#include "RequestTestSupport.h"
#include "Wait.h"
#include "ServeEvents.h"

using namespace requesttest;

namespace {

class ListSignOut : public RequestTest {
protected:
    void SetUp() override {
        RequestTest::SetUp();
        // Signed in: the service's calls to the window are delivered.
        window_.signedIn = true;
        QObject::connect(&window_, &RecordingMainWindow::RefreshQxsListDone_signal, &window_,
                         &RecordingMainWindow::KeepList, Qt::DirectConnection);
    }
    bool Called(const std::string& name) {
        const auto names = window_.Names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
};

// A list reply of many computers, whose reading takes far longer than the
// hand-over of one queued call; its policy command is queued to the window
// just before the computers are read.
std::string LongListReply() {
    QJsonArray servers;
    for (int i = 0; i < 2000; ++i)
        servers.append(QJsonObject{{"name", QStringLiteral("pc-%1").arg(i)},
                                   {"host_name", QStringLiteral("host-%1").arg(i)},
                                   {"dev_uuid", QStringLiteral("u-%1").arg(i)},
                                   {"online", true},
                                   {"os", 260}});
    // "result" first, as the service writes it (the client finds the reply
    // by it).
    return R"({"result":20200,"commands":{"update_policy":true},"data":{"servers":)" +
           QJsonDocument(servers).toJson(QJsonDocument::Compact).toStdString() + "}}";
}

}  // namespace

TEST_F(ListSignOut, AListStillBeingReadAtSignOutIsDropped) {
    cloud_->Queue({"GET", kApi + "/servers", 200, LongListReply()});
    const uint64_t signIn = service_->SignInSerial();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        try {
            service_->QxsListAPI(signIn);
        } catch (const std::string&) {
        }
        done = true;
    });
    const auto serve = [] { testsupport::ServeEventsBriefly(); };
    const bool readingStarted =
        testsupport::WaitFor([&] { return Called("PolicyQxc()"); }, testsupport::kWaitLimit, serve);
    // The sign-out races the reading of the computers.
    service_->ClearCredentials();
    testsupport::WaitFor([&] { return done.load(); }, testsupport::kWaitLimit, serve);
    worker.join();
    Pump();
    ASSERT_TRUE(readingStarted);
    EXPECT_EQ(service_->GetServerList(), nullptr);
    EXPECT_EQ(window_.list, nullptr);
    EXPECT_EQ(LogCount("list of an ended sign-in dropped"), 1u);
}
