#pragma once
// The program's FTC stream: a connection manager of its own (relay always,
// QUIC when the parameters enable it), with the certificate checks the
// remote session's transports make.
#include <memory>

#include "ftc/IFTCConnection.h"

class ConnectionMgr;

class FTCConnectionMgr : public IFTCConnection {
public:
    explicit FTCConnectionMgr(const ConnParam& param);
    ~FTCConnectionMgr() override;
    int Connect(const ConnParam& param) override;
    int Send(const void* data, int length, bool alsoRelay) override;
    int Recv(void* data, int length, bool fromRelay) override;
    void Stop() override;

    static std::shared_ptr<IFTCConnection> Make(const ConnParam& param);

private:
    std::unique_ptr<ConnectionMgr> m_mgr;
};
