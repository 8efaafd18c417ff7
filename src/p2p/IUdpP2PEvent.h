#pragma once
// Listener of the peer-to-peer path (the connection manager). Calls come from
// the path's worker and from its QUIC and UDP threads, never from the thread
// that called Connect, Send or Recv.

// Path kinds, as reported by OnUdpP2PPeerConnTypeChanged.
enum P2PConnType {
    kP2PConnUnknown = 0,
    kP2PConnDisconnected = 1,
    kP2PConnTurn = 2,    // relayed through the rendezvous server
    kP2PConnStun = 3,    // to the peer's public address
    kP2PConnDirect = 4,  // to a LAN address of the peer
};

class IUdpP2PEvent {
public:
    virtual ~IUdpP2PEvent() = default;
    virtual void OnUdpP2PServerConnected() = 0;
    virtual void OnUdpP2PServerDisconnected(int reason, int code) = 0;
    virtual void OnUdpP2PPeerRecvConnInfo(int info) = 0;
    virtual void OnUdpP2PPeerConnected() = 0;
    virtual void OnUdpP2PPeerDisconnected(int reason, int code) = 0;
    virtual void OnUdpP2PPeerConnTypeChanged(int type) = 0;
};
