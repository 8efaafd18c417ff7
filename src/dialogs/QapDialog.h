#pragma once
// "Connect to User's Device": the technician types the session code that the
// remote user's attended-support app shows, and the main window starts the
// connection with its digits. The dialog also keeps the account's choice of
// asking for Windows administrator rights (and who types them) and invites
// the remote user by e-mail or by a copied link.
#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QToolButton;
class IMainWindowHost;
class ZNBService;

class QapDialog : public QDialog {
    Q_OBJECT
public:
    // `service` null: no service (nothing is asked of one). `mainWindow`
    // connects the typed code; null: nothing connects. `copyFeedbackMs`:
    // how long the copy-link button shows its pressed image.
    explicit QapDialog(QWidget* parent, ZNBService* service = nullptr,
                       IMainWindowHost* mainWindow = nullptr, int copyFeedbackMs = 3000);
    ~QapDialog() override;

    // The digits of a typed code, in order; everything else is dropped.
    static std::string CodeDigits(const std::string& typed);

private Q_SLOTS:
    void OnSendEmailClicked();
    void OnConnectClicked();
    void OnAdminRequiredStateChanged(int state);
    void OnCodeTextChanged(const QString& text);
    void OnTechnicianToggled(bool checked);
    void OnRemoteUserToggled(bool checked);
    void OnCopyLinkClicked();

private:
    void BuildForm();
    void LoadAdminOption();
    void StoreAdminMode(int mode);
    void ResetCopyLinkButton();

    ZNBService* service_;
    IMainWindowHost* mainWindow_;
    std::string code_;
    int adminMode_ = 0;
    bool loadingAdmin_ = false;
    const int copyFeedbackMs_;

    QLabel* logo_ = nullptr;
    QLineEdit* codeEdit_ = nullptr;
    QPushButton* connectButton_ = nullptr;
    QCheckBox* adminBox_ = nullptr;
    QRadioButton* technician_ = nullptr;
    QRadioButton* remoteUser_ = nullptr;
    QPushButton* sendEmail_ = nullptr;
    QToolButton* copyLink_ = nullptr;
};
