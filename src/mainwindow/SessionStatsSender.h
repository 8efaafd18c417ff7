#pragma once
// The program's sender of a session's statistics records: posts each record
// to the process's statistics queue with the computer record of the
// session's connection, so the request runs on the queue's worker and never
// on the session's receive, video or heartbeat threads or the GUI thread.
// The session manager makes one per session and refreshes its computer
// record when a live session is reused with a new connection record.
#include <mutex>

#include "common/ServerRecords.h"
#include "session/Session.h"

class KibanaSendQueue;

class SessionStatsSender : public ISessionStatsSender {
public:
    // `queue` null: the process's queue.
    explicit SessionStatsSender(const ST_SERVERBASE& computer, KibanaSendQueue* queue = nullptr);
    void Send(Kibana& record, int kind) override;
    void SetComputer(const ST_SERVERBASE& computer);
    ST_SERVERBASE Computer() const;

private:
    KibanaSendQueue* queue_;
    mutable std::mutex mutex_;
    ST_SERVERBASE computer_;
};
