#pragma once
// The options window: the per-account defaults of new sessions (frame rate,
// profile, QUIC, legacy mode), the local USB service's units, the hidden
// device filter keys and the HTTP proxy. Session defaults are written at
// once; the proxy only on OK. A closed window is destroyed. The service
// buttons' systemctl runs (and the USB client's stop before a unit stops)
// are made on a pool thread, the buttons off until their answer is back.
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <string>

namespace crossthread {
class PoolJob;
}
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class IMainWindowHost;
class ZNBService;

class OptionDialog : public QDialog {
    Q_OBJECT
public:
    // `service` null: no service (nothing is asked of one). `mainWindow`
    // lets go of the USB service before its unit stops; null: nothing to
    // let go.
    explicit OptionDialog(QWidget* parent, ZNBService* service = nullptr,
                          IMainWindowHost* mainWindow = nullptr);
    ~OptionDialog() override;

    // "QXUsbOp.service" in the self-hosted edition, else "QXUsb.service".
    static QString ServiceUnit();

    // OK: refused, with the reason beside the proxy fields, while a manual
    // proxy lacks a server or has no port from 1 to 65535.
    void accept() override;

private Q_SLOTS:
    void StartQXUsb();
    void EnableQXUsb();
    void deviceListsChanged(const QString& text);
    void onEnableQuicToggled(bool checked);
    void onEnableQuicQAPToggled(bool checked);
    void onFPSChanged(int index);
    void onProfileChanged(int index);
    void onLegacyCompatibleToggled(bool checked);
    void onLegacyCompatibleQAPToggled(bool checked);

private:
    // The unit as a service job leaves it, with the command's answer.
    struct ServiceState {
        bool active = false;
        bool enabled = false;
        int status = 0;
        std::string output;
    };
    // Runs systemctl; blocks its (pool) thread.
    static ServiceState ReadServiceState(const QString& unit);
    void RunServiceJob(std::function<ServiceState()> work,
                       std::function<void(const ServiceState&)> then);
    void ShowServiceState(const ServiceState& state);

    void BuildForm();
    void FitFirstPage();
    void LoadFpsOptions();
    void LoadProfileOptions();
    void LoadQuicOptions();
    void LoadLegacyOptions();
    void UpdateServiceButtons();
    void LoadDeviceFilters();
    void InitProxyPage();
    void onNoProxyToggled(bool checked);
    void SaveProxySettings();
    QString AccountKey(const QString& key) const;
    void WriteAccount(const QString& key, const QVariant& value);

    ZNBService* service_;
    IMainWindowHost* mainWindow_;
    bool signedIn_ = false;
    QComboBox* fps_ = nullptr;
    QComboBox* profile_ = nullptr;
    QCheckBox* quic_ = nullptr;
    QCheckBox* quicQap_ = nullptr;
    QLabel* quicDescription_ = nullptr;
    QCheckBox* legacy_ = nullptr;
    QCheckBox* legacyQap_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* enable_ = nullptr;
    QLineEdit* filters_[5] = {};
    QLabel* filterLabels_[5] = {};
    QRadioButton* noProxy_ = nullptr;
    QRadioButton* manualProxy_ = nullptr;
    QLineEdit* proxyServer_ = nullptr;
    QLineEdit* proxyPort_ = nullptr;
    QLineEdit* proxyUser_ = nullptr;
    QLineEdit* proxyPassword_ = nullptr;
    QLabel* proxyError_ = nullptr;
    std::shared_ptr<crossthread::PoolJob> serviceJob_;
};
