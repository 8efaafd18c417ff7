#pragma once
// Ends the program on SIGTERM, SIGHUP and SIGINT the way File -> Exit does:
// the handler only writes a byte to a pipe, and the event loop, woken by
// that pipe, runs the quit it was given (the main window's close sequence,
// which ends the loop when it is done). The normal way out then runs
// (windows closed, the single-instance socket and lock removed, the log
// flushed). A second signal after the first ends the process at once with
// the signal's default action.
#include <QObject>
#include <functional>

class QSocketNotifier;

class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    // `quit` runs on the object's thread for the first signal; empty: the
    // application's loop is asked to quit.
    explicit QuitOnSignals(std::function<void()> quit = {}, QObject* parent = nullptr);
    // Puts the previous handlers back.
    ~QuitOnSignals() override;
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;


private:
    void OnSignalled();

    std::function<void()> quit_;
    QSocketNotifier* notifier_ = nullptr;
    bool installed_ = false;
};
