#pragma once
// The main window. For now the members the application core calls; each
// records its calls so the core can be tested against it.
#include <QMainWindow>
#include <atomic>
#include <memory>
#include <string>

class Session;
class ZNBService;

class QXC_MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QXC_MainWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~QXC_MainWindow() override;

    ZNBService* Service() const { return service_; }
    void ReloadUriLaunch();

    bool signed_in_ = false;
    std::atomic<int> reload_uri_launch_calls_{0};
    std::atomic<int> check_uuid_reset_calls_{0};
    // Session windows: closes reported, and the answer IsSessionWindowActive
    // gives, until the session manager lands.
    std::atomic<int> presenter_close_calls_{0};
    bool session_window_active_ = false;

public Q_SLOTS:
    void CheckUuidReset();
    void PresenterWindowClose_slot(std::weak_ptr<Session> session, std::string uuid);
    bool IsSessionWindowActive(std::weak_ptr<Session> session);

private:
    ZNBService* service_ = nullptr;
};
