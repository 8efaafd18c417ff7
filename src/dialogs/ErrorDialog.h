#pragma once
// The error box with one "Ok" button. Callers set its title; it does not
// block by itself.
#include <QDialog>
#include <string>

namespace Ui {
class ErrorDialog;
}

class ErrorDialog : public QDialog {
    Q_OBJECT
public:
    explicit ErrorDialog(QWidget* parent = nullptr);
    ~ErrorDialog() override;
    void SetErrorMsg(const std::string& text);

public Q_SLOTS:
    void OnOkClicked();

private:
    Ui::ErrorDialog* ui_;
};
