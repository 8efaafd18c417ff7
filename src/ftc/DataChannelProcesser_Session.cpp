// The processor as the remote session makes it: packets leave through the
// session's data-channel record, and received files land in a fresh folder
// inside the program's private package folder in the user's runtime folder.
#include "ftc/DataChannelProcesser.h"
#include "session/PackageFiles.h"
#include "session/Session.h"

namespace {

class SessionDataChannelSink : public IDataChannelSink {
public:
    explicit SessionDataChannelSink(std::weak_ptr<Session> session) : session_(std::move(session)) {}
    int Send(const DATAPACKET& packet) override {
        const auto session = session_.lock();
        if (!session)
            return -1;
        return session->SendDataChannelData(&packet, static_cast<int>(sizeof packet));
    }

private:
    std::weak_ptr<Session> session_;
};

}  // namespace

DataChannelProcesser::DataChannelProcesser(std::shared_ptr<Session> session)
    : DataChannelProcesser(std::weak_ptr<IDataChannelSink>(), packagefiles::Root()) {
    ownSink_ = std::make_shared<SessionDataChannelSink>(session);
    sink_ = ownSink_;
}

DataChannelProcesser::DataChannelProcesser(std::weak_ptr<IDataChannelSink> sink)
    : DataChannelProcesser(std::move(sink), packagefiles::Root()) {}
