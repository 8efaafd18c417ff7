#pragma once
// A main window for tests: it has the slots the cloud service client invokes
// by name, with their exact argument types, records every call with its
// thread, and answers "signed in?" as the test sets it.
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/QxsListInfo.h"

class RecordingMainWindow : public QObject {
    Q_OBJECT
public:
    struct Call {
        std::string name;  // slot and argument, e.g. "ForceLogoff_slot(true)"
        QThread* thread;
    };

    std::atomic<bool> signedIn{false};

    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto& c : Calls())
            names.push_back(c.name);
        return names;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }
    std::shared_ptr<const QxsListInfo> list;

Q_SIGNALS:
    void RefreshQxsListDone_signal(std::shared_ptr<const QxsListInfo> list);

public Q_SLOTS:
    void ForceLogoff_slot() { Record("ForceLogoff_slot()"); }
    void ForceLogoff_slot(bool value) {
        Record(std::string("ForceLogoff_slot(") + (value ? "true" : "false") + ")");
    }
    void UpdateAccessToken_slot(int ms) {
        Record("UpdateAccessToken_slot(" + std::to_string(ms) + ")");
    }
    void UpdateRefreshToken_slot(int ms) {
        Record("UpdateRefreshToken_slot(" + std::to_string(ms) + ")");
    }
    void SwitchLoginPage(std::string email) { Record("SwitchLoginPage(" + email + ")"); }
    void Show2SV_slot(const std::string message) { Record("Show2SV_slot(" + message + ")"); }
    void PolicyQxc() { Record("PolicyQxc()"); }
    void StartIdleTimer_slot() { Record("StartIdleTimer_slot()"); }
    void ShowErrorDialog(const std::string message) { Record("ShowErrorDialog(" + message + ")"); }
    void KeepList(std::shared_ptr<const QxsListInfo> next) {
        list = std::move(next);
        Record("KeepList()");
    }

private:
    void Record(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({name, QThread::currentThread()});
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};
