#pragma once
// "Invite User by Email": prepares the e-mail that invites a remote user to
// run the attended-support app. With the account's template feature it works
// on the service's templates (global, team, custom) and a saved local one;
// without it, on one local message. Subject and body go to the desktop's
// mail program or the clipboard.
//
// Service requests run on Qt's global pool. Their replies arrive through the
// service's signals (queued, so Qt drops them once the dialog is gone); a
// failed request reports through a guarded pointer that is only read on the
// GUI thread. A dialog that is closing ignores late replies.
#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <string>

#include "dialogs/InvitationTemplate.h"
#include "dialogs/InvitationTemplates.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QAction;
class QPushButton;
class QTextEdit;
class QToolButton;
class QWidget;
class LoadingWidget;
class ZNBService;

class QapInviteUserDialog : public QDialog {
    Q_OBJECT
public:
    // The kinds of template the dialog shows.
    enum Kind { kGlobal = 1, kNew = 2, kSavedLocal = 3, kCustom = 4 };
    static constexpr int kBodyLimit = 3000;

    // `service` null: no service (nothing is asked of one).
    // `copyFeedbackMs`: how long a copy button shows its pressed image.
    explicit QapInviteUserDialog(QWidget* parent, ZNBService* service = nullptr,
                                 int copyFeedbackMs = 3000);
    ~QapInviteUserDialog() override;

    // Shows a template of a kind (for kCustom the id names it). A custom id
    // that is not known shows the global template, read-only.
    void ShowTemplate(int kind, int id);
    bool IsTemplateModified() const;
    bool Loading() const;
    static QString DefaultInviteText();
    // Sign-out: closes without asking; unsaved edits are dropped (and
    // logged), and a question open in the dialog ends as cancelled.
    void CloseForSignOut();

Q_SIGNALS:
    void stopLoading();
    void promptDialog(std::string title, std::string message);

private Q_SLOTS:
    void OnSendByEmailClicked();
    void OnCopySubjectClicked();
    void OnCopyBodyClicked();
    void OnSaveMessageClicked();
    void OnBodyTextChanged();
    void onQAPInvitationGetAPIFinished(int ret, QJsonObject jsonObj);
    void onQAPInvitationCreateAPIFinished(int ret, QJsonObject jsonObj);
    void onQAPInvitationUpdateAPIFinished(int ret, QJsonObject jsonObj);
    void onQAPInvitationDeleteAPIFinished(int ret);
    void onTemplateChanged();
    void onTemplateSelected(int index);
    void GetQapInvitationTemplates();
    void CreateCustomTemplate(const std::string& name, const std::string& subject,
                              const std::string& body);
    void UpdateCustomTemplate(int id, const std::string& name, const std::string& subject,
                              const std::string& body);
    void DeleteCustomTemplate();
    void DuplicateTemplate();
    // True when the caller must stop (saved, dismissed, or `*gone`: the
    // dialog was deleted while asking). Asks nothing during a sign-out.
    bool ShowCheckUnsavedMessageBox(bool* gone = nullptr);
    bool ShowCheckDeleteMessageBox();
    void StartLoadingIcon(bool start);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Escape and the window manager's close go through the same question.
    void reject() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Snapshot {
        std::string name, subject, body;
    };
    void BuildForm();
    void RunTask(std::function<void(ZNBService*)> call, const char* failTitle,
                 const char* failText);
    void HandleSaveReply(int ret, const QJsonObject& reply);
    void RefreshTemplateList();
    void PopulateTemplateList();
    // Makes the entry of `id` current (index 0 when none) and shows it; with
    // `ask` false the unsaved-changes question is skipped.
    void SelectTemplateById(int id, bool ask = true);
    // Points the list at the shown template without showing it again.
    void ReselectCurrentEntry();
    int CurrentTemplateKind() const;
    // False when the limit blocks the action (said in a box); `*gone` tells
    // that the dialog was deleted while the box was up.
    bool CheckTemplateLimit(bool* gone = nullptr);
    void UpdateActions();
    void ResetCopyButtons();
    void ShowCopied(QToolButton* button);
    std::string LoadLocalMessage(bool fallback) const;
    void StoreLastOpened(int id);
    // False when the dialog was deleted while the box was up.
    bool ShowInfo(const QString& title, const QString& text);
    std::string BodyText() const;

    ZNBService* service_;
    bool templateMode_ = false;
    bool closing_ = false;
    bool askingUnsaved_ = false;  // the unsaved-changes question is up
    bool signingOut_ = false;
    int currentId_ = InvitationTemplates::kGlobalId;
    int shownKind_ = 0;  // 0: nothing shown yet
    InvitationTemplates templates_;
    InvitationTemplate pendingNew_;
    Snapshot snapshot_;
    const int copyFeedbackMs_;

    QComboBox* comboBox_ = nullptr;
    QToolButton* actionsButton_ = nullptr;
    QAction* duplicateAction_ = nullptr;
    QAction* deleteAction_ = nullptr;
    QLabel* savedLocalLabel_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QLineEdit* subjectEdit_ = nullptr;
    QTextEdit* body_ = nullptr;
    QToolButton* copySubject_ = nullptr;
    QToolButton* copyBody_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* send_ = nullptr;
    LoadingWidget* loading_ = nullptr;
    QTimer loadingTimer_;
};
