/*
 * Drives one relay client through its life: Init makes it, Connect hands it to the probe and
 * set-up schedule, and Send and Recv turn its byte counts into 0 or a short-transfer code. Connect
 * passes the client pointer by reference and the schedule may put a new object behind it, so a
 * pointer copied out earlier can go stale. Init has to come before Connect.
 */
#include "transport/RelayConnection.h"

#include <cerrno>

#include "common/Logger.h"
#include "transport/RelayProtocol.h"
#include "transport/SslClient.h"
#include "transport/WebSocketClient.h"

RelayConnection::RelayConnection(const ConnParam& param, ClientMaker maker)
    : ConnInterface(nullptr),
      connParam(param),
      makeClient(maker ? std::move(maker) : ClientMaker(&RelayConnection::MakeClient)) {
    LOG_INFO("RelayConnection Created");
}

std::shared_ptr<RelayClient> RelayConnection::MakeClient(const ConnParam& param) {
    if (param.useWebsocket)
        return std::make_shared<WebSocketClient>(param);
    auto ssl = std::make_shared<SslClient>();
    // The id is also stored as a property, so that a client replaced between probe and set-up gets
    // the same one.
    SetRelayClientDeviceId(*ssl, param.deviceId);
    return ssl;
}

RelayConnection::~RelayConnection() {
    client.reset();
    LOG_INFO("RelayConnection Closed");
}

bool RelayConnection::Init() {
    // The earlier client goes first, so two connections never overlap.
    client.reset();
    client = makeClient(connParam);
    return true;
}

// Address, key and pause come from this call's parameters, while the client's kind was settled in
// Init from those stored at construction.
int RelayConnection::Connect(const ConnParam& param) {
    LOG_INFO("tcp connecting, {}:{}", param.relayHost, param.relayPort);
    int result = 1402;
    if (!client)
        LOG_ERROR("No relay client; Init was not called");
    else
        result = ProbeRelayServer(client, param.relayHost.c_str(),
                                  static_cast<uint16_t>(param.relayPort), param.relayKey.c_str(),
                                  abortFlag, param.relayPause);
    if (abortFlag.load() || result != 0)
        LOG_ERROR("ConnectToNewRelayServer failed! Err({})", errno);
    return result;
}

int RelayConnection::Send(const void* buf, int len) {
    if (!client) {
        LOG_ERROR("No relay client");
        return kRelayShortSend;
    }
    return client->Send(buf, len) == len ? 0 : kRelayShortSend;
}

int RelayConnection::Recv(void* buf, int len) {
    if (!client) {
        LOG_ERROR("No relay client");
        return kRelayShortRecv;
    }
    return client->Recv(buf, len) == len ? 0 : kRelayShortRecv;
}

void RelayConnection::StopClient() {
    if (!client) {
        LOG_ERROR("No relay client");
        return;
    }
    client->Stop();
}
