#pragma once
// Shows who is signed in and the user's standing in the account's main and
// attended-support teams. What the client knows is shown at once; fresh team
// data is fetched on the global pool and shown when that fetch ends. Changes
// no state.
#include <QDialog>
#include <QString>
#include <memory>

#include "common/CrossThread.h"

class QLabel;
class ZNBService;

class AccountInformationDialog : public QDialog {
    Q_OBJECT
public:
    // `service` null: no service (nothing is asked of one).
    explicit AccountInformationDialog(QWidget* parent, ZNBService* service = nullptr);
    ~AccountInformationDialog() override;

    // The portal address the link opens, and its text.
    static QString PortalAddress();
    static QString PortalText();

public Q_SLOTS:
    void UpdateUI();

private Q_SLOTS:
    void OnDetailedInfoLinkActivated(const QString& link);
    void OnOkClicked();

private:
    QLabel* AddRow(class QFormLayout* form, const char* labelName, const QString& label,
                   const char* fieldName, bool heading);

    std::shared_ptr<crossthread::PoolJob> fetch_;
    QLabel* account_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* mainHeading_ = nullptr;
    QLabel* mainTeam_ = nullptr;
    QLabel* mainRole_ = nullptr;
    QLabel* mainDisplay_ = nullptr;
    QLabel* qapTeam_ = nullptr;
    QLabel* qapRole_ = nullptr;
    QLabel* qapDisplay_ = nullptr;
    QLabel* link_ = nullptr;
};
