#pragma once
// The relay transport path: one relay client (TLS or secure websocket, as
// the connection parameters ask), set up with the relay probe/set-up
// schedule, then exact-count Send and Recv. Takes no lock: Send and Recv may
// run at the same time on two threads.
#include <memory>

#include "transport/ConnInterface.h"
#include "transport/ConnParam.h"

class RelayClient;

class RelayConnection : public ConnInterface {
    Q_OBJECT
public:
    explicit RelayConnection(const ConnParam& param);
    ~RelayConnection() override;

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

    std::shared_ptr<RelayClient> ClientForTest() const { return client; }
    void SetClientForTest(std::shared_ptr<RelayClient> c) { client = std::move(c); }

private:
    std::shared_ptr<RelayClient> client;
    ConnParam connParam;
};
