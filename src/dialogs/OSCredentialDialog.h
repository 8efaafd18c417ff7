#pragma once
// "Remote Login": asks for a logon of the remote computer (user name,
// password and, for Windows, a domain). Shown modally; after Accepted the caller reads `userName`, `password`, `domain` and
// `saveCredentials`. Writes no settings and talks to no one.
#include <QDialog>
#include <QString>
#include <string>

struct ST_SERVERBASE;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QToolButton;

class OSCredentialDialog : public QDialog {
    Q_OBJECT
public:
    // `computer` may be null; the caller keeps it alive while the prompt is
    // open. `userName` and `domain` are the last ones tried, used only when
    // `wrongNameOrPwd` is set.
    OSCredentialDialog(const ST_SERVERBASE* computer, bool wrongNameOrPwd, const std::string& errMsg,
                       const std::string& errMsgDetails, const std::string& userName,
                       const std::string& domain, QWidget* parent = nullptr);

    // The device picture's name for an OS type.
    static QString DevicePictureName(int osType);

    // Exactly what the fields hold.
    QString userName;
    QString password;
    QString domain;
    bool saveCredentials = false;

private Q_SLOTS:
    void OSCUserNameChanged(const QString& text);
    void OSCPwdChanged(const QString& text);
    void OSCDomainChanged(const QString& text);
    void OnSaveCredentialsStateChanged(int state);
    void setToggleDomainBtn(bool expanded);

private:
    bool expanded_ = true;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QComboBox* domainBox_ = nullptr;
    QLabel* domainLabel_ = nullptr;
    QToolButton* toggle_ = nullptr;
    QCheckBox* save_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};
