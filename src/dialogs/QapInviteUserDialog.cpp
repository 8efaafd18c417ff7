/*
 * Edits invitation texts and passes the shown one to the mail program or the clipboard. With the
 * feature bit set, templates are fetched on a pool thread; a good reply comes back as a queued
 * signal, refills the combo box and ends in ShowTemplate, which fills the editors. Without the
 * bit, one local message is edited instead. currentId_ names the open template, shownKind_ decides
 * what may be edited, and snapshot_ holds the texts that unsaved changes are measured against.
 * Replies can arrive, or the dialog can be deleted, while a question is open, so its result must
 * be checked before members are used again.
 */
#include "dialogs/QapInviteUserDialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "dialogs/LoadingWidget.h"
#include "dialogs/QapInvitationText.h"

namespace {

constexpr int kInviteTemplateFeatureBit = 92;
// The reply handlers take only this value as success; any other ret leads to a failure message and
// no new request.
constexpr int kSuccess = 20200;
const char kLoadFailedTitle[] = "Failed to load the email template.";
const char kLoadFailedText[] = "Sorry for the inconvenience. Please try again at a later time.";
const char kSaveFailedTitle[] = "Save Failed";
const char kSaveFailedText[] = "There was a problem saving the template. Please try again.";
const char kDeleteFailedTitle[] = "Delete Failed";
const char kDeleteFailedText[] = "There was a problem deleting the template. Please try again.";
const char kLocalSubject[] = "Corvantis QAP Invitation";
const char kUnnamed[] = "Customized Template";
const QString kImages = QStringLiteral(":/png/QAP/InviteUser/");

// Builds one rule per state in an order that matters: pressed and disabled come after hover,
// because the last of several equally specific matching rules wins. An empty pressed or disabled
// name leaves that rule out, so the other matching rules stay in force for that state.
QString ImageButtonStyle(const char* type, const QString& normal, const QString& hover,
                         const QString& pressed, const QString& disabled = QString()) {
    QString style = QStringLiteral("%1{border:none;border-image:url(%2%3);}"
                                   "%1:hover{border-image:url(%2%4);}")
                        .arg(QLatin1String(type), kImages, normal, hover);
    if (!pressed.isEmpty())
        style += QStringLiteral("%1:pressed{border-image:url(%2%3);}")
                     .arg(QLatin1String(type), kImages, pressed);
    if (!disabled.isEmpty())
        style += QStringLiteral("%1:disabled{border-image:url(%2%3);}")
                     .arg(QLatin1String(type), kImages, disabled);
    return style;
}

// Templates may have been written on systems with CRLF line breaks; the
// body editor only ever hands back LF.
std::string WithLineFeeds(std::string text) {
    // The search resumes at the new "\n", so each pair is replaced once: "Hi\r\nBob\r\n" becomes
    // "Hi\nBob\n". A "\r" on its own is kept.
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
        text.replace(at, 2, "\n");
    return text;
}

}  // namespace

QapInviteUserDialog::QapInviteUserDialog(QWidget* parent, ZNBService* service,
                                         int copyFeedbackMs)
    : QDialog(parent), service_(service), copyFeedbackMs_(copyFeedbackMs) {
    setWindowModality(Qt::ApplicationModal);
    // The opener shows the dialog without exec() and keeps no pointer, so closing has to free it.
    // Work that outlives the close must therefore expect the object to be gone, which is what the
    // QPointer checks are for.
    setAttribute(Qt::WA_DeleteOnClose);
    // Must be known before BuildForm runs, which hides the template controls when it is false.
    if (auto data = GetClientData().lock())
        templateMode_ = data->HasFeatureBit(kInviteTemplateFeatureBit);
    BuildForm();

    // The length guard is connected first, so the buttons see the body
    // after it was cut.
    connect(body_, &QTextEdit::textChanged, this, &QapInviteUserDialog::OnBodyTextChanged);
    connect(body_, &QTextEdit::textChanged, this, &QapInviteUserDialog::onTemplateChanged);
    // textEdited is sent for typing, not for setText(), so ShowTemplate can fill the name and the
    // subject without a half-filled form being compared with the snapshot.
    connect(nameEdit_, &QLineEdit::textEdited, this, &QapInviteUserDialog::onTemplateChanged);
    connect(subjectEdit_, &QLineEdit::textEdited, this, &QapInviteUserDialog::onTemplateChanged);
    // activated is sent for a choice by the user, not for setCurrentIndex(), so selecting an entry
    // from code does not lead back into onTemplateSelected by itself.
    connect(comboBox_, QOverload<int>::of(&QComboBox::activated), this,
            &QapInviteUserDialog::onTemplateSelected);
    connect(save_, &QPushButton::clicked, this, &QapInviteUserDialog::OnSaveMessageClicked);
    connect(send_, &QPushButton::clicked, this, &QapInviteUserDialog::OnSendByEmailClicked);
    connect(copySubject_, &QToolButton::clicked, this, &QapInviteUserDialog::OnCopySubjectClicked);
    connect(copyBody_, &QToolButton::clicked, this, &QapInviteUserDialog::OnCopyBodyClicked);
    connect(duplicateAction_, &QAction::triggered, this, &QapInviteUserDialog::DuplicateTemplate);
    connect(deleteAction_, &QAction::triggered, this, &QapInviteUserDialog::DeleteCustomTemplate);
    connect(&loadingTimer_, &QTimer::timeout, loading_, &LoadingWidget::DrawLoadingIcon);
    connect(this, &QapInviteUserDialog::stopLoading, this, [this] { StartLoadingIcon(false); });
    connect(this, &QapInviteUserDialog::promptDialog, this,
            [this](std::string title, std::string message) {
                ShowInfo(QString::fromStdString(title), QString::fromStdString(message));
            });
    if (service_) {
        // Queued: the service emits on pool threads, and Qt drops a queued
        // reply whose receiver has been destroyed.
        crossthread::Connect(service_, &ZNBService::onQAPInvitationGetFinished, this,
                &QapInviteUserDialog::onQAPInvitationGetAPIFinished);
        crossthread::Connect(service_, &ZNBService::onQAPInvitationCreateFinished, this,
                &QapInviteUserDialog::onQAPInvitationCreateAPIFinished);
        crossthread::Connect(service_, &ZNBService::onQAPInvitationUpdateFinished, this,
                &QapInviteUserDialog::onQAPInvitationUpdateAPIFinished);
        crossthread::Connect(service_, &ZNBService::onQAPInvitationDeleteFinished, this,
                &QapInviteUserDialog::onQAPInvitationDeleteAPIFinished);
    }

    // Only remembers which template to open. The list is not there yet; RefreshTemplateList looks
    // the id up once the reply has arrived. With nothing stored, the global template is the one to
    // open.
    if (auto settings = GetUserSettings().lock()) {
        const QString account = service_ ? service_->AccountName() : QString();
        currentId_ = settings
                         ->Value(UserSettings::AccountKey(account,
                                                          settingkeys::kLastOpenedTemplate.Name()),
                                 InvitationTemplates::kGlobalId)
                         .toInt();
    }
    // In template mode the editors stay empty until the reply arrives. In local mode there is no
    // request: the stored message is shown, or the default invitation text when nothing is stored.
    if (templateMode_) {
        GetQapInvitationTemplates();
    } else {
        body_->setPlainText(QString::fromStdString(LoadLocalMessage(true)));
        onTemplateChanged();
    }
}

QapInviteUserDialog::~QapInviteUserDialog() = default;

// Creates the widgets of both modes and hides the template ones afterwards, so the other methods
// can read nameEdit_, subjectEdit_ and comboBox_ in either mode. The signals are connected later
// by the constructor, so nothing set here reaches a handler.
void QapInviteUserDialog::BuildForm() {
    setObjectName(QStringLiteral("QapInviteUserDialog"));
    setWindowTitle(tr("Invite User by Email"));
    resize(454, 592);
    setFixedSize(450, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    layout->setContentsMargins(10, 10, 10, 10);

    auto* control = new QWidget(this);
    control->setObjectName(QStringLiteral("widget_control"));
    auto* controlLayout = new QHBoxLayout(control);
    controlLayout->setContentsMargins(0, 9, 0, 9);
    comboBox_ = new QComboBox(control);
    comboBox_->setObjectName(QStringLiteral("comboBox"));
    comboBox_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    actionsButton_ = new QToolButton(control);
    actionsButton_->setObjectName(QStringLiteral("toolButton_actions"));
    actionsButton_->setFixedSize(32, 32);
    actionsButton_->setPopupMode(QToolButton::InstantPopup);
    actionsButton_->setStyleSheet(
        ImageButtonStyle("QToolButton", QStringLiteral("More default.png"),
                         QStringLiteral("More hover.png"), QStringLiteral("More active.png"),
                         QStringLiteral("More disabled.png")) +
        QStringLiteral("QToolButton::menu-indicator{image:none;}"));
    auto* menu = new QMenu(actionsButton_);
    menu->setObjectName(QStringLiteral("menu_actions"));
    duplicateAction_ = menu->addAction(tr("Duplicate"));
    duplicateAction_->setObjectName(QStringLiteral("action_Duplicate"));
    deleteAction_ = menu->addAction(tr("Delete"));
    deleteAction_->setObjectName(QStringLiteral("action_Delete"));
    actionsButton_->setMenu(menu);
    controlLayout->addWidget(comboBox_);
    controlLayout->addStretch();
    controlLayout->addWidget(actionsButton_);
    layout->addWidget(control);

    savedLocalLabel_ = new QLabel(
        tr("*This template was edited and saved on this device. Duplicate or create a new one to "
           "edit."),
        this);
    savedLocalLabel_->setObjectName(QStringLiteral("label_saved_local_msg"));
    savedLocalLabel_->setTextFormat(Qt::PlainText);
    savedLocalLabel_->setWordWrap(true);
    savedLocalLabel_->hide();
    layout->addWidget(savedLocalLabel_);

    auto* nameLabel = new QLabel(tr("Template Name"), this);
    nameLabel->setObjectName(QStringLiteral("label_template_name"));
    layout->addWidget(nameLabel);
    nameEdit_ = new QLineEdit(this);
    nameEdit_->setObjectName(QStringLiteral("lineEdit_template_name"));
    nameEdit_->setMaxLength(80);
    nameEdit_->setPlaceholderText(tr("Template name"));
    layout->addWidget(nameEdit_);

    auto* subjectRow = new QWidget(this);
    subjectRow->setObjectName(QStringLiteral("widget_subject"));
    auto* subjectLayout = new QHBoxLayout(subjectRow);
    subjectLayout->setContentsMargins(0, 0, 0, 0);
    auto* subjectLabel = new QLabel(tr("Subject"), subjectRow);
    subjectLabel->setObjectName(QStringLiteral("label_subject"));
    copySubject_ = new QToolButton(subjectRow);
    copySubject_->setObjectName(QStringLiteral("toolButton_CopySubject"));
    copySubject_->setFixedSize(20, 20);
    subjectLayout->addWidget(subjectLabel);
    subjectLayout->addStretch();
    subjectLayout->addWidget(copySubject_);
    layout->addWidget(subjectRow);
    subjectEdit_ = new QLineEdit(this);
    subjectEdit_->setObjectName(QStringLiteral("lineEdit_subject"));
    subjectEdit_->setMaxLength(255);
    subjectEdit_->setPlaceholderText(tr("Email subject"));
    layout->addWidget(subjectEdit_);

    auto* bodyRow = new QWidget(this);
    bodyRow->setObjectName(QStringLiteral("widget_body"));
    auto* bodyLayout = new QHBoxLayout(bodyRow);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    auto* bodyLabel = new QLabel(tr("Body Text"), bodyRow);
    bodyLabel->setObjectName(QStringLiteral("label_body"));
    copyBody_ = new QToolButton(bodyRow);
    copyBody_->setObjectName(QStringLiteral("toolButton_CopyBody"));
    copyBody_->setFixedSize(20, 20);
    bodyLayout->addWidget(bodyLabel);
    bodyLayout->addStretch();
    bodyLayout->addWidget(copyBody_);
    layout->addWidget(bodyRow);
    body_ = new QTextEdit(this);
    body_->setObjectName(QStringLiteral("textEdit_body"));
    // Template texts come from the service and from other users: never let
    // the editor read them, or a paste, as markup.
    body_->setAcceptRichText(false);
    body_->installEventFilter(this);
    body_->setFont(QFont(QStringLiteral("Ubuntu"), 11));
    body_->setPlaceholderText(tr("Write an email to invite user to download the QAP app."));
    layout->addWidget(body_);

    auto* buttons = new QHBoxLayout();
    buttons->setObjectName(QStringLiteral("horizontalLayout"));
    save_ = new QPushButton(tr("Save"), this);
    save_->setObjectName(QStringLiteral("pushButton_SaveMessage"));
    save_->setFixedWidth(200);
    save_->setEnabled(false);
    // Keeps Enter in a line edit from saving; send_ is set up the same way below.
    save_->setAutoDefault(false);
    send_ = new QPushButton(tr("Send by Email"), this);
    send_->setObjectName(QStringLiteral("pushButton_SendByEmail"));
    send_->setFixedWidth(200);
    send_->setAutoDefault(false);
    buttons->addWidget(save_);
    buttons->addStretch();
    buttons->addWidget(send_);
    layout->addLayout(buttons);

    ResetCopyButtons();
    if (!templateMode_) {
        control->hide();
        nameLabel->hide();
        nameEdit_->hide();
        subjectRow->hide();
        // Hidden and left empty, the subject is omitted by OnSendByEmailClicked, so the mail link
        // carries only the body.
        subjectEdit_->hide();
        bodyLabel->setText(tr("Edit the message to your user"));
    }
    loading_ = new LoadingWidget(this);
    loading_->hide();
    loadingTimer_.setInterval(100);
}

// ---- Requests ----

void QapInviteUserDialog::RunTask(std::function<void(ZNBService*)> call, const char* failTitle,
                                  const char* failText) {
    // Shows the loading icon, then runs the call on a pool thread. Only failures are reported from
    // here: a request that went out is answered by a service signal, and the handler of that
    // signal stops the icon.
    StartLoadingIcon(true);
    QPointer<QapInviteUserDialog> self(this);
    const std::string title = failTitle;
    const std::string text = failText;
    // Copied on the GUI thread because the pool thread must not touch a member: the dialog may be
    // deleted while the request runs.
    ZNBService* service = service_;
    crossthread::StartOnPool([self, service, call = std::move(call), title, text] {
        // A missing service is treated like a failed call, so the user gets the same message by
        // the same queued route.
        bool failed = service == nullptr;
        if (!failed) {
            try {
                call(service);
            } catch (const std::string& error) {
                LOG_ERROR("Invitation template request failed: {}", error);
                failed = true;
            } catch (const std::exception& error) {
                LOG_ERROR("Invitation template request failed: {}", error.what());
                failed = true;
            } catch (...) {
                failed = true;
            }
        }
        if (!failed)
            return;
        // The pointer is only read on the GUI thread, where the dialog is
        // destroyed; a report for a dialog that has gone is dropped.
        crossthread::Post(
            qApp,
            [self, title, text] {
                // closing_ covers the time between an accepted close and the deferred deletion,
                // when self is still set.
                if (!self || self->closing_)
                    return;
                // The message box runs inside this emit, and the dialog can be deleted before it
                // returns; hence the second test of self.
                Q_EMIT self->promptDialog(title, text);
                if (self)
                    Q_EMIT self->stopLoading();
            });
    });
}

void QapInviteUserDialog::GetQapInvitationTemplates() {
    if (!templateMode_)
        return;
    RunTask([](ZNBService* s) { s->QAPInvitationGetAPI(); }, kLoadFailedTitle, kLoadFailedText);
}

void QapInviteUserDialog::CreateCustomTemplate(const std::string& name, const std::string& subject,
                                               const std::string& body) {
    RunTask([name, subject, body](ZNBService* s) { s->QAPInvitationCreateAPI(name, subject, body); },
            kSaveFailedTitle, kSaveFailedText);
}

void QapInviteUserDialog::UpdateCustomTemplate(int id, const std::string& name,
                                               const std::string& subject,
                                               const std::string& body) {
    // Ids below 1 are not the service's: global, local, new, or a template
    // the reply gave no id. Never write those back.
    if (id < 1)
        return;
    RunTask([id, name, subject, body](
                ZNBService* s) { s->QAPInvitationUpdateAPI(name, subject, body, id); },
            kSaveFailedTitle, kSaveFailedText);
}

void QapInviteUserDialog::DeleteCustomTemplate() {
    // Kept in a local variable: while the question is open a reply may change currentId_, and the
    // id that was open when Delete was chosen must be the one deleted.
    const int id = currentId_;
    // Lets through the saved local template and service ids from 1 up; the global and the new
    // template cannot be deleted.
    if (id != InvitationTemplates::kLocalId && id < 1)
        return;
    if (!ShowCheckDeleteMessageBox())
        return;
    if (id == InvitationTemplates::kLocalId) {
        // Both places have to be emptied, since LoadLocalMessage falls back from one to the other
        // and would find the template again.
        if (auto data = GetClientData().lock()) {
            data->SetQapInviteMsgA(std::string());
            data->SetQapInviteMsgB(std::string());
        }
        PopulateTemplateList();
        // With no entry left for this id, SelectTemplateById falls back to the first entry and
        // shows that.
        SelectTemplateById(id, false);
        return;
    }
    // Takes the editors' present texts as the unmodified state, so the refresh after the deletion
    // does not offer to save changes to a template that no longer exists.
    snapshot_ = {nameEdit_->text().toStdString(), subjectEdit_->text().toStdString(), BodyText()};
    RunTask([id](ZNBService* s) { s->QAPInvitationDeleteAPI(id); }, kDeleteFailedTitle,
            kDeleteFailedText);
}

// ---- Replies ----

void QapInviteUserDialog::onQAPInvitationGetAPIFinished(int ret, QJsonObject jsonObj) {
    // A reply can still arrive after the close was accepted; it must not open a box on a dialog
    // that is going away.
    if (closing_)
        return;
    if (ret != kSuccess) {
        StartLoadingIcon(false);
        ShowInfo(QString::fromLatin1(kLoadFailedTitle), QString::fromLatin1(kLoadFailedText));
        return;
    }
    // A reply that cannot be applied leaves the combo box and the editors as they are, without a
    // message.
    if (!templates_.ApplyReply(jsonObj)) {
        StartLoadingIcon(false);
        return;
    }
    RefreshTemplateList();
}

void QapInviteUserDialog::onQAPInvitationCreateAPIFinished(int ret, QJsonObject jsonObj) {
    HandleSaveReply(ret, jsonObj);
}

void QapInviteUserDialog::onQAPInvitationUpdateAPIFinished(int ret, QJsonObject jsonObj) {
    HandleSaveReply(ret, jsonObj);
}

// Serves create and update alike. For a new template the id in the reply, say 7, replaces kNewId
// in currentId_. The list fetched next then selects entry 7, and because the snapshot was renewed,
// no question about unsaved changes comes up.
void QapInviteUserDialog::HandleSaveReply(int ret, const QJsonObject& reply) {
    if (closing_)
        return;
    if (ret != kSuccess) {
        StartLoadingIcon(false);
        ShowInfo(QString::fromLatin1(kSaveFailedTitle), QString::fromLatin1(kSaveFailedText));
        return;
    }
    const std::optional<int> id = InvitationTemplates::SavedId(reply);
    // A reply without an id leaves the snapshot alone, so the edits still count as unsaved. An id
    // of 0 or below renews the snapshot but keeps currentId_.
    if (id) {
        snapshot_ = {nameEdit_->text().toStdString(), subjectEdit_->text().toStdString(),
                     BodyText()};
        if (*id > 0)
            currentId_ = *id;
    }
    // Saved either way; the fresh list tells what the service now holds.
    StartLoadingIcon(false);
    GetQapInvitationTemplates();
}

void QapInviteUserDialog::onQAPInvitationDeleteAPIFinished(int ret) {
    if (closing_)
        return;
    if (ret != kSuccess) {
        StartLoadingIcon(false);
        ShowInfo(QString::fromLatin1(kDeleteFailedTitle), QString::fromLatin1(kDeleteFailedText));
        return;
    }
    // The deleted id must not be looked up again; the refreshed list opens on the global template.
    currentId_ = InvitationTemplates::kGlobalId;
    StartLoadingIcon(false);
    GetQapInvitationTemplates();
}

// ---- List and templates ----

void QapInviteUserDialog::RefreshTemplateList() {
    StartLoadingIcon(false);
    PopulateTemplateList();
    SelectTemplateById(currentId_);
}

// Rebuilds the combo box and leaves the choice of an entry to its callers. Enabled entries are
// collected in batch, which is flushed before a separator or a disabled entry is added directly.
// That keeps the order: for A, B, separator, C the first flush adds A and B, the last one C.
void QapInviteUserDialog::PopulateTemplateList() {
    const QSignalBlocker block(comboBox_);
    comboBox_->clear();
    const auto entries = templates_.Entries(!LoadLocalMessage(false).empty());
    // Entries go into the model in one insertion: a list of hundreds of
    // custom templates would otherwise re-lay out the combo box per entry.
    auto* model = qobject_cast<QStandardItemModel*>(comboBox_->model());
    QList<QStandardItem*> batch;
    const auto flush = [&] {
        // appendRows hands the items over to the model, so clearing batch afterwards drops only
        // the pointers.
        if (model && !batch.isEmpty())
            model->invisibleRootItem()->appendRows(batch);
        batch.clear();
    };
    for (const auto& entry : entries) {
        if (entry.separator) {
            flush();
            comboBox_->insertSeparator(comboBox_->count());
            continue;
        }
        if (model && entry.enabled) {
            auto* item = new QStandardItem(entry.text);
            item->setData(entry.data, Qt::UserRole);
            batch.append(item);
            continue;
        }
        flush();
        comboBox_->addItem(entry.text, entry.data);
        // Qt::UserRole - 1 is the role under which QStandardItem keeps its flags; writing 0 clears
        // them, so the entry is visible but cannot be chosen.
        if (!entry.enabled)
            comboBox_->setItemData(comboBox_->count() - 1, 0, Qt::UserRole - 1);
    }
    flush();
}

// Falls back to the first entry when none matches. With ask, the change goes through
// onTemplateSelected and may be refused. Without it the template is shown at once and unsaved
// edits are overwritten, so that form belongs where the question is already settled.
void QapInviteUserDialog::SelectTemplateById(int id, bool ask) {
    int index = 0;
    for (int i = 0; i < comboBox_->count(); ++i) {
        const QVariant data = comboBox_->itemData(i);
        // Separators carry no data; without the validity test they would read as id 0.
        if (!data.isValid() || data.toInt() != id)
            continue;
        // For the global template the text must match too, as in CurrentTemplateKind; an entry
        // with the id alone would be classed as custom there.
        if (id == InvitationTemplates::kGlobalId &&
            comboBox_->itemText(i) != QLatin1String(InvitationTemplates::kGlobalName))
            continue;
        index = i;
        break;
    }
    {
        const QSignalBlocker block(comboBox_);
        comboBox_->setCurrentIndex(index);
    }
    if (ask) {
        onTemplateSelected(index);
        return;
    }
    ShowTemplate(CurrentTemplateKind(), comboBox_->itemData(index).toInt());
}

// Takes back a move of the combo box after the user kept the open template. It matches by id and
// does not touch the editors, so the edited texts survive. Without a matching entry the selection
// stays where it is.
void QapInviteUserDialog::ReselectCurrentEntry() {
    for (int i = 0; i < comboBox_->count(); ++i) {
        const QVariant data = comboBox_->itemData(i);
        if (data.isValid() && data.toInt() == currentId_) {
            const QSignalBlocker block(comboBox_);
            comboBox_->setCurrentIndex(i);
            return;
        }
    }
}

// Derives the kind from the chosen entry. A special kind needs both its id and its fixed name;
// everything else, an empty box included, counts as custom. ShowTemplate then looks the id up and
// opens the global template read-only if it finds none.
int QapInviteUserDialog::CurrentTemplateKind() const {
    const int index = comboBox_->currentIndex();
    if (index < 0)
        return kCustom;
    const QString text = comboBox_->itemText(index);
    const QVariant data = comboBox_->itemData(index);
    if (!data.isValid())
        return kCustom;
    const int id = data.toInt();
    if (id == InvitationTemplates::kGlobalId &&
        text == QLatin1String(InvitationTemplates::kGlobalName))
        return kGlobal;
    if (id == InvitationTemplates::kNewId && text == QLatin1String(InvitationTemplates::kNewName))
        return kNew;
    if (id == InvitationTemplates::kLocalId &&
        text == QLatin1String(InvitationTemplates::kLocalName))
        return kSavedLocal;
    return kCustom;
}

// When the user picks an entry, the combo box has already moved to it while the editors still hold
// the old template. A refusal therefore has to move the box back.
void QapInviteUserDialog::onTemplateSelected(int index) {
    QPointer<QapInviteUserDialog> self(this);
    if (ShowCheckUnsavedMessageBox()) {
        // Saved, or the question was dismissed: the editors keep the
        // template they show, so the list must name it again (unless the
        // dialog was deleted while asking).
        if (self)
            ReselectCurrentEntry();
        return;
    }
    const QVariant data = comboBox_->itemData(index);
    ShowTemplate(CurrentTemplateKind(), data.isValid() ? data.toInt() : 0);
}

// Puts a template into the editors and makes it the open one. The order matters: currentId_,
// snapshot_ and shownKind_ are set before the fields are filled, because setPlainText() triggers
// onTemplateChanged, which compares with the snapshot and reads the kind.
void QapInviteUserDialog::ShowTemplate(int kind, int id) {
    InvitationTemplate shown;
    int shownKind = kind;
    switch (kind) {
        case kGlobal:
            currentId_ = InvitationTemplates::kGlobalId;
            shown = templates_.Global();
            break;
        case kNew: {
            bool gone = false;
            if (!CheckTemplateLimit(&gone)) {
                // Deleted while saying so (a sign-out): nothing is left.
                if (gone)
                    return;
                // Back to the template shown before; the question about
                // its changes has been answered already.
                PopulateTemplateList();
                // Selecting kNewId here would enter this case again and show the limit message
                // over and over.
                if (currentId_ != InvitationTemplates::kNewId)
                    SelectTemplateById(currentId_, false);
                return;
            }
            currentId_ = InvitationTemplates::kNewId;
            shown = pendingNew_;
            // Holds texts for one use: DuplicateTemplate fills it, and clearing it here makes the
            // next plain new template start empty.
            pendingNew_ = InvitationTemplate();
            // Against an empty snapshot, copied texts count as unsaved from the start, so Save is
            // enabled at once. A blank new template equals the snapshot and can be left without a
            // question.
            snapshot_ = Snapshot();
            break;
        }
        case kSavedLocal:
            currentId_ = InvitationTemplates::kLocalId;
            shown.name = InvitationTemplates::kLocalName;
            shown.subject = kLocalSubject;
            shown.text = LoadLocalMessage(false);
            break;
        default:
            if (const InvitationTemplate* custom = templates_.Custom(id)) {
                currentId_ = id;
                shown = *custom;
            } else {
                // Not (any longer) in the service's list: show the global
                // template read-only, so nothing can be written to an id
                // the service never gave.
                currentId_ = InvitationTemplates::kGlobalId;
                shown = templates_.Global();
                shownKind = kGlobal;
            }
            break;
    }
    if (shownKind != kNew)
        snapshot_ = {shown.name, shown.subject, shown.text};
    shownKind_ = shownKind;
    const bool editable = shownKind != kGlobal && shownKind != kSavedLocal;
    nameEdit_->setText(QString::fromStdString(shown.name));
    subjectEdit_->setText(QString::fromStdString(shown.subject));
    nameEdit_->setEnabled(editable);
    subjectEdit_->setEnabled(editable);
    body_->setReadOnly(!editable);
    body_->setPlainText(QString::fromStdString(shown.text));
    onTemplateChanged();
    // A new template has no id to find it by at the next opening, so the id stored before stays.
    if (currentId_ != InvitationTemplates::kNewId)
        StoreLastOpened(currentId_);
    UpdateActions();
}

// Refuses from five custom templates on: with 4 a fifth can still be started, with 5 the message
// appears. The dialog may be deleted while that message is open, so after false a caller must
// check gone or leave without using a member.
bool QapInviteUserDialog::CheckTemplateLimit(bool* gone) {
    if (templates_.CustomCount() > 4) {
        const bool here =
            ShowInfo(tr("Template Limit Reached"),
                     tr("The action is not available due to limitations on the number of templates."));
        if (gone)
            *gone = !here;
        return false;
    }
    return true;
}

// Compares after turning CRLF into LF. A stored "Hi\r\nBob" comes back from the editor as
// "Hi\nBob" and would otherwise count as changed as soon as it was opened.
bool QapInviteUserDialog::IsTemplateModified() const {
    return nameEdit_->text().toStdString() != WithLineFeeds(snapshot_.name) ||
           subjectEdit_->text().toStdString() != WithLineFeeds(snapshot_.subject) ||
           BodyText() != WithLineFeeds(snapshot_.body);
}

// Sets Save and Send after a change. Save needs a real difference and an editable template. Send
// needs a body or a subject for a new template, both for a custom one, and nothing for the global
// and saved local ones. In local mode only the body counts, for both buttons.
void QapInviteUserDialog::onTemplateChanged() {
    const bool bodyEmpty = body_->document()->isEmpty();
    if (!templateMode_) {
        save_->setEnabled(!bodyEmpty);
        send_->setEnabled(!bodyEmpty);
        return;
    }
    const int kind = shownKind_ == 0 ? kCustom : shownKind_;
    const bool subjectEmpty = subjectEdit_->text().isEmpty();
    save_->setEnabled(IsTemplateModified() && kind != kGlobal && kind != kSavedLocal);
    save_->setVisible(kind != kGlobal);
    switch (kind) {
        case kNew:
            send_->setEnabled(!bodyEmpty || !subjectEmpty);
            break;
        case kCustom:
            send_->setEnabled(!bodyEmpty && !subjectEmpty);
            break;
        default:
            send_->setEnabled(true);
            break;
    }
}

void QapInviteUserDialog::UpdateActions() {
    const int kind = shownKind_;
    actionsButton_->setEnabled(kind != kNew &&
                               (kind != kGlobal || templates_.CustomizationAllowed()));
    // The last custom template cannot be deleted: with a CustomCount() of 1 the action is
    // disabled, with 2 it is available.
    deleteAction_->setEnabled(kind == kSavedLocal ||
                              (kind == kCustom && templates_.CustomCount() > 1));
    savedLocalLabel_->setVisible(kind == kSavedLocal);
}

// Carries the editors' present texts, unsaved edits included, through pendingNew_ and then opens
// the last combo box entry. That entry has to be the one for a new template, since only that case
// of ShowTemplate reads pendingNew_.
void QapInviteUserDialog::DuplicateTemplate() {
    if (!CheckTemplateLimit())
        return;  // blocked, or the dialog is gone
    // The name field holds 80 characters and cuts the rest: a name of 78 becomes 83 with the
    // suffix and ends in " C".
    pendingNew_.name = (nameEdit_->text() + QStringLiteral(" Copy")).toStdString();
    pendingNew_.subject = subjectEdit_->text().toStdString();
    pendingNew_.text = BodyText();
    const int last = comboBox_->count() - 1;
    if (last < 0)
        return;
    {
        const QSignalBlocker block(comboBox_);
        comboBox_->setCurrentIndex(last);
    }
    onTemplateSelected(last);
}

// ---- Questions and boxes ----

bool QapInviteUserDialog::ShowCheckUnsavedMessageBox(bool* gone) {
    // A sign-out never waits for an answer: the changes are dropped.
    if (!templateMode_ || signingOut_ || !IsTemplateModified())
        return false;
    // One question at a time. A reply that lands while the user is still
    // answering (the list fetched again after a save, say) would otherwise
    // stack a second question on the first; the editors keep what they
    // show, as when the question is dismissed.
    if (askingUnsaved_)
        return true;
    askingUnsaved_ = true;
    auto* box = new QMessageBox(QMessageBox::NoIcon, tr("Unsaved Changes"),
                                tr("Do you want to save the changes you made to this template?"),
                                QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Discard, this);
    box->setTextFormat(Qt::PlainText);
    // Hidden but kept as the escape button, so Esc or closing the box means dismissal and neither
    // saves nor discards.
    box->button(QMessageBox::Cancel)->hide();
    box->setDefaultButton(QMessageBox::Discard);
    box->setEscapeButton(QMessageBox::Cancel);
    box->button(QMessageBox::Ok)->setText(tr("Save"));
    box->button(QMessageBox::Discard)->setText(tr("Discard"));
    // A result of true tells the caller to stop: saving, dismissing and a deleted dialog all give
    // it. Discard gives false and lets the caller go on.
    const QuestionResult answer = Question::Ask(this, box);
    if (answer.Gone()) {
        if (gone)
            *gone = true;
        return true;  // nothing of the dialog is left to act on
    }
    askingUnsaved_ = false;
    if (answer.Is(QMessageBox::Ok)) {
        // This only starts the request. Returning true keeps the dialog open, so the edits are
        // still there if the save fails.
        OnSaveMessageClicked();
        return true;
    }
    // Closed by the program: as when the question is dismissed.
    return !answer.Is(QMessageBox::Discard);
}

bool QapInviteUserDialog::ShowCheckDeleteMessageBox() {
    const bool local = shownKind_ == kSavedLocal;
    auto* box = new QMessageBox(
        QMessageBox::NoIcon, local ? tr("Delete Saved Local Template?") : tr("Delete Template?"),
        local ? tr("The saved local template will be deleted and cannot be recovered. "
                   "Are you sure you want to proceed?")
              : tr("Are you sure you want to delete this template?"),
        QMessageBox::Ok | QMessageBox::Cancel, this);
    box->setTextFormat(Qt::PlainText);
    box->button(QMessageBox::Ok)->setText(tr("Delete"));
    box->button(QMessageBox::Cancel)->setText(tr("Cancel"));
    box->setDefaultButton(QMessageBox::Cancel);
    // False also when the dialog was closed or deleted meanwhile.
    return Question::Ask(this, box).Is(QMessageBox::Ok);
}

// Returns false when the dialog was deleted while the box was open; the caller must then leave
// without using a member.
bool QapInviteUserDialog::ShowInfo(const QString& title, const QString& text) {
    // Plain text: service messages must never be rendered as markup.
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    return !Question::Ask(this, box).Gone();
}

// ---- Buttons ----

void QapInviteUserDialog::OnSaveMessageClicked() {
    if (!templateMode_) {
        // The older place is read first: emptied, so that what is saved now
        // is what the next opening shows.
        if (auto data = GetClientData().lock()) {
            data->SetQapInviteMsgA(BodyText());
            data->SetQapInviteMsgB(std::string());
        }
        return;
    }
    QString name = nameEdit_->text();
    if (name.isEmpty()) {
        name = QString::fromLatin1(kUnnamed);
        // Written back to the field because HandleSaveReply takes its new snapshot from there.
        nameEdit_->setText(name);
    }
    const std::string subject = subjectEdit_->text().toStdString();
    const std::string body = BodyText();
    // kNewId creates and an id above 0 updates; for the global and the saved local template
    // nothing is sent.
    if (currentId_ == InvitationTemplates::kNewId)
        CreateCustomTemplate(name.toStdString(), subject, body);
    else if (currentId_ > 0)
        UpdateCustomTemplate(currentId_, name.toStdString(), subject, body);
}

bool QapInviteUserDialog::eventFilter(QObject* watched, QEvent* event) {
    // A key that would only type past the limit is dropped before the
    // editor inserts it, instead of being inserted and cut again: typing at
    // a full body stays as cheap as anywhere else. Pastes and everything
    // else go through the cut below.
    if (watched == body_ && event->type() == QEvent::KeyPress && !body_->isReadOnly()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        // Keys without printable text, such as arrows, Backspace and Enter, pass, and so do
        // shortcuts. Typing over a selection passes too, as it need not lengthen the text. With
        // kBodyLimit characters present the next one is dropped; with one fewer it is still
        // accepted.
        if (!text.isEmpty() && text.at(0).isPrint() &&
            !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) &&
            !body_->textCursor().hasSelection() &&
            body_->document()->characterCount() - 1 >= kBodyLimit)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void QapInviteUserDialog::OnBodyTextChanged() {
    // The document's count holds one more than its plain text: the final
    // paragraph separator.
    const int length = body_->document()->characterCount() - 1;
    if (length <= kBodyLimit)
        return;
    // Ten characters pasted into a body three short of the limit give an excess of 7. The cursor
    // stands behind the paste, so its last 7 characters are cut and its first 3 stay.
    const int excess = length - kBodyLimit;
    QTextCursor cursor = body_->textCursor();
    if (cursor.position() >= excess) {
        // Cut what was just typed or pasted before the cursor.
        cursor.clearSelection();
        cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, excess);
    } else {
        // Text that was put in whole (a long template): keep its start.
        cursor.movePosition(QTextCursor::End);
        cursor.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, excess);
    }
    // The removal sends textChanged again; that inner run finds the length at the limit and
    // returns, so the recursion ends there.
    cursor.removeSelectedText();
}

// Opens a mailto link without an address, so the recipient is filled in later in the mail program.
// Empty fields are left out. A typed "50% off" goes in as "50%25 off", which decodes to the typed
// text again.
void QapInviteUserDialog::OnSendByEmailClicked() {
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    QUrlQuery query;
    const QString subject = subjectEdit_->text();
    const QString body = QString::fromStdString(BodyText());
    // QUrlQuery takes percent sequences in its input as already encoded;
    // a typed "%" must reach the mail program as a "%".
    if (!subject.isEmpty())
        query.addQueryItem(QStringLiteral("subject"), QString(subject).replace('%', "%25"));
    if (!body.isEmpty())
        query.addQueryItem(QStringLiteral("body"), QString(body).replace('%', "%25"));
    if (!query.isEmpty())
        url.setQuery(query);
    QDesktopServices::openUrl(url);
}

void QapInviteUserDialog::OnCopySubjectClicked() {
    const QString subject = subjectEdit_->text();
    if (subject.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(subject, QClipboard::Clipboard);
    ShowCopied(copySubject_);
}

void QapInviteUserDialog::OnCopyBodyClicked() {
    const QString body = QString::fromStdString(BodyText());
    if (body.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(body, QClipboard::Clipboard);
    ShowCopied(copyBody_);
}

void QapInviteUserDialog::ShowCopied(QToolButton* button) {
    button->setStyleSheet(
        QStringLiteral("QToolButton{border:none;border-image:url(%1Copy text active.png);}")
            .arg(kImages));
    // The callback resets both copy buttons, whichever was clicked. It is bound to this and is
    // dropped if the dialog is destroyed first.
    QTimer::singleShot(copyFeedbackMs_, Qt::CoarseTimer, this, [this] { ResetCopyButtons(); });
}

void QapInviteUserDialog::ResetCopyButtons() {
    const QString style = ImageButtonStyle(
        "QToolButton", QStringLiteral("Copy text default.png"), QStringLiteral("Copy text hover.png"),
        QString(), QStringLiteral("Copy text disabled.png"));
    copySubject_->setStyleSheet(style);
    copyBody_->setStyleSheet(style);
}

// ---- Loading, closing, settings ----

void QapInviteUserDialog::StartLoadingIcon(bool start) {
    loading_->setVisible(start);
    if (start) {
        loading_->raise();
        // The running timer is also the state that Loading() reports, so the icon and the timer
        // must be switched together.
        loadingTimer_.start(100);
    } else {
        loadingTimer_.stop();
    }
}

bool QapInviteUserDialog::Loading() const {
    return loadingTimer_.isActive();
}

// Refuses the close when the unsaved-changes question says to stay. gone is tested before
// signingOut_ because a deleted dialog has no members left to read. Once the close is accepted,
// closing_ makes late replies and failure reports drop out.
void QapInviteUserDialog::closeEvent(QCloseEvent* event) {
    bool gone = false;
    // A sign-out during the question closes the dialog all the same.
    if (ShowCheckUnsavedMessageBox(&gone) && (gone || !signingOut_)) {
        event->ignore();
        return;
    }
    closing_ = true;
    event->accept();
}

// Esc calls reject() rather than arriving as a close event, so the same question has to be asked
// here.
void QapInviteUserDialog::reject() {
    bool gone = false;
    if (ShowCheckUnsavedMessageBox(&gone) && (gone || !signingOut_))
        return;
    closing_ = true;
    QDialog::reject();
}

// Closes without asking. Both flags are set before close(): signingOut_ keeps closeEvent from
// putting the question, and closing_ makes replies already on their way drop out.
void QapInviteUserDialog::CloseForSignOut() {
    if (signingOut_)
        return;
    if (templateMode_ && IsTemplateModified())
        NAMED_LOG(spdlog::level::info, "CloseForSignOut",
                  "Signed out: unsaved changes to the invitation template dropped");
    signingOut_ = true;
    closing_ = true;
    // Deletion through WA_DeleteOnClose is deferred to the event loop, so isVisible() can still be
    // read afterwards.
    close();
    // Inside a close already under way (its question open), close() does
    // nothing: hiding ends the question as cancelled, and that close then
    // goes on.
    if (isVisible())
        hide();
}

// Reads MsgB first and MsgA only when that is empty; OnSaveMessageClicked empties B, so the text
// it puts in A is found. Without fallback an empty result means there is no saved local template,
// which is what PopulateTemplateList tests for.
std::string QapInviteUserDialog::LoadLocalMessage(bool fallback) const {
    std::string message;
    if (auto data = GetClientData().lock()) {
        message = data->GetQapInviteMsgB();
        if (message.empty())
            message = data->GetQapInviteMsgA();
    }
    if (message.empty() && fallback)
        message = DefaultInviteText().toStdString();
    return message;
}

QString QapInviteUserDialog::DefaultInviteText() {
    return QapInvitationText::DefaultInviteText();
}

// The constructor reads this value back, so both places must build the key from the same account
// name and setting. Without a service the account name is empty in both.
void QapInviteUserDialog::StoreLastOpened(int id) {
    if (auto settings = GetUserSettings().lock()) {
        const QString account = service_ ? service_->AccountName() : QString();
        settings->SetValue(
            UserSettings::AccountKey(account, settingkeys::kLastOpenedTemplate.Name()), id);
    }
}

// Gives plain text with LF line ends, whatever the text put in had; IsTemplateModified relies on
// this.
std::string QapInviteUserDialog::BodyText() const {
    return body_->toPlainText().toStdString();
}
