// Who may connect, and what happens when a client comes and goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Common/Logger.h"
#include "PeerCheck.h"
#include "UsbMgr.h"
#include "UsbMgrInternal.h"

namespace {
constexpr const char* kTag = "UsbMgr";

std::string ReadWhole(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

uid_t CUsbMgr::PeerUid(int sockfd, bool is_unix, pid_t* pid, bool* identified) {
    *pid = 0;
    *identified = false;
    if (is_unix) {
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (getsockopt(sockfd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            length != sizeof(credentials))
            return static_cast<uid_t>(-1);
        *pid = credentials.pid;
        *identified = true;
        return credentials.uid;
    }
    sockaddr_in peer{}, local{};
    socklen_t peer_length = sizeof(peer), local_length = sizeof(local);
    if (getpeername(sockfd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        getsockname(sockfd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        peer.sin_family != AF_INET)
        return static_cast<uid_t>(-1);
    // Only a peer on this machine can be told by its owner.
    if ((ntohl(peer.sin_addr.s_addr) >> 24) != 127)
        return static_cast<uid_t>(-1);
    uid_t uid = 0;
    // The client's socket: its local end is our peer, its remote end us.
    if (!peercheck::FindTcpOwnerUid(ReadWhole("/proc/net/tcp"), peer.sin_addr.s_addr,
                                    ntohs(peer.sin_port), local.sin_addr.s_addr,
                                    ntohs(local.sin_port), &uid))
        return static_cast<uid_t>(-1);
    *identified = true;
    return uid;
}

bool CUsbMgr::IsClientProgram(pid_t pid) {
    if (pid <= 0 || client_program_path_.empty())
        return false;
    return peercheck::SameFile("/proc/" + std::to_string(pid) + "/exe", client_program_path_);
}

bool CUsbMgr::OnAcceptPeer(int sockfd, bool is_unix) {
    pid_t pid = 0;
    bool identified = false;
    const uid_t uid = PeerUid(sockfd, is_unix, &pid, &identified);
    const uid_t own = geteuid();
    bool allowed = identified && (uid == 0 || uid == own || (is_unix && IsClientProgram(pid)));
    std::lock_guard<std::mutex> lock(mutex_connection_);
    if (allowed && uid != 0 && uid != own && connection_ && connection_->GetSocket() != -1 &&
        connection_uid_ != uid)
        allowed = false;  // another user does not take the active client's place
    if (!allowed) {
        QXLOG_LIMITED_TAG_INFO(kTag, "[{}] refused connection, uid {}, pid {}", GetServiceTypeStr(),
                       identified ? std::to_string(uid) : std::string("unknown"), pid);
        return false;
    }
    accepted_uids_[sockfd] = uid;
    return true;
}

void CUsbMgr::OnAccept(SocketConnection* connection) {
    QXLOG_LIMITED_TAG_INFO(kTag, "({}) Connection started", connection ? connection->GetSocket() : -1);
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(mutex_connection_);
        ActivateLocked(connection, &replaced);
    }
    if (replaced)
        ReleasePreviousClient();
}

bool CUsbMgr::ActivateLocked(SocketConnection* connection, bool* replaced) {
    *replaced = false;
    if (connection && connection == connection_)
        return false;  // its first packet made it active already
    // A client that connected and was gone before the server told us about
    // it (its end already reported under this lock) is never made active:
    // the server deletes ended connections, and the active one is used
    // later.
    if (connection && connection->GetSocket() == -1)
        return false;
    // A connection that skipped the check was made by this process.
    uid_t uid = geteuid();
    if (connection) {
        const auto found = accepted_uids_.find(connection->OwnedDescriptor());
        if (found != accepted_uids_.end()) {
            uid = found->second;
            accepted_uids_.erase(found);
        }
    }
    if (connection_ && connection_ != connection) {
        connection_->Stop();
        *replaced = true;
    }
    SetConnectionLocked(connection);
    connection_uid_ = uid;
    return true;
}

void CUsbMgr::ActivateOnFirstPacket(SocketConnection* connection) {
    // The connection reads before the server has told us about it: a client
    // that sends at once must not lose its answer to the old connection (or
    // to none).
    //
    // An active connection needs nothing: that is every packet but the
    // first, and it is seen without the connection lock, which a reply being
    // written to a slow client holds.
    if (connection == active_connection_.load(std::memory_order_acquire))
        return;
    bool replaced = false;
    {
        std::lock_guard<std::mutex> lock(mutex_connection_);
        if (connection != connection_ && accepted_uids_.count(connection->OwnedDescriptor()) != 0)
            ActivateLocked(connection, &replaced);
    }
    if (replaced)
        ReleasePreviousClient();
}

void CUsbMgr::ReleasePreviousClient() {
    // Released here, while the new client has bound nothing yet, rather than
    // when the old connection's read thread gets round to ending: by then
    // the devices may already be the new client's.
    std::lock_guard<std::mutex> lock(mutex_device_);
    DetachAllLocked();
}

void CUsbMgr::OnError(SocketConnection* connection, int reason) {
    QXLOG_LIMITED_TAG_INFO(kTag, "({}) Connection closed, reason = {}",
                   connection ? connection->GetSocket() : -1, reason);
    bool was_active = false;
    {
        std::lock_guard<std::mutex> lock(mutex_connection_);
        if (connection) {
            connection->Stop();
            was_active = connection == connection_;
            if (was_active)
                SetConnectionLocked(nullptr);
        } else {
            was_active = connection_ == nullptr;
        }
    }
    // Only the end of the active client releases the devices: a replaced or
    // stray connection ending late must not take them from the client that
    // is using them now.
    if (!was_active)
        return;
    std::lock_guard<std::mutex> lock(mutex_device_);
    DetachAllLocked();
}

void CUsbMgr::DetachAllLocked() {
    if (service_type_ == USB_SERVICE_TYPE_VHCI) {
        for (auto& entry : vhci_device_map_) {
            QXLOG_TAG_INFO(kTag, "[{}] detach device, HW ID = {}, address = {:#08x}",
                           GetServiceTypeStr(), entry.first, entry.second->VhciAddress);
            const unsigned address = entry.second->VhciAddress;
            if (vhci_ctrl_.Detach)
                CallLibraryLocked([&] { vhci_ctrl_.Detach(address); });
        }
        vhci_device_map_.clear();
        vhci_address_map_.clear();
        for (size_t i = 0; i < kAttachSlots; ++i) {
            vhci_attach_target_[i].Reset();
            if (timer_id_attach_[i] != CppTime::kNoTimer)
                timer_.remove(timer_id_attach_[i]);
            timer_id_attach_[i] = CppTime::kNoTimer;
        }
        return;
    }
    if (service_type_ != USB_SERVICE_TYPE_STUB)
        return;
    send_unbind_ack_ = false;
    for (auto& entry : stub_device_map_) {
        QXLOG_TAG_INFO(kTag, "[{}] detach device, HW ID = {}, address = {:#08x}",
                       GetServiceTypeStr(), entry.first, +entry.second->Address);
        const uint32_t address = entry.second->Address;
        if (stub_ctrl_.Detach)
            CallLibraryLocked([&] { stub_ctrl_.Detach(address); });
        // The push thread of a device no client holds any more must not go
        // on submitting requests.
        entry.second->Reset();
    }
    send_unbind_ack_ = true;
}
