#pragma once
// The two-step verification prompt. The sign-in worker waits while it is
// open; its verify requests run on the GUI thread meanwhile.
#include <QDialog>
#include <string>

class ZNBService;
namespace Ui {
class TwoSVDialog;
}

class TwoSVDialog : public QDialog {
    Q_OBJECT
public:
    TwoSVDialog(ZNBService* service, QWidget* parent = nullptr);
    ~TwoSVDialog() override;
    void SetMessage(const std::string& text);
    Ui::TwoSVDialog* Form() const { return ui_; }

public Q_SLOTS:
    void on_btn_verify_clicked();
    void on_btn_cancel_clicked();
    void TwoSVRejected();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    ZNBService* service_;
    Ui::TwoSVDialog* ui_;
};
