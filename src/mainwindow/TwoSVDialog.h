#pragma once
// The two-step verification prompt. The sign-in worker waits while it is
// open; its verify requests run on a worker the owner supplies, with the
// verify button and the code field disabled until the answer is shown.
#include <QDialog>
#include <functional>
#include <string>

class ZNBService;
namespace Ui {
class TwoSVDialog;
}

class TwoSVDialog : public QDialog {
    Q_OBJECT
public:
    // Starts `work` on a worker thread; false when it could not.
    using WorkRunner = std::function<bool(std::function<void()> work)>;
    TwoSVDialog(ZNBService* service, WorkRunner runner, QWidget* parent = nullptr);
    ~TwoSVDialog() override;
    void SetMessage(const std::string& text);
    Ui::TwoSVDialog* Form() const { return ui_; }

public Q_SLOTS:
    void OnVerifyClicked();
    void OnCancelClicked();
    void TwoSVRejected();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The verify request's answer, back on the GUI thread.
    void ShowVerifyResult(bool accepted, const std::string& message, bool failed);
    void SetBusy(bool busy);

    ZNBService* service_;
    WorkRunner runner_;
    Ui::TwoSVDialog* ui_;
    bool verifying_ = false;
};
