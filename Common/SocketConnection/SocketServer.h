#pragma once
// Listening side of the packet stream: one listening socket (abstract UNIX or
// IPv4 TCP), one listen thread, and the connections it accepted.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/SocketConnection/SocketConnection.h"

class SocketServerEvent {
public:
    virtual ~SocketServerEvent() = default;
    // Asked for each accepted descriptor before its connection starts
    // reading. False refuses the peer: the server closes the descriptor and
    // reports nothing else about it.
    virtual bool OnAcceptPeer(int sockfd, bool is_unix) { return true; }
    // A client was accepted and its connection is running.
    virtual void OnAccept(SocketConnection* connection) = 0;
};

class SocketServer {
public:
    SocketServer(SocketServerEvent* owner, SocketEvent* connection_owner);
    // Stops listening, joins the listen thread and deletes the connections.
    virtual ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // Start once per object.
    bool StartUnix(const std::string& abstract_socket_path);
    bool StartIPv4(const std::string& ip, const std::string& port);
    // Stops listening (the listen thread then ends by itself) and deletes
    // every connection.
    void Stop();

    void AddConnection(int sockfd, bool is_unix);
    // Deletes the connections whose socket is closed.
    void Cleanup();
    // Deletes the connections on this descriptor.
    void StopConnection(int sockfd);
    void ListenThread();

private:
    bool Listen(int fd);
    // The common end of both starts: listen on the bound socket and start
    // the listen thread; closes fd on failure.
    bool ListenAndStart(int fd, bool is_unix);

    std::atomic<int> sockfd_{-1};
    // The listening descriptor stays open until the listen thread is joined,
    // so its number cannot be reused under a pending accept.
    int listen_fd_ = -1;
    std::thread thread_;
    // Held by Stop and by AddConnection from adding a connection until its
    // OnAccept has returned, so Stop never deletes a connection that the
    // owner is just being told about.
    std::mutex mutex_accept_;
    std::mutex mutex_connection_;
    std::list<std::unique_ptr<SocketConnection>> connections_;
    SocketServerEvent* owner_;
    SocketEvent* connection_owner_;
    bool is_unix_ = false;
};
