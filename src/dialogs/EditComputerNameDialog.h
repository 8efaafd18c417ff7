#pragma once
// Edits a computer's display name (at most 64 UTF-16 units). The caller owns
// the accepted flag, sets it false before exec() and reads it and Name()
// afterwards; the dialog sends nothing itself.
#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

class EditComputerNameDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int kMaxLength = 64;

    EditComputerNameDialog(bool* accepted, const QString& name, QWidget* parent = nullptr);
    QString Name() const { return name_; }

private Q_SLOTS:
    void OnAccepted();
    void OnRejected();
    void OnNameTextChanged(const QString& text);

private:
    bool* accepted_;
    QString name_;
    QLineEdit* lineEdit_ = nullptr;
};
