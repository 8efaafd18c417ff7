/*
 * Builds the options window in code, fills it from the user settings and writes changes back. The
 * constructor fixes the order: widgets first, then stored values, then the signal connections,
 * then sizing, which needs the final texts. Session defaults are stored per account as soon as a
 * control changes, while proxy fields are checked in accept() and stored by the slot on the
 * accepted signal. systemctl work goes through RunServiceJob, which hands a snapshot of the unit's
 * state back to the buttons. The signed-in flag, read once at construction, decides with the team
 * features which controls are usable.
 */
#include "dialogs/OptionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/ProxySetting.h"
#include "common/SettingKeys.h"
#include "common/SettingsCipher.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "constants/OptionDialogTexts.h"
#include "constants/ServiceHosts.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/Globals.h"
#include "core/IMainWindowHost.h"

namespace {

// Policy item numbers handed to PolicyBool. They give the QUIC boxes their initial state when the
// account has no stored choice.
constexpr int kPolicyQuic = 6;     // "quic" of "feature_control"
constexpr int kPolicyQapQuic = 7;  // "qap_quic"
// Feature ids handed to TeamFeature. This one decides whether the service buttons can be pressed;
// the two below decide whether the QUIC boxes are shown.
constexpr int kFeatureDeviceRedirect = 18;
constexpr int kFeaturePerformanceStun = 26;
constexpr int kFeatureQapPerformanceStun = 54;
// Stored under the proxy enable key by SaveProxySettings and compared with the proxy type in
// InitProxyPage, so both places must use the same number.
constexpr int kManualProxy = 2;

// The filter fields and their top-level keys, in form order.
struct FilterRow {
    // `label` and `edit` are object names, `text` is the caption passed through tr(), and `key` is
    // the settings key, used without an account prefix.
    const char* label;
    const char* text;
    const char* edit;
    const char* key;
};
// The index ties a row here to filterLabels_[i] and filters_[i]. A sixth row would also need
// larger arrays in the class and a higher bound in each loop that counts to 5.
const FilterRow kFilters[5] = {
    {"label_allow_class", "Allow Class", "lineEdit_allow_class", "StubClassAllow"},
    {"label_allow_vidpid", "Allow VIDPID", "lineEdit_allow_vidpid", "StubSpecific"},
    {"label_allow_push", "Allow Push Mode", "lineEdit_allow_push", "StubPushEID"},
    {"label_block_class", "Block Class", "lineEdit_block_class", "StubClassBlock"},
    {"label_block_vidpid", "Block VIDPID", "lineEdit_block_vidpid", "StubSpecificBlock"},
};

// Answers false unless the policy yields a real JSON boolean. With the client data gone, `value`
// stays null and isBool() fails; a policy holding the number 1 or the text "true" also counts as
// false.
bool PolicyBool(int item) {
    QJsonValue value;
    if (auto data = GetClientData().lock())
        data->CheckPolicyC(item, value);
    return value.isBool() && value.toBool();
}

// A feature counts as off when the client data no longer exists, so the controls depending on it
// are hidden or disabled rather than offered.
bool TeamFeature(int id) {
    auto data = GetClientData().lock();
    return data && data->GetTeamFeatureBool(4, id);
}

QLabel* Heading(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    QFont font = label->font();
    font.setPointSize(12);
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The 320 pixel limit does more than shape the text: the constructor looks for wrapping labels
// with a maximum width and computes their height from it. A description without a limit would be
// passed over there.
QLabel* Description(const QString& text, const char* name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QLatin1String(name));
    QFont font = label->font();
    font.setPointSize(8);
    label->setFont(font);
    label->setMaximumWidth(320);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Both pointers are borrowed and may be null. The steps below depend on their order, so a new
// option should be created in BuildForm, filled in a Load method and connected after that.
OptionDialog::OptionDialog(QWidget* parent, ZNBService* service, IMainWindowHost* mainWindow)
    : QDialog(parent), service_(service), mainWindow_(mainWindow) {
    // Closing deletes the object, so the dialog has to be created with new, and no caller may
    // touch it after it closes.
    setAttribute(Qt::WA_DeleteOnClose);
    // Read before any Load method, since they enable their controls by it. It is not refreshed: a
    // sign-in or sign-out while the window is open changes nothing here.
    signedIn_ = service_ && service_->IsMainWindowSignedIn();
    BuildForm();
    setWindowTitle(tr("Options"));

    LoadFpsOptions();
    LoadProfileOptions();
    LoadQuicOptions();
    LoadLegacyOptions();
    // Connected only after filling, so loading writes nothing.
    connect(fps_, QOverload<int>::of(&QComboBox::activated), this, &OptionDialog::onFPSChanged);
    connect(profile_, QOverload<int>::of(&QComboBox::activated), this,
            &OptionDialog::onProfileChanged);
    connect(quic_, &QCheckBox::toggled, this, &OptionDialog::onEnableQuicToggled);
    connect(quicQap_, &QCheckBox::toggled, this, &OptionDialog::onEnableQuicQAPToggled);
    connect(legacy_, &QCheckBox::toggled, this, &OptionDialog::onLegacyCompatibleToggled);
    connect(legacyQap_, &QCheckBox::toggled, this, &OptionDialog::onLegacyCompatibleQAPToggled);

    // Only starts the query; the buttons are off when this returns and get their captions and
    // state once the job answers.
    UpdateServiceButtons();
    LoadDeviceFilters();
    connect(start_, &QPushButton::clicked, this, &OptionDialog::StartQXUsb);
    connect(enable_, &QPushButton::clicked, this, &OptionDialog::EnableQXUsb);

    InitProxyPage();

    // Wrapped descriptions get the height their text needs at their width:
    // the scrolling page does not ask them and would clip their last line.
    for (QLabel* label : findChildren<QLabel*>()) {
        // Runs after LoadQuicOptions, which sets the QUIC description's text; measured earlier,
        // the label would get the height of an empty one. The proxy error label wraps too but has
        // no maximum width, so it is left out.
        if (label->wordWrap() && label->maximumWidth() < QWIDGETSIZE_MAX)
            label->setMinimumHeight(label->heightForWidth(label->maximumWidth()));
    }
    // Comes last because it adds up the minimum heights set in the loop above.
    FitFirstPage();
}

// The scroll area is given its content's full height just long enough to ask the layouts for the
// total, then gets its old minimum back so the user can still shrink the window. For example, with
// a total of 1100, an available screen height of 1080 and a font height of 16, the limit is 1080 -
// 4 * 16 = 1016 and the dialog becomes 1016 high. It is only ever made taller here, not shorter.
void OptionDialog::FitFirstPage() {
    // The dialog opens tall enough for the whole of its first page (within
    // the screen): the page scrolls only on a screen too small for it. The
    // layouts say how tall the dialog is with the page's scroll area as
    // tall as its content.
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("scrollArea"));
    // The area is found by the object name given in BuildForm; if that name changes, the dialog
    // silently keeps its initial height.
    if (!scroll || !scroll->widget())
        return;
    const int before = scroll->minimumHeight();
    scroll->setMinimumHeight(scroll->widget()->minimumSizeHint().height() + 2 * scroll->frameWidth());
    int height = minimumSizeHint().height();
    scroll->setMinimumHeight(before);
    // Room for a title bar the window manager adds.
    if (const QScreen* shown = screen())
        height = qMin(height, shown->availableGeometry().height() - 4 * fontMetrics().height());
    if (height > this->height())
        resize(width(), height);
}

OptionDialog::~OptionDialog() {
    // A service job still running ends alone (systemctl has its time limit)
    // and reports to nobody.
    if (serviceJob_)
        serviceJob_->Forget();
}

// Creates the widgets and layouts without reading any setting. Some object names are more than
// labels: "scrollArea", "tabWidget" and "Proxy" are looked up again by FitFirstPage and accept(),
// so they must be changed in both places.
void OptionDialog::BuildForm() {
    setObjectName(QStringLiteral("OptionDialog"));
    resize(400, 375);
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabWidget"));
    layout->addWidget(tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel,
                                         Qt::Horizontal, this);
    buttons->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttons);
    // The signal reaches the accept() override, because QDialog::accept is virtual. OK therefore
    // passes the proxy check before the dialog closes.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Created without a parent; addTab further down takes ownership, as setWidget does for
    // `content`.
    auto* advance = new QWidget();
    advance->setObjectName(QStringLiteral("Advance"));
    auto* advanceLayout = new QVBoxLayout(advance);
    auto* scroll = new QScrollArea(advance);
    scroll->setObjectName(QStringLiteral("scrollArea"));
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    advanceLayout->addWidget(scroll);
    auto* content = new QWidget();
    content->resize(343, 777);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(8, 8, 8, 8);
    // The content's layout must exist before this call: Qt does not show a scroll area's widget
    // whose layout is added later.
    scroll->setWidget(content);

    column->addWidget(Heading(tr("Performance Options"), "label_performance_options", content));
    column->addWidget(Description(tr("Default FPS and quality for each remote session. You can "
                                     "still modify the setting from the toolbar during the "
                                     "remote sessions and will be saved."),
                                  "label_session_description", content));
    // Appends one caption and combo box row to the column and returns the still empty box. The
    // Load methods add its items, each with the stored number as item data.
    const auto comboRow = [&](const QString& text, const char* labelName, const char* comboName) {
        auto* row = new QHBoxLayout();
        auto* label = new QLabel(text, content);
        label->setObjectName(QLatin1String(labelName));
        QFont font = label->font();
        font.setPointSize(9);
        label->setFont(font);
        label->setMinimumWidth(60);
        auto* combo = new QComboBox(content);
        combo->setObjectName(QLatin1String(comboName));
        combo->setFixedWidth(150);
        row->addWidget(label);
        row->addWidget(combo);
        row->addStretch();
        column->addLayout(row);
        return combo;
    };
    fps_ = comboRow(tr("FPS"), "label_fps", "comboBox_fps");
    profile_ = comboRow(tr("Profile"), "label_profile", "comboBox_profile");
    quic_ = new QCheckBox(tr("Enable QUIC"), content);
    quic_->setObjectName(QStringLiteral("checkBox_enable_quic"));
    column->addWidget(quic_);
    quicQap_ = new QCheckBox(tr("Enable QUIC for attended (QAP) sessions"), content);
    quicQap_->setObjectName(QStringLiteral("checkBox_enable_quic_qap"));
    column->addWidget(quicQap_);
    // Created empty; LoadQuicOptions supplies the rich text with the link, and
    // setOpenExternalLinks lets a click open it in the browser.
    quicDescription_ = Description(QString(), "label_quic_description", content);
    quicDescription_->setOpenExternalLinks(true);
    column->addWidget(quicDescription_);
    legacy_ = new QCheckBox(tr("Use legacy compatible mode"), content);
    legacy_->setObjectName(QStringLiteral("checkBox_legacy_compatible"));
    column->addWidget(legacy_);
    legacyQap_ = new QCheckBox(tr("Use legacy compatible mode for attended (QAP) sessions"), content);
    legacyQap_->setObjectName(QStringLiteral("checkBox_legacy_compatible_qap"));
    // A check box cannot wrap its text: the width limit gives way to it, so
    // the text is never cut.
    legacyQap_->setMaximumWidth(qMax(320, legacyQap_->sizeHint().width()));
    column->addWidget(legacyQap_);

    column->addWidget(Heading(tr("Device Redirection"), "label_device_redirection", content));
    auto* grid = new QGridLayout();
    const auto buttonRow = [&](int row, const QString& text, const char* labelName,
                               const QString& caption, const char* buttonName) {
        auto* label = new QLabel(text, content);
        label->setObjectName(QLatin1String(labelName));
        auto* button = new QPushButton(caption, content);
        button->setObjectName(QLatin1String(buttonName));
        // Push buttons in a dialog are auto-default, so Enter could press a service button.
        // Switching that off leaves Enter to the button box.
        button->setAutoDefault(false);
        grid->addWidget(label, row, 0);
        grid->addWidget(button, row, 1);
        return button;
    };
    start_ = buttonRow(0, tr("Device Redirection Service"), "label", tr("Start"),
                       "pushButton_start_qxusb");
    enable_ = buttonRow(1, tr("Enable Device Redirection Service on Boot"), "label_2",
                        tr("Enable"), "pushButton_enable_qxusb");
    // The service buttons change caption; each keeps room for its longer one.
    const auto roomFor = [](QPushButton* button, const QStringList& captions) {
        // Tries each caption in turn, keeps the widest size hint and restores the caption shown
        // before. With hints of 70 and 90 the minimum becomes 90, so the layout does not shift
        // when the caption flips.
        int width = 0;
        const QString shown = button->text();
        for (const QString& caption : captions) {
            button->setText(caption);
            width = qMax(width, button->sizeHint().width());
        }
        button->setText(shown);
        button->setMinimumWidth(width);
    };
    roomFor(start_, {tr("Start"), tr("Stop")});
    roomFor(enable_, {tr("Enable"), tr("Disable")});
    grid->setColumnStretch(0, 1);
    // Rows 0 and 1 of the grid hold the service buttons, so filter i goes to row 2 + i: the first
    // into row 2, the fifth into row 6.
    for (int i = 0; i < 5; ++i) {
        filterLabels_[i] = new QLabel(tr(kFilters[i].text), content);
        filterLabels_[i]->setObjectName(QLatin1String(kFilters[i].label));
        filters_[i] = new QLineEdit(content);
        filters_[i]->setObjectName(QLatin1String(kFilters[i].edit));
        grid->addWidget(filterLabels_[i], 2 + i, 0);
        grid->addWidget(filters_[i], 2 + i, 1);
    }
    column->addLayout(grid);
    column->addStretch();
    // The page scrolls only up and down: it is never narrower than its
    // content, so the dialog grows to show every line whole.
    scroll->setMinimumWidth(content->minimumSizeHint().width() +
                            scroll->verticalScrollBar()->sizeHint().width() +
                            2 * scroll->frameWidth());
    tabs->addTab(advance, tr("Advance"));

    auto* proxy = new QWidget();
    proxy->setObjectName(QStringLiteral("Proxy"));
    auto* proxyLayout = new QVBoxLayout(proxy);
    // The two radio buttons share a parent, which makes them exclusive: checking one unchecks the
    // other without a button group.
    noProxy_ = new QRadioButton(tr("No Proxy"), proxy);
    noProxy_->setObjectName(QStringLiteral("radioButton_no_proxy"));
    manualProxy_ = new QRadioButton(tr("Manual"), proxy);
    manualProxy_->setObjectName(QStringLiteral("radioButton_manual_proxy"));
    proxyLayout->addWidget(noProxy_);
    proxyLayout->addWidget(manualProxy_);
    auto* serverLabel = new QLabel(tr("Server"), proxy);
    serverLabel->setObjectName(QStringLiteral("label_proxy_server"));
    proxyLayout->addWidget(serverLabel);
    auto* serverRow = new QWidget(proxy);
    serverRow->setObjectName(QStringLiteral("widget"));
    auto* serverLayout = new QHBoxLayout(serverRow);
    serverLayout->setSpacing(6);
    serverLayout->setContentsMargins(0, 0, 0, 0);
    proxyServer_ = new QLineEdit(serverRow);
    proxyServer_->setObjectName(QStringLiteral("lineEdit_proxy_server"));
    auto* colon = new QLabel(QStringLiteral(":"), serverRow);
    colon->setObjectName(QStringLiteral("label_4"));
    proxyPort_ = new QLineEdit(serverRow);
    proxyPort_->setObjectName(QStringLiteral("lineEdit_proxy_port"));
    proxyPort_->setMaximumWidth(70);
    serverLayout->addWidget(proxyServer_);
    serverLayout->addWidget(colon);
    serverLayout->addWidget(proxyPort_);
    proxyLayout->addWidget(serverRow);
    // Says which field OK refused; hidden until it does.
    proxyError_ = new QLabel(proxy);
    proxyError_->setObjectName(QStringLiteral("label_proxy_error"));
    proxyError_->setStyleSheet(QStringLiteral("color: rgb(200, 0, 0);"));
    proxyError_->setWordWrap(true);
    proxyError_->hide();
    proxyLayout->addWidget(proxyError_);
    auto* userLabel = new QLabel(tr("Username"), proxy);
    userLabel->setObjectName(QStringLiteral("label_prxoy_user"));
    proxyLayout->addWidget(userLabel);
    proxyUser_ = new QLineEdit(proxy);
    proxyUser_->setObjectName(QStringLiteral("lineEdit_proxy_user"));
    proxyLayout->addWidget(proxyUser_);
    auto* passwordLabel = new QLabel(tr("Password"), proxy);
    passwordLabel->setObjectName(QStringLiteral("label_proxy_password"));
    proxyLayout->addWidget(passwordLabel);
    proxyPassword_ = new QLineEdit(proxy);
    proxyPassword_->setObjectName(QStringLiteral("lineEdit_proxy_password"));
    proxyPassword_->setEchoMode(QLineEdit::Password);
    proxyLayout->addWidget(proxyPassword_);
    proxyLayout->addStretch();
    tabs->addTab(proxy, tr("Proxy"));
    tabs->setCurrentIndex(0);
}

// Chosen afresh for each job and passed to it by value, so the pool thread does not need the
// dialog to learn the unit's name.
QString OptionDialog::ServiceUnit() {
    return IsHostline() ? QStringLiteral("QXUsbOp.service") : QStringLiteral("QXUsb.service");
}

// Puts a key under the current account. Loading and writing both go through here, so a value is
// read back from the place it was written to. Proxy and filter keys bypass this and are shared by
// all accounts.
QString OptionDialog::AccountKey(const QString& key) const {
    return UserSettings::AccountKey(service_ ? service_->AccountName() : QString(), key);
}

// The settings object is held weakly; if it is already gone, the change is dropped without an
// error.
void OptionDialog::WriteAccount(const QString& key, const QVariant& value) {
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(AccountKey(key), value);
}

// ---- Performance, QUIC, legacy ----

void OptionDialog::LoadFpsOptions() {
    fps_->addItem(tr("Low"), 8);
    fps_->addItem(tr("Medium"), 15);
    fps_->addItem(tr("High"), 30);
    int value = 15;
    if (auto settings = GetUserSettings().lock())
        value = settings->Value(AccountKey(settingkeys::kFPS.Name()), 15).toInt();
    // A stored rate that is not in the list falls back to Medium: for 20, findData gives -1 and
    // the entry holding 15 is selected. The fallback is only shown, not written back.
    const int index = fps_->findData(value);
    fps_->setCurrentIndex(index >= 0 ? index : fps_->findData(15));
}

void OptionDialog::LoadProfileOptions() {
    // The list order differs from the stored numbers: the first entry stores 2, the second 0 and
    // the third 1. Code must go through the item data and never store the index.
    profile_->addItem(tr("Best Speed"), 2);
    profile_->addItem(tr("Original"), 0);
    profile_->addItem(tr("Best Quality"), 1);
    int value = 0;
    if (auto settings = GetUserSettings().lock())
        value = settings->Value(AccountKey(settingkeys::kVideoQuality.Name()), 0).toInt();
    // An unknown number, such as 5, is not found and selects the entry holding 0.
    const int index = profile_->findData(value);
    profile_->setCurrentIndex(index >= 0 ? index : profile_->findData(0));
}

// Connected to activated, which Qt emits for a choice made by the user and not for
// setCurrentIndex, so filling the box cannot write a setting. Picking the entry already shown
// writes the same value again.
void OptionDialog::onFPSChanged(int index) {
    if (index < 0)
        return;
    const int value = fps_->itemData(index).toInt();
    WriteAccount(settingkeys::kFPS.Name(), value);
    LOG_INFO("FPS setting changed by user to: {}", value);
}

void OptionDialog::onProfileChanged(int index) {
    if (index < 0)
        return;
    const int value = profile_->itemData(index).toInt();
    WriteAccount(settingkeys::kVideoQuality.Name(), value);
    LOG_INFO("Profile setting changed by user to: {}", value);
}

// The policy gives the default and the account's own choice overrides it: with the policy on and a
// stored false, the box is unchecked. Visibility is decided separately at the end, and this method
// only hides controls, never shows them again.
void OptionDialog::LoadQuicOptions() {
    quic_->setEnabled(signedIn_);
    quicQap_->setEnabled(signedIn_);
    {
        // Without the blockers, a connected box would answer setChecked by storing the policy's
        // default as if the user had chosen it, and later policy changes would no longer have an
        // effect for that account.
        const QSignalBlocker a(quic_);
        const QSignalBlocker b(quicQap_);
        bool central = PolicyBool(kPolicyQuic);
        bool qap = PolicyBool(kPolicyQapQuic);
        if (auto settings = GetUserSettings().lock()) {
            central = settings->Value(AccountKey(settingkeys::kEnableQuicCentralize.Name()), central)
                          .toBool();
            qap = settings->Value(AccountKey(settingkeys::kEnableQuicQAP.Name()), qap).toBool();
        }
        quic_->setChecked(central);
        quicQap_->setChecked(qap);
    }
    quicDescription_->setTextFormat(Qt::RichText);
    // The address is escaped because it lands inside an HTML attribute.
    quicDescription_->setText(
        tr("For unattended sessions, you can also overwrite the default setting by configuring "
           "it in the gear menu of each computer profiles. <a href=\"%1\">Learn more</a>.")
            .arg((QStringLiteral("https://") + ServiceHostName(ServiceHost::kSupport) +
                  kQuicArticlePath)
                     .toHtmlEscaped()));
    if (!signedIn_) {
        quic_->hide();
        quicQap_->hide();
        quicDescription_->hide();
    }
    // Each feature governs its own box, and the description goes with the first. A signed-in team
    // with only the second feature sees the attended-session box alone.
    if (!TeamFeature(kFeaturePerformanceStun)) {
        quic_->hide();
        quicDescription_->hide();
    }
    if (!TeamFeature(kFeatureQapPerformanceStun))
        quicQap_->hide();
}

void OptionDialog::onEnableQuicToggled(bool checked) {
    WriteAccount(settingkeys::kEnableQuicCentralize.Name(), checked);
    LOG_INFO("Centralized QUIC setting changed by user to: {}", checked);
}

void OptionDialog::onEnableQuicQAPToggled(bool checked) {
    WriteAccount(settingkeys::kEnableQuicQAP.Name(), checked);
    LOG_INFO("QUIC QAP setting changed by user to: {}", checked);
}

void OptionDialog::LoadLegacyOptions() {
    legacy_->setEnabled(signedIn_);
    legacyQap_->setEnabled(signedIn_);
    // These two boxes have no policy behind them: without a stored value they are off. No signal
    // blockers are used, so this must run before the constructor connects the toggled signals.
    if (auto settings = GetUserSettings().lock()) {
        legacy_->setChecked(
            settings->Value(AccountKey(settingkeys::kLegacyCompatible.Name()), false).toBool());
        legacyQap_->setChecked(
            settings->Value(AccountKey(settingkeys::kLegacyCompatibleQAP.Name()), false).toBool());
    }
}

void OptionDialog::onLegacyCompatibleToggled(bool checked) {
    WriteAccount(settingkeys::kLegacyCompatible.Name(), checked);
    LOG_INFO("Legacy compatible mode setting changed by user to: {}", checked);
}

void OptionDialog::onLegacyCompatibleQAPToggled(bool checked) {
    WriteAccount(settingkeys::kLegacyCompatibleQAP.Name(), checked);
    LOG_INFO("Legacy compatible mode QAP setting changed by user to: {}", checked);
}

// ---- USB service ----

namespace {

// systemctl asks polkit for the user's password when the user may not
// change units alone: a start, stop, enable or disable may wait for a person
// to type it. One that runs this long is given up (killed) and its caption
// tells what happened.
constexpr int kServiceCommandLimitMs = 120000;

}  // namespace

// Makes two blocking queries, so it belongs inside a job and not on the window's thread. `status`
// and `output` keep their defaults; StartQXUsb fills them in afterwards.
OptionDialog::ServiceState OptionDialog::ReadServiceState(const QString& unit) {
    ServiceState state;
    state.active = CheckServiceActive(unit);
    state.enabled = CheckServiceEnabled(unit);
    return state;
}

// `work` runs on the pool thread and may outlive the dialog, so it must capture plain values and
// neither `this` nor a widget. `then` may use the dialog, since the destructor tells the job to
// forget its answer. It may also be empty, for callers that only want the buttons refreshed.
void OptionDialog::RunServiceJob(std::function<ServiceState()> work,
                                 std::function<void(const ServiceState&)> then) {
    // systemctl runs on a pool thread, never here: a unit that takes long to
    // start, or a password prompt, would freeze every window meanwhile. The
    // buttons stay off until the answer is back, so one job runs at a time.
    start_->setEnabled(false);
    enable_->setEnabled(false);
    if (serviceJob_)
        serviceJob_->Forget();
    serviceJob_ = crossthread::RunOnPool(this, std::move(work),
                                         [this, then = std::move(then)](ServiceState state) {
                                             // The buttons are refreshed before `then` runs, so a
                                             // failure message appears over captions that already
                                             // show the unit's real state.
                                             ShowServiceState(state);
                                             if (then)
                                                 then(state);
                                         });
}

// The captions also serve as the record of the last known state: StartQXUsb and EnableQXUsb
// compare them with tr("Start") and tr("Enable") to pick the command. Changing a text here means
// changing it there and in BuildForm.
void OptionDialog::ShowServiceState(const ServiceState& state) {
    start_->setText(state.active ? tr("Stop") : tr("Start"));
    enable_->setText(state.enabled ? tr("Disable") : tr("Enable"));
    // Being signed in and having the team feature are both required. Otherwise the captions still
    // report the unit's state, but the buttons stay off.
    const bool allowed = signedIn_ && TeamFeature(kFeatureDeviceRedirect);
    start_->setEnabled(allowed);
    enable_->setEnabled(allowed);
}

void OptionDialog::UpdateServiceButtons() {
    const QString unit = ServiceUnit();
    RunServiceJob([unit] { return ReadServiceState(unit); }, {});
}

// Starts or stops the unit, whichever the caption offers. The result is judged by the state read
// after the command together with its exit status, not by the status alone.
void OptionDialog::StartQXUsb() {
    const QString unit = ServiceUnit();
    const bool starting = start_->text() == tr("Start");
    const QString caption = starting ? QStringLiteral("Start") : QStringLiteral("Stop");
    // The main window pointer is copied into the job, so it is used on the pool thread even if
    // this dialog has closed by then. The main window therefore has to outlive the job.
    RunServiceJob(
        [unit, starting, window = mainWindow_] {
            // The client lets go of the service before its unit stops.
            if (!starting && window)
                window->StopRemoteUSBMgr();
            // Starts at -1 so that a command that leaves no exit status counts as failed: -1 is
            // neither 0 nor 4 in the check below.
            int status = -1;
            const std::string output = ExecCmd(
                {"systemctl", starting ? "start" : "stop", unit.toStdString()}, &status,
                kServiceCommandLimitMs);
            // Read after the command has ended, so the snapshot shows what the command achieved
            // rather than the state before it.
            ServiceState state = ReadServiceState(unit);
            state.status = status;
            state.output = output;
            return state;
        },
        [this, starting, caption](const ServiceState& state) {
            // systemctl also answers 4 when privileges were refused: only
            // the unit's state tells whether the command did what was asked.
            if (state.active == starting && (state.status == 0 || state.status == 4))
                return;
            // Reached, for example, when a start returns 0 but the unit is not active: `active` is
            // false while `starting` is true. A stop that returns 0 and leaves the unit inactive
            // has false on both sides and returned quietly above.
            LOG_INFO("QXUsb service fail code: {} ({})", state.output, state.status);
            auto* box = new QMessageBox(QMessageBox::Information, tr("Device Redirection"),
                                        tr("Failed to %1 device redirection service.").arg(caption),
                                        QMessageBox::Ok, this);
            box->setTextFormat(Qt::PlainText);
            Question::Ask(this, box);
        });
}

// Works like StartQXUsb for the unit's start at boot, but opens no message box: after a refused
// command the caption simply stays as it was.
void OptionDialog::EnableQXUsb() {
    const QString unit = ServiceUnit();
    const bool enabling = enable_->text() == tr("Enable");
    RunServiceJob(
        [unit, enabling] {
            // The exit status is not asked for, as the state read next decides the caption.
            ExecCmd({"systemctl", enabling ? "enable" : "disable", unit.toStdString()}, nullptr,
                    kServiceCommandLimitMs);
            return ReadServiceState(unit);
        },
        {});
}

// ---- Device filters ----

void OptionDialog::LoadDeviceFilters() {
    auto settings = GetUserSettings().lock();
    // The rows are hidden but filled and connected all the same. Each text is set before its
    // signal is connected, since textChanged also fires for setText and would write the loaded
    // value straight back.
    for (int i = 0; i < 5; ++i) {
        filterLabels_[i]->hide();
        filters_[i]->hide();
        filters_[i]->setEnabled(signedIn_);
        if (settings)
            filters_[i]->setText(settings->Value(QLatin1String(kFilters[i].key)).toString());
        connect(filters_[i], &QLineEdit::textChanged, this, &OptionDialog::deviceListsChanged);
    }
}

// One slot serves all five fields and finds the row by comparing sender() with the array. Called
// directly rather than by a signal, it would match no field and write nothing. Each edit stores
// the whole text at once, without waiting for OK.
void OptionDialog::deviceListsChanged(const QString& text) {
    for (int i = 0; i < 5; ++i) {
        if (sender() != filters_[i])
            continue;
        if (auto settings = GetUserSettings().lock())
            settings->SetValue(QLatin1String(kFilters[i].key), text);
    }
}

// ---- Proxy ----

void OptionDialog::InitProxyPage() {
    // The accepted signal is emitted by QDialog::accept(), which the override calls only after its
    // check, so a refused OK saves nothing.
    connect(this, &QDialog::accepted, this, &OptionDialog::SaveProxySettings);
    connect(noProxy_, &QRadioButton::toggled, this, &OptionDialog::onNoProxyToggled);
    if (auto settings = GetUserSettings().lock()) {
        proxyServer_->setText(settings->Value(settingkeys::kManualProxyURL.Name()).toString());
        // With no port stored the field shows 0, which accept() refuses for a manual proxy until a
        // real port is typed.
        proxyPort_->setText(
            QString::number(settings->Value(settingkeys::kManualProxyPort.Name(), 0).toInt()));
        proxyUser_->setText(settings->Value(settingkeys::kManualProxyUser.Name()).toString());
        const std::string stored =
            settings->Value(settingkeys::kManualProxyPassword.Name()).toString().toStdString();
        std::string plain;
        // The cipher functions return 0 for failure. If the stored text cannot be deciphered, the
        // field stays empty instead of showing cipher text.
        if (!stored.empty() && DecryptFromBase64(stored, plain) != 0)
            proxyPassword_->setText(QString::fromStdString(plain));
    }
    const ProxySetting proxy = GetProxySetting();
    // Manual is selected only for settings that amount to a usable HTTP proxy. Type 2 with port 0,
    // for instance, opens the page on No Proxy, though the stored fields are still filled in.
    const bool manual = proxy.type == kManualProxy && proxy.protocol == "http" &&
                        !proxy.host.empty() && proxy.port != 0;
    (manual ? manualProxy_ : noProxy_)->setChecked(true);
    // Called by hand because the signal may not come: when Manual is checked first, No Proxy was
    // never on and does not toggle.
    onNoProxyToggled(noProxy_->isChecked());
}

// Disabled fields keep their text, so switching to No Proxy and back loses nothing that was typed.
void OptionDialog::onNoProxyToggled(bool checked) {
    for (QLineEdit* edit : {proxyServer_, proxyPort_, proxyUser_, proxyPassword_})
        edit->setEnabled(!checked);
}

void OptionDialog::accept() {
    // A manual proxy without a server, or with a port that is no port, would
    // be stored and then read as no proxy at all: the program would connect
    // directly, not where the user said, without a word.
    if (manualProxy_->isChecked()) {
        QLineEdit* wrong = nullptr;
        QString text;
        bool number = false;
        // Parsed as decimal with surrounding blanks removed. "80a" leaves `number` false, and
        // "70000" parses but exceeds 65535; both are refused below.
        const int port = proxyPort_->text().trimmed().toInt(&number, 10);
        // One problem is reported at a time, the server first; the port is judged only once a
        // server is given.
        if (proxyServer_->text().trimmed().isEmpty()) {
            wrong = proxyServer_;
            text = tr("Enter the proxy server's name or address.");
        } else if (!number || port < 1 || port > 65535) {
            wrong = proxyPort_;
            text = tr("The proxy port must be a number from 1 to 65535.");
        }
        if (wrong) {
            proxyError_->setText(text);
            proxyError_->show();
            // OK can be pressed while the other tab is in front, so the proxy page is brought
            // forward before the wrong field gets the focus.
            if (auto* tabs = findChild<QTabWidget*>(QStringLiteral("tabWidget")))
                tabs->setCurrentWidget(findChild<QWidget*>(QStringLiteral("Proxy")));
            wrong->setFocus(Qt::OtherFocusReason);
            wrong->selectAll();
            LOG_INFO("Options: OK refused, {}", wrong == proxyServer_ ? "no proxy server" : "a bad proxy port");
            return;
        }
    }
    proxyError_->hide();
    QDialog::accept();
}

// Runs after accept() has approved the fields. The settings object may be gone by then, in which
// case nothing is saved.
void OptionDialog::SaveProxySettings() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    // Only the enable key is removed. Server, port, user and password stay stored and fill the
    // fields the next time the window opens.
    if (noProxy_->isChecked()) {
        settings->Remove(settingkeys::kProxyEnable.Name());
        return;
    }
    bool ok = false;
    int port = proxyPort_->text().toInt(&ok, 10);
    // accept() has already refused such a port when the dialog was closed with OK; 0 is a value
    // InitProxyPage does not take for a manual proxy.
    if (!ok)
        port = 0;
    settings->SetValue(settingkeys::kManualProxyURL.Name(), proxyServer_->text());
    settings->SetValue(settingkeys::kManualProxyPort.Name(), port);
    settings->SetValue(settingkeys::kManualProxyUser.Name(), proxyUser_->text());
    settings->Remove(settingkeys::kProxyAuthScheme.Name());
    std::string cipher;
    // A non-zero result means success. The password reaches the settings only as cipher text.
    if (EncryptToBase64(proxyPassword_->text().toStdString(), cipher) != 0) {
        settings->SetValue(settingkeys::kManualProxyPassword.Name(),
                           QString::fromStdString(cipher));
    } else {
        // Never store the password in clear; the old cipher text stays.
        LOG_ERROR("The proxy password could not be enciphered; it was not saved");
    }
    // Written last, so that the manual proxy is switched on only after its server, port and user
    // have been stored.
    settings->SetValue(settingkeys::kProxyEnable.Name(), kManualProxy);
}
