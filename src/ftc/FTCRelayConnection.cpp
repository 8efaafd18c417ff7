#include "ftc/FTCRelayConnection.h"

#include "transport/RelayConnection.h"
#include "transport/SslClient.h"

FTCRelayConnection::FTCRelayConnection(const ConnParam& param)
    : m_relay(std::make_unique<RelayConnection>(param)) {
    // The client is made here, once, so that Stop on another thread never
    // meets it being replaced.
    m_relay->Init();
}

FTCRelayConnection::~FTCRelayConnection() = default;

std::shared_ptr<IFTCConnection> FTCRelayConnection::Make(const ConnParam& param) {
    return std::make_shared<FTCRelayConnection>(param);
}

int FTCRelayConnection::Connect(const ConnParam& param) {
    if (m_relay->abortFlag)
        return -1;
    return m_relay->Connect(param);
}

int FTCRelayConnection::Send(const void* data, int length, bool) {
    return m_relay->Send(data, length) == 0 ? length : -1;
}

int FTCRelayConnection::Recv(void* data, int length, bool) {
    return m_relay->Recv(data, length) == 0 ? length : -1;
}

void FTCRelayConnection::Stop() {
    m_relay->abortFlag = true;
    auto client = m_relay->ClientForTest();
    if (!client)
        return;
    client->Stop();
    // Shuts the socket, so a read blocked on it returns.
    if (auto ssl = std::dynamic_pointer_cast<SslClient>(client))
        ssl->Abort();
}
