#pragma once
// The plain IPv4 TCP socket under the TLS relay client: opened and tuned at
// construction, connected to a host name, exact byte counts both ways with
// fixed time-outs. One thread may send while another receives.
#include <atomic>
#include <cstdint>

class TcpClient {
public:
    // The time-outs are the socket's SO_RCVTIMEO and SO_SNDTIMEO.
    explicit TcpClient(int recvTimeoutMs = 60000, int sendTimeoutMs = 15000);
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    void Init();
    void CreateSocket();
    void SetOpt();

    // False when the name does not resolve or no address accepted the
    // connection.
    bool Connect(const char* host, uint16_t port);
    // len on success, 0 for len 0, -1 on failure.
    int Send(const void* buf, int len);
    // Exactly len bytes: len on success, 0 for len 0, -1 on failure, on a
    // peer that closed early, or once the destructor began.
    int Recv(void* buf, int len);
    void Close();
    // Wakes a call blocked on the socket without releasing the descriptor.
    void Shutdown();
    // Closes the descriptor and opens a fresh, tuned socket.
    void Reopen();
    // True when asking the socket for its pending error fails.
    bool QuerySocketError();
    int Fd() const { return socketFd_.load(); }

private:
    std::atomic<int> socketFd_{0};
    std::atomic<bool> closing_{false};
    int recvTimeoutMs_;
    int sendTimeoutMs_;
};
