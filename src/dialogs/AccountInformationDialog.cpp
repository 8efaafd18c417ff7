/*
 * Builds a form of labels in code and fills it in two passes. The constructor writes account, user
 * and display names from the client data, then hands a job to the pool; when that job ends,
 * UpdateUI writes each team's name and role. Both passes lock the shared client data anew, and a
 * row with nothing to show reads "--". The link's address is computed both when the dialog is
 * built and when the link is clicked.
 */
#include "dialogs/AccountInformationDialog.h"

#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "cloud/ZNBService.h"
#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"

namespace {

const QString kNone = QStringLiteral("--");

// Stands in for empty text only; a row whose source is missing altogether keeps the same "--" that
// AddRow gave it.
QString OrNone(const std::string& text) {
    return text.empty() ? kNone : QString::fromStdString(text);
}

}  // namespace

AccountInformationDialog::AccountInformationDialog(QWidget* parent, ZNBService* service)
    : QDialog(parent) {
    setObjectName(QStringLiteral("AccountInformationDialog"));
    resize(432, 373);
    auto* outer = new QVBoxLayout(this);
    outer->setObjectName(QStringLiteral("verticalLayout_2"));
    auto* inner = new QVBoxLayout();
    inner->setObjectName(QStringLiteral("verticalLayout"));
    outer->addLayout(inner);
    auto* form = new QFormLayout();
    form->setObjectName(QStringLiteral("formLayout"));
    form->setSizeConstraint(QLayout::SetMaximumSize);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setHorizontalSpacing(20);
    form->setVerticalSpacing(10);
    form->setContentsMargins(10, 10, 10, 10);
    inner->addLayout(form);
    account_ = AddRow(form, "label_2", tr("Account"), "accountLabel", true);
    name_ = AddRow(form, "label_4", tr("Name"), "nameLabel", true);
    AddRow(form, "label_5", tr("Corvantis Teamline"), nullptr, true);
    // AddRow returns null for a heading without a field, so the label is fetched back by its
    // object name. The name must match the one passed above, or the pointer is null when the
    // heading text is changed below.
    mainHeading_ = findChild<QLabel*>(QStringLiteral("label_5"));
    mainTeam_ = AddRow(form, "label_7", tr("  Team Name"), "znbTeamNameLabel", false);
    mainRole_ = AddRow(form, "label_9", tr("  Your Role"), "znbRoleLabel", false);
    mainDisplay_ = AddRow(form, "label_11", tr("  Display Name"), "znbDisplayNameLabel", false);
    AddRow(form, "label_13", tr("Corvantis QAP"), nullptr, true);
    qapTeam_ = AddRow(form, "qapTeamNameLabel_1", tr("  Team Name"), "qapTeamNameLabel", false);
    qapRole_ = AddRow(form, "label_16", tr("  Your Role"), "qapRoleLabel", false);
    qapDisplay_ = AddRow(form, "label_18", tr("  Display Name"), "qapDisplayNameLabel", false);

    auto* row = new QHBoxLayout();
    row->setObjectName(QStringLiteral("horizontalLayout"));
    row->setSizeConstraint(QLayout::SetMaximumSize);
    row->setContentsMargins(10, 10, 10, 10);
    auto* label = new QLabel(tr("For more details, log into"), this);
    label->setObjectName(QStringLiteral("label"));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setMaximumHeight(17);
    link_ = new QLabel(this);
    link_->setObjectName(QStringLiteral("detailedInfoLinkLabel"));
    // Rich text makes the anchor clickable. QLabel does not open external links by default, so a
    // click raises linkActivated and reaches the slot connected below.
    link_->setTextFormat(Qt::RichText);
    row->addWidget(label);
    row->addWidget(link_);
    inner->addLayout(row);
    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("Ok_pushButton"));
    ok->setMinimumSize(100, 27);
    ok->setMaximumSize(380, 27);
    inner->addWidget(ok, 0, Qt::AlignHCenter);
    connect(link_, &QLabel::linkActivated, this,
            &AccountInformationDialog::OnDetailedInfoLinkActivated);
    connect(ok, &QPushButton::clicked, this, &AccountInformationDialog::OnOkClicked);

    // Fill what is known now.
    setWindowTitle(tr("Account Information"));
    outer->setContentsMargins(30, 30, 30, 30);
    if (IsHostline())
        mainHeading_->setText(tr("Corvantis Hostline"));
    // Team names and roles are not written here, even if already known; they appear with UpdateUI.
    // A display name is written only if its team exists.
    if (auto data = GetClientData().lock()) {
        std::string userName, mainAlias, qapAlias;
        data->GetProfileStrings(userName, mainAlias, qapAlias);
        account_->setText(OrNone(data->GetAccountName()));
        name_->setText(OrNone(userName));
        if (data->GetTeam(1))
            mainDisplay_->setText(OrNone(mainAlias));
        if (data->GetTeam(2))
            qapDisplay_->setText(OrNone(qapAlias));
    }
    // Host names may come from a user or a launch link: escape them.
    link_->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                       .arg(PortalAddress().toHtmlEscaped(), PortalText().toHtmlEscaped()));

    // The worker captures the service pointer and not the dialog, so it may still be running after
    // the dialog is gone; the service itself must outlive the job. With a null service the job
    // does nothing, and UpdateUI still shows the teams already stored.
    ZNBService* teams = service;
    fetch_ = crossthread::RunOnPool(
        this,
        [teams] {
            if (teams)
                teams->GetTeamsInfo();
        },
        [this] { UpdateUI(); });
}

AccountInformationDialog::~AccountInformationDialog() {
    // The fetch only writes the state store; its end no longer concerns us.
    fetch_->Forget();
}

// The labels are children of the dialog, which deletes them, so the returned pointers hold for its
// lifetime. With a null `fieldName` the label takes a row of its own across both columns and null
// is returned.
QLabel* AccountInformationDialog::AddRow(QFormLayout* form, const char* labelName,
                                         const QString& text, const char* fieldName,
                                         bool heading) {
    auto* label = new QLabel(text, this);
    label->setObjectName(QLatin1String(labelName));
    if (heading) {
        QFont font = label->font();
        font.setPointSize(12);
        font.setWeight(QFont::Bold);
        label->setFont(font);
    }
    if (!fieldName) {
        form->addRow(label);
        return nullptr;
    }
    auto* field = new QLabel(kNone, this);
    field->setObjectName(QLatin1String(fieldName));
    // Names and roles come from the service: never markup.
    field->setTextFormat(Qt::PlainText);
    form->addRow(label, field);
    return field;
}

// A team that is absent leaves its two labels as they were, and display names are not refreshed
// here.
void AccountInformationDialog::UpdateUI() {
    auto data = GetClientData().lock();
    if (!data)
        return;
    if (const auto team = data->GetTeam(1)) {
        mainTeam_->setText(OrNone(team->name));
        mainRole_->setText(OrNone(team->role));
    }
    if (const auto team = data->GetTeam(2)) {
        qapTeam_->setText(OrNone(team->name));
        qapRole_->setText(OrNone(team->role));
    }
}

QString AccountInformationDialog::PortalAddress() {
    if (IsHostline()) {
        LoginInfo info;
        if (auto data = GetClientData().lock())
            info = data->GetLoginInfo();
        // A stored port of 0 is replaced by 443, and the port is written out either way: 0 ends in
        // ":443", 8443 in ":8443".
        return QStringLiteral("https://%1:%2")
            .arg(QString::fromStdString(info.hostline_host))
            .arg(info.hostline_port ? info.hostline_port : 443);
    }
    return QStringLiteral("https://") + ServiceHostName(ServiceHost::kPortal) +
           QStringLiteral("/qap/management");
}

// The general portal shows its bare host name, without the path the link opens; a hostline shows
// the full address, port included.
QString AccountInformationDialog::PortalText() {
    return IsHostline() ? PortalAddress() : ServiceHostName(ServiceHost::kPortal);
}

void AccountInformationDialog::OnDetailedInfoLinkActivated(const QString&) {
    // Whatever the label's anchor says, open the address we build.
    QDesktopServices::openUrl(QUrl(PortalAddress()));
}

void AccountInformationDialog::OnOkClicked() {
    accept();
}
