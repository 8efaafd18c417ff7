#include "ftc/FTCConnectionMgr.h"

#include "p2p/ConnectionMgr.h"

FTCConnectionMgr::FTCConnectionMgr(const ConnParam& param)
    : m_mgr(std::make_unique<ConnectionMgr>(param)) {
    // The paths are made here, once, so that Stop on another thread never
    // meets them being replaced.
    m_mgr->InitConnections();
}

FTCConnectionMgr::~FTCConnectionMgr() = default;

std::shared_ptr<IFTCConnection> FTCConnectionMgr::Make(const ConnParam& param) {
    return std::make_shared<FTCConnectionMgr>(param);
}

int FTCConnectionMgr::Connect(const ConnParam& param) { return m_mgr->Connect(param); }

int FTCConnectionMgr::Send(const void* data, int length, bool alsoRelay) {
    return m_mgr->Send(data, length, alsoRelay);
}

int FTCConnectionMgr::Recv(void* data, int length, bool fromRelay) {
    return m_mgr->Recv(data, length, fromRelay);
}

void FTCConnectionMgr::Stop() { m_mgr->Stop(); }
