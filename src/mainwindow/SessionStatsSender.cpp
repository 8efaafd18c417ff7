/*
 * Posts each statistics record with a copy of the current computer record; the mutex lets
 * SetComputer replace that record on one thread while Send reads it on another.
 */
#include "mainwindow/SessionStatsSender.h"

#include "cloud/Kibana.h"
#include "cloud/KibanaSendQueue.h"

SessionStatsSender::SessionStatsSender(const ST_SERVERBASE& computer, KibanaSendQueue* queue)
    : queue_(queue ? queue : &KibanaSendQueue::Instance()), computer_(computer) {}

void SessionStatsSender::Send(Kibana& record, int kind) {
    // Copied first, so the mutex is free again before Post runs.
    const ST_SERVERBASE computer = Computer();
    queue_->Post(record, kind, computer);
}

void SessionStatsSender::SetComputer(const ST_SERVERBASE& computer) {
    std::lock_guard<std::mutex> lock(mutex_);
    computer_ = computer;
}

ST_SERVERBASE SessionStatsSender::Computer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return computer_;
}
