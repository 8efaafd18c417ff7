#pragma once
// Ends the program on SIGTERM, SIGHUP and SIGINT the way File -> Exit does:
// the handler only writes a byte to a pipe, and the event loop, woken by
// that pipe, asks the application to quit. The normal way out then runs
// (windows closed, the single-instance socket and lock removed, the log
// flushed). A second signal while the first is still being handled ends the
// process at once with the signal's default action.
#include <QObject>

class QSocketNotifier;

class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    // Puts the previous handlers back.
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;


private:
    void OnSignalled();

    QSocketNotifier* notifier_ = nullptr;
    bool installed_ = false;
};
