#pragma once
// Runs one FTC session's step machine on the session's worker thread.
#include <QObject>

class FTCSession;

class SessionWorker : public QObject {
    Q_OBJECT
public:
    explicit SessionWorker(FTCSession* session) : m_pSession(session) {}
    void OnResultReady() { m_pSession = nullptr; }

signals:
    void resultReady();

public slots:
    void doWork();

private:
    FTCSession* m_pSession;
};
