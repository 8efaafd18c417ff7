/*
 * Runs the session's workerThread, if any, then signals resultReady regardless.
 */
#include "ftc/SessionWorker.h"

#include "ftc/FTCSession.h"

void SessionWorker::doWork() {
    if (m_pSession)
        m_pSession->workerThread();
    emit resultReady();
}
