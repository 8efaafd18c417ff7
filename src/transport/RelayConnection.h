#pragma once
// The relay transport path: one relay client (TLS or secure websocket, as
// the connection parameters ask), set up with the relay probe/set-up
// schedule, then exact-count Send and Recv. Takes no lock: Send and Recv may
// run at the same time on two threads.
#include <functional>
#include <memory>

#include "transport/ConnInterface.h"
#include "transport/ConnParam.h"

class RelayClient;

class RelayConnection : public ConnInterface {
    Q_OBJECT
public:
    // Makes the relay client for the parameters.
    using ClientMaker = std::function<std::shared_ptr<RelayClient>(const ConnParam&)>;

    // An empty maker stands for MakeClient.
    explicit RelayConnection(const ConnParam& param, ClientMaker makeClient = {});
    ~RelayConnection() override;

    // The client of the kind the parameters ask for: a secure websocket or
    // TLS (pinned to the remote computer's streamer certificate).
    static std::shared_ptr<RelayClient> MakeClient(const ConnParam& param);

    // Makes the client of the chosen kind, replacing an earlier one.
    bool Init() override;
    // 0 when the relay stream is set up; otherwise the schedule's failure
    // code (1402 without a client).
    int Connect(const ConnParam& param) override;
    // 0 when exactly len bytes went out, else -87.
    int Send(const void* buf, int len) override;
    // 0 when exactly len bytes came in, else -86.
    int Recv(void* buf, int len) override;
    void StopClient();

private:
    std::shared_ptr<RelayClient> client;
    ConnParam connParam;
    ClientMaker makeClient;
};
