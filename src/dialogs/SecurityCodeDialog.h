#pragma once
// Asks for the security code that protects the remote agent. Run with
// exec(); after Accepted the caller reads `code` and `saveCode`. Writes no
// settings and talks to no one.
#include <QDialog>
#include <QString>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;

class SecurityCodeDialog : public QDialog {
    Q_OBJECT
public:
    explicit SecurityCodeDialog(bool wrongSecurityCode, QWidget* parent = nullptr);

    // Exactly what the code field holds.
    QString code;
    bool saveCode = false;

private Q_SLOTS:
    void securityCodeChanged(const QString& text);
    void OnSaveSecurityCodeStateChanged(int state);

private:
    bool wrongSecurityCode_;
    QLineEdit* lineEdit_ = nullptr;
    QCheckBox* save_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};
