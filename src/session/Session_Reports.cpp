// Session reports: the periodic heartbeat record, the final records of a
// session, the session-quality record, the connection-type code and the
// session log that the agent asks for.
#include <QMetaObject>
#include <chrono>
#include <cstring>

#include "cloud/KibanaConnect.h"
#include "cloud/KibanaQuic.h"
#include "cloud/KibanaSQI.h"
#include "cloud/KibanaSession.h"
#include "cloud/KibanaSessionHeartbeat.h"
#include "common/CrossThread.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/SystemQuery.h"
#include "common/ThreadCheck.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "session/Benchmark.h"
#include "p2p/ConnectionMgr.h"
#include "session/Session.h"

namespace {

// 300 s between heartbeats: sent once more than this has passed.
constexpr int64_t kHeartbeatGapNs = 299999999999LL;

// The connection-type code of a QUIC state; 300 when QUIC did not carry
// the session.
int32_t ConnectionTypeCode(int32_t quicState) {
    // States 9, 10 and 11 give 304, 303 and 301. The callers rely on 300 for the rest, including
    // the 0 they pass when there is no connection manager.
    switch (quicState) {
    case 9: return 304;
    case 10: return 303;
    case 11: return 301;
    default: return 300;
    }
}

// Shortens a host name to the part before its first dot: "abc.def.ghi" gives "abc". A name without
// a dot, or an empty one, comes back unchanged.
std::string FirstLabel(const std::string& host) {
    const size_t dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

// Whole-number division, so 100 over 3 samples gives 33. No samples gives 0 instead of a division
// by zero.
uint32_t Average(uint32_t total, uint32_t count) { return count == 0 ? 0 : total / count; }

}  // namespace

void Session::SendKibana(Kibana& record, int kind) {
    // Kinds 0, 1, 2 and 8 describe the whole session: each goes at most once
    // per record.
    if (kind == 0 || kind == 1 || kind == 2 || kind == 8) {
        // The pair of record address and kind is entered before the sender is looked up. A record
        // that found no sender therefore counts as sent, and a sender set later won't receive that
        // kind of it.
        std::lock_guard<std::mutex> lock(kibanaSentMutex);
        if (!kibanaSentOnce.insert({&record, kind}).second)
            return;
    }
    if (&record == kibanaHeartbeat.get())
        heartbeatSendCount.fetch_add(1);
    // A session made without a sender (a file-only session, a tool) keeps
    // its records to itself.
    if (std::shared_ptr<ISessionStatsSender> sender = std::atomic_load(&statsSender))
        sender->Send(record, kind);
}

void Session::SetStatsSender(std::shared_ptr<ISessionStatsSender> sender) {
    std::atomic_store(&statsSender, std::move(sender));
}

std::shared_ptr<ISessionStatsSender> Session::GetStatsSender() const {
    return std::atomic_load(&statsSender);
}

int64_t Session::HeartbeatNowNs() const {
    // A clock supplied through timing replaces the system clock. It has to count in nanoseconds
    // too, as the result is compared with kHeartbeatGapNs.
    if (timing.heartbeatClockNs)
        return timing.heartbeatClockNs();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Session::StartKibanaSessionHeartbeat() {
    // The file-only session sends no heartbeat.
    if (sessionType.load() != 1 || heartbeatThread.joinable())
        return;
    // Set before the thread starts, which then reads it without a race. It also puts the first
    // heartbeat a full gap after the start rather than at once.
    heartbeatSentTime = HeartbeatNowNs();
    heartbeatThread = std::thread([this] { HeartbeatLoop(); });
}

void Session::HeartbeatLoop() {
    std::chrono::milliseconds wait;
    {
        std::lock_guard<std::mutex> lock(timingMutex);
        // Copied once under its own mutex, so changing the wait later does not affect a loop that
        // is already running.
        wait = timing.heartbeatWait;
    }
    std::unique_lock<std::mutex> lock(watchMutex);
    while (!stopFlag.load()) {
        const int64_t now = HeartbeatNowNs();
        // The comparison is strict: a difference of 299999999999 does not send yet, while
        // 300000000000, exactly 300 s, does.
        if (now - heartbeatSentTime > kHeartbeatGapNs) {
            // The send runs without watchMutex, so a slow sender doesn't hold up other users of
            // that mutex. The sent time is the one read before the send, so the gap doesn't grow
            // by its duration.
            lock.unlock();
            SendKibana(*kibanaHeartbeat, 12);
            lock.lock();
            heartbeatSentTime = now;
        }
        // Wakes after each wait to compare the time again. Setting stopFlag must be followed by a
        // notify on watchWake, or the thread notices it only when the wait runs out.
        watchWake.wait_for(lock, wait, [this] { return stopFlag.load(); });
    }
}

void Session::SendKibanaReport() {
    try {
        SendKibana(*kibanaConnect, 0);
        SendKibana(*kibanaSession, 1);
        // A session too short for a periodic heartbeat still gets one record here. The count
        // includes heartbeats for which there was no sender.
        if (heartbeatSendCount.load() == 0)
            SendKibana(*kibanaHeartbeat, 12);
        if (!connParam.enableQuic)
            return;
        auto mgr = std::atomic_load(&connectionMgr);
        int32_t quicError = 0;
        if (mgr) {
            kibanaQuic->SetValue(1, mgr->peerConnectedTime.load());
            kibanaQuic->SetValue(6, mgr->serverConnectedTime.load());
            kibanaQuic->SetValue(7, mgr->peerInfoTime.load());
            quicError = mgr->quicError.load();
            kibanaQuic->SetValue(8, quicError);
            kibanaQuic->SetValue(9, mgr->relayConnectTime.load());
        }
        kibanaQuic->SetText(1, FirstLabel(connParam.relayHost));
        kibanaQuic->SetText(2, FirstLabel(connParam.quicServerHost));
        if (quicError != 0) {
            // With a QUIC error the benchmark's ping figures go into values 4 and 5, where the
            // relay's figures go otherwise, and 2 and 3 are left alone. Without a connection
            // manager the error stays 0 and the other branch is tried.
            if (benchmark) {
                kibanaQuic->SetValue(4, Average(benchmark->PingTotal(), benchmark->PingCount()));
                kibanaQuic->SetValue(5, benchmark->PingMinimum());
            }
        } else if (benchmark && relayPingCount.load() != 0) {
            kibanaQuic->SetValue(2, Average(benchmark->PingTotal(), benchmark->PingCount()));
            kibanaQuic->SetValue(3, benchmark->PingMinimum());
            kibanaQuic->SetValue(4, Average(relayPingTotal.load(), relayPingCount.load()));
            kibanaQuic->SetValue(5, relayPingMin.load());
        }
        SendKibana(*kibanaQuic, 2);
    } catch (const std::string& text) {
        LOG_ERROR("SendKibanaReport error: {}", text);
    }
}

// A rating of 1 is reported only after the poor-connection notice has been shown; other ratings go
// through regardless.
void Session::SendSQIReport(int rating) {
    if (rating == 1 && !poorConnectionShown.load())
        return;
    // The Wi-Fi level comes from iwconfig, a child process: the user's
    // rating, given on the GUI thread, is reported from a pool thread.
    if (threadcheck::OnGuiThread()) {
        // The task holds the session weakly, so a report still waiting in the pool doesn't keep an
        // ended session alive; it is then dropped.
        crossthread::StartOnPool([self = weak_from_this(), rating] {
            if (auto session = self.lock())
                session->WriteSQIReport(rating);
        });
        return;
    }
    WriteSQIReport(rating);
}

void Session::WriteSQIReport(int rating) {
    const uint32_t average = benchmark ? Average(benchmark->PingTotal(), benchmark->PingCount()) : 0;
    kibanaSQI->SetValue(2, average);
    kibanaSQI->SetValue(3, GetWifiSignalLevel());
    kibanaSQI->SetValue(4, rating);
    // Kind 13 is not among the once-per-record kinds, so every rating is sent, with the values
    // just written.
    SendKibana(*kibanaSQI, 13);
}

void Session::SetKibanaConnectionType() {
    if (!connParam.enableQuic)
        return;
    auto mgr = std::atomic_load(&connectionMgr);
    const int32_t state = mgr ? mgr->quicState.load() : 0;
    const int32_t code = ConnectionTypeCode(state);
    kibanaQuic->SetValue(0, code);
    // Code 300 is noted in the QUIC record alone; the other records keep the value they had. State
    // 9, for example, puts 304 into all five.
    if (code == 300)
        return;
    kibanaConnect->SetValue(6, code);
    kibanaSession->SetValue(7, code);
    kibanaHeartbeat->SetValue(5, code);
    kibanaSQI->SetValue(1, code);
}

void Session::RecordConnectionPath() { SetKibanaConnectionType(); }

void Session::HandleSendSessionLog(const CommandMsg* msg) {
    if (!msg || msg->param1 != 0)
        return;
    // Puts the bytes together lowest first, so the result doesn't depend on the machine's byte
    // order or on alignment.
    auto u32 = [msg](size_t at) {
        return static_cast<uint32_t>(msg->data[at]) | static_cast<uint32_t>(msg->data[at + 1]) << 8 |
               static_cast<uint32_t>(msg->data[at + 2]) << 16 |
               static_cast<uint32_t>(msg->data[at + 3]) << 24;
    };
    // The first word is the upper half: bytes 01 00 00 00 02 00 00 00 give 1 and 2, so the id is
    // 4294967298.
    const uint64_t id = static_cast<uint64_t>(u32(0)) << 32 | u32(4);
    sessionLogId.store(id);
    if (auto data = GetClientData().lock()) {
        // The values are read, changed and written back as a whole, so the fields not named here
        // keep their contents.
        SessionLogValues values = data->GetSessionLogValues();
        values.session_id = id;
        values.session_type = static_cast<uint64_t>(sessionType.load());
        values.log_mode = values.session_type;
        data->SetSessionLogValues(values);
    }
    LOG_LIMITED_INFO("[{}({})] Command CMD_DESKTOP_TYPE_SESSION_LOG_ID : {}", computerName, deviceId, id);
}

// The order matters: the final values are stored, the host sends the log, and then the id and
// values are cleared. UpdateSessionLog takes no arguments, so what it needs must be in place
// before the call.
void Session::SendDisconnectSessionLog() {
    const uint64_t id = sessionLogId.load();
    LOG_INFO("[{}({})] SendDisconnectSessionLog finished...{}", computerName, deviceId, id);
    auto data = GetClientData().lock();
    if (id != 0 && data) {
        auto mgr = std::atomic_load(&connectionMgr);
        const int32_t state = mgr ? mgr->quicState.load() : 0;
        SessionLogValues values = data->GetSessionLogValues();
        values.log_flag = state == 9 || state == 10 || state == 11;
        values.session_type = static_cast<uint64_t>(sessionType.load());
        values.log_mode = values.session_type;
        data->SetSessionLogValues(values);
        // Runs the backend request and waits for it here, on the thread that
        // ends the session (never the GUI thread).
        CallHost([&](ISessionHost& host) { host.UpdateSessionLog(); });
    }
    // With the id back at 0, a second call skips the host request and just clears the values
    // again.
    sessionLogId.store(0);
    if (data) {
        // Read afresh instead of reusing the earlier copy, so changes made to other fields during
        // the host call are not overwritten.
        SessionLogValues values = data->GetSessionLogValues();
        values.log_flag = false;
        values.session_id = 0;
        values.session_type = 0;
        values.log_mode = 0;
        data->SetSessionLogValues(values);
    }
}
