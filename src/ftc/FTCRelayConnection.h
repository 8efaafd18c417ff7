#pragma once
// The program's FTC stream: the relay path of the remote session's
// transports (TLS or secure websocket, as the parameters ask), with the
// certificate checks the relay transport makes.
#include <memory>

#include "ftc/IFTCConnection.h"

class RelayConnection;

class FTCRelayConnection : public IFTCConnection {
public:
    explicit FTCRelayConnection(const ConnParam& param);
    ~FTCRelayConnection() override;
    int Connect(const ConnParam& param) override;
    int Send(const void* data, int length, bool alsoRelay) override;
    int Recv(void* data, int length, bool fromRelay) override;
    void Stop() override;

    static std::shared_ptr<IFTCConnection> Make(const ConnParam& param);

private:
    std::unique_ptr<RelayConnection> m_relay;
};
