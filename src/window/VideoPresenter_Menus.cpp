// The session window's menus and in-session actions: the actions menu, the
// view options with frame rate and video quality, the commands they send,
// the view settings they keep per computer, how they follow what the remote
// streamer reports, and the side windows opened from them.
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPushButton>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include "cloud/QxsListInfo.h"
#include "common/AppDir.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/SystemQuery.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/ClientDataServer.h"
#include "constants/SettingWindowTexts.h"
#include "core/GlobalObjects.h"
#include "filemanager/FileTransferWindow.h"
#include "session/Session.h"
#include "session/SessionPackages.h"
#include "session/SessionRemoteUSBOps.h"
#include "usb/DeviceRedirectionDialog.h"
#include "window/PerformanceStatusDialog.h"
#include "window/VideoPresenter.h"

namespace {

// The text is both what the menu shows and the key by which the rate is found again:
// FrameRateChange_slot searches the chosen entry's text for it, so a changed text must stay in
// step with FrameRateName.
struct FrameRateEntry {
    const char* text;
    int fps;
};
// Tested in this order: "Ultra High" contains "High".
const FrameRateEntry kFrameRates[] = {{"Ultra High", 60}, {"High", 30}, {"Medium", 15}, {"Low", 8}};

// This text also serves as a key: the quality group, its slot and UpdateStreamerSettings all
// recognise the entry by it. It contains "Best Quality", so a search by part of the text has to
// try this one first.
const char* const kYuv444Entry = "Best Quality (with YUV444 support)";

// Turns a rate into the text of its menu entry. A rate outside the table falls to "Medium", so 15
// and 24 both give "Medium", and the result can be compared with an entry's text.
QString FrameRateName(int fps) {
    switch (fps) {
    case 8: return QStringLiteral("Low");
    case 30: return QStringLiteral("High");
    case 60: return QStringLiteral("Ultra High");
    default: return QStringLiteral("Medium");
    }
}

// Reads the view settings kept for the computer. When the client data is already gone the caller
// gets a default-constructed record, so the menus can still be built without a check of their own.
ClientDataServer StoredView(const std::string& devUuid) {
    ClientDataServer record;
    if (auto data = GetClientData().lock())
        data->GetServerInfo(devUuid, record);
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------
// Menus

QMenu* VideoPresenter::BuildActionsMenu() {
    // The cached menu is returned as it was first built, so the OS and session tests below count
    // only for the first call. Later changes of the streamer's state reach the entries through
    // UpdateStreamerSettings.
    if (actionsMenu_)
        return actionsMenu_;
    actionsMenu_ = new QMenu(this);
    const uint16_t os = RemoteOs();
    auto session = SessionRef().lock();
    // Without a live session the entries start from default settings; they are still built, since
    // blank screen, paste and lock depend on the OS alone.
    const StreamerSettings settings = session ? session->GetStreamerSettings() : StreamerSettings{};

    if (IsOptionAvailableForOs(os, 14)) {
        auto* blank = new QAction(QStringLiteral("Blank Screen"), this);
        // UpdateStreamerSettings finds the entry by this object name, so the two must change
        // together.
        blank->setObjectName("blankScreenAction");
        blank->setCheckable(true);
        blank->setChecked(settings.blankScreen == 1);
        // Connected to triggered, which setChecked does not emit. Only a user's click sends the
        // command; a tick set from a streamer report does not echo back to the remote side as a
        // new one.
        connect(blank, &QAction::triggered, this, &VideoPresenter::BlankScreen_slot);
        actionsMenu_->addAction(blank);
        actionsMenu_->addSeparator();
    }
    if (IsOptionAvailableForOs(os, 18)) {
        auto* paste = new QAction(QStringLiteral("Paste Clipboard as Keystrokes"), this);
        connect(paste, &QAction::triggered, this, &VideoPresenter::SendCBKeystroke_slot);
        actionsMenu_->addAction(paste);
        actionsMenu_->addSeparator();
    }
    if (IsOptionAvailableForOs(os, 15)) {
        auto* lock = new QAction(QStringLiteral("Lock Keyboard and Mouse"), this);
        lock->setObjectName("lockInputAction");
        lock->setCheckable(true);
        // Any value but 0 ticks the entry here, which would include -1; the branch below then
        // takes the tick away again and must therefore come after this line.
        lock->setChecked(settings.lockInput != 0);
        // -1: the remote side cannot lock its input.
        if (settings.lockInput == -1) {
            lock->setEnabled(false);
            lock->setChecked(false);
        }
        connect(lock, &QAction::triggered, this, &VideoPresenter::LockInput_slot);
        actionsMenu_->addAction(lock);
        actionsMenu_->addSeparator();
    }
    // Unlike the entries above, this one needs a live session at build time as well as the right
    // OS, because the permission is asked of the session.
    if (session && session->IsDeviceRedirectionAllowed() && IsOptionAvailableForOs(os, 23)) {
        auto* usb = new QAction(QStringLiteral("Device Redirection"), this);
        usb->setObjectName("remoteUSBAction");
        connect(usb, &QAction::triggered, this, &VideoPresenter::DeviceRedirection_slot);
        actionsMenu_->addAction(usb);
    }
    return actionsMenu_;
}

// Puts the view choices into one menu, built once. Size rule and performance status are there for
// every computer; frame rate and cursor depend on the OS, and the quality choices on what the
// session allows.
QMenu* VideoPresenter::BuildViewOptionMenu() {
    if (viewOptionMenu_)
        return viewOptionMenu_;
    viewOptionMenu_ = new QMenu(this);
    const uint16_t os = RemoteOs();
    auto session = SessionRef().lock();

    viewOptionMenu_->addActions(BuildSizeRuleGroup()->actions());
    viewOptionMenu_->addSeparator();
    if (IsOptionAvailableForOs(os, 2)) {
        viewOptionMenu_->addMenu(BuildFrameRateMenu());
        viewOptionMenu_->addSeparator();
    }
    // The account's video profile decides whether quality choices are
    // offered at all (never for the computers whose OS cannot change it).
    if (session && session->IsVideoQualityOptionAllowed(false)) {
        // The group is new on every call, but this menu is built once, so it takes in just one set
        // of quality entries. The group object stays behind the actions and keeps them exclusive.
        viewOptionMenu_->addActions(BuildVideoQualityGroup()->actions());
        viewOptionMenu_->addSeparator();
    }
    if (IsOptionAvailableForOs(os, 7)) {
        auto* cursor = new QAction(QStringLiteral("Show Remote Cursor"), this);
        cursor->setCheckable(true);
        // The first tick comes from the setting kept for this computer; later reports from the
        // streamer overwrite it in UpdateStreamerSettings, which finds the entry by its text.
        cursor->setChecked(StoredView(DevUuid()).view.show_remote_cursor);
        connect(cursor, &QAction::triggered, this, &VideoPresenter::ShowRemoteCursor_slot);
        viewOptionMenu_->addAction(cursor);
        viewOptionMenu_->addSeparator();
    }
    auto* performance = new QAction(QStringLiteral("Performance Status"), this);
    connect(performance, &QAction::triggered, this, [this] { ShowPerformanceStatusDialog(); });
    viewOptionMenu_->addAction(performance);
    return viewOptionMenu_;
}

// Makes the two size entries and brings sizeRule_ in line with the stored choice. Later calls
// return the same group, so every menu that adds its actions shows the same tick.
QActionGroup* VideoPresenter::BuildSizeRuleGroup() {
    if (sizeRuleGroup_)
        return sizeRuleGroup_;
    sizeRuleGroup_ = new QActionGroup(this);
    sizeRuleGroup_->setExclusive(true);
    auto* fit = new QAction(QStringLiteral("Zoom to Fit"), this);
    auto* original = new QAction(QStringLiteral("Original Size"), this);
    for (QAction* a : {fit, original}) {
        a->setCheckable(true);
        sizeRuleGroup_->addAction(a);
    }
    const bool originalSize = StoredView(DevUuid()).view.size_rule;
    (originalSize ? original : fit)->setChecked(true);
    const int stored = originalSize ? 1 : 0;
    // sizeRule_ starts at 0, which is Zoom to Fit. A stored fit therefore changes nothing, while a
    // stored Original Size makes it 1 and, if the stream's size is already known, starts the timer
    // that applies the rule.
    if (stored != sizeRule_) {
        sizeRule_ = stored;
        // The menus come with the first picture. When the stream's size came
        // long enough before it (a slow machine), the picture was shown by
        // the rule a window has before its menus: the stored one is applied
        // now.
        if (videoParam_.width > 0 && videoParam_.height > 0)
            sizeRuleTimer_->start();
    }
    connect(sizeRuleGroup_, &QActionGroup::triggered, this, &VideoPresenter::SizeRuleChange_slot);
    return sizeRuleGroup_;
}

// Builds the submenu with the stored rate ticked and named in its title. For example, a stored 60
// on an account without the high level becomes 30, "Ultra High" is left out, and the title reads
// "FPS: High".
QMenu* VideoPresenter::BuildFrameRateMenu() {
    if (frameRateMenu_)
        return frameRateMenu_;
    frameRateMenu_ = new QMenu(QStringLiteral("FPS"), this);
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    // "Ultra High" only for an account whose frame-rate level allows it; a
    // stored rate above that is used as "High", as the session sends it.
    auto session = SessionRef().lock();
    const bool ultraHigh = session && session->IsUltraHighFrameRateAllowed();
    int storedFps = static_cast<int>(StoredView(DevUuid()).view.fps);
    if (storedFps > 30 && !ultraHigh)
        storedFps = 30;
    // The title and the tick both come from this name, so they agree even for a stored rate that
    // is not in the table.
    const QString stored = FrameRateName(storedFps);
    for (const FrameRateEntry& entry : kFrameRates) {
        if (entry.fps > 30 && !ultraHigh)
            continue;
        auto* a = new QAction(QString::fromLatin1(entry.text), this);
        a->setCheckable(true);
        a->setChecked(a->text() == stored);
        group->addAction(a);
    }
    frameRateMenu_->addActions(group->actions());
    frameRateMenu_->setTitle(QStringLiteral("FPS: %1").arg(stored));
    connect(frameRateMenu_, &QMenu::triggered, this, &VideoPresenter::FrameRateChange_slot);
    return frameRateMenu_;
}

// Looks up the quality in two steps: a value kept for this computer under the current account
// wins, otherwise the account's general value counts. With no settings object or no stored value
// the result is 0, which the menu shows as "Original".
int VideoPresenter::StoredVideoQuality() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return 0;
    std::string account;
    if (auto data = GetClientData().lock())
        account = data->GetLoginInfo().account_name;
    const QString group = UserSettings::AccountGroup(account);
    const QString own =
        UserSettings::ComputerKey(group, settingkeys::kVideoQualityComputer.Name(), QString::fromStdString(DevUuid()));
    if (settings->Contains(own))
        return settings->Value(own).toInt();
    return settings->Value(UserSettings::AccountKey(group, settingkeys::kVideoQuality.Name()), 0).toInt();
}

// Makes the quality entries and ticks the stored one. Since the YUV444 entry is offered only when
// the session allows it, the list of texts is settled first and the tick is chosen from what is
// really in it.
QActionGroup* VideoPresenter::BuildVideoQualityGroup() {
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    auto session = SessionRef().lock();
    QStringList texts;
    // The account's profile and the streamer (feature 60) both allow it.
    if (session && session->IsYUV444Allowed())
        texts << kYuv444Entry;
    texts << QStringLiteral("Best Quality") << QStringLiteral("Original") << QStringLiteral("Best Speed");
    const int stored = StoredVideoQuality();
    QString chosen;
    // Maps the stored number to an entry. A stored 3 without YUV444 gives an empty text, so
    // nothing is ticked and the session's profile is left alone below; a number such as 7 ticks
    // "Original" and counts as profile 0.
    switch (stored) {
    case 2: chosen = QStringLiteral("Best Speed"); break;
    case 3: chosen = texts.contains(kYuv444Entry) ? QString(kYuv444Entry) : QString(); break;
    case 1: chosen = QStringLiteral("Best Quality"); break;
    default: chosen = QStringLiteral("Original"); break;
    }
    // A session whose start asked for no profile runs with the one this
    // menu ticks: the performance dialog then says the same.
    if (session && session->GetVideoPerformanceProfile() < 0 && !chosen.isEmpty())
        session->SetVideoPerformanceProfile(static_cast<uint32_t>(stored >= 0 && stored <= 3 ? stored : 0), false);
    for (const QString& text : texts) {
        auto* a = new QAction(text, this);
        a->setCheckable(true);
        a->setChecked(text == chosen);
        group->addAction(a);
    }
    connect(group, &QActionGroup::triggered, this, &VideoPresenter::VideoQualityChange_slot);
    return group;
}

// ---------------------------------------------------------------------------
// Slots of the entries

void VideoPresenter::CAD_slot() {
    if (auto session = SessionRef().lock())
        session->SendCAD();
}

void VideoPresenter::LockInput_slot(bool checked) {
    LOG_INFO("LockInput: {}", checked ? "yes" : "no");
    if (auto session = SessionRef().lock())
        session->SendLockInput(checked);
}

// Checks in order what could prevent blanking: a support session, a streamer without feature 22,
// then one without feature 23. The first hit supplies the message, and the command goes out only
// when there is none.
void VideoPresenter::BlankScreen_slot(bool checked) {
    auto session = SessionRef().lock();
    if (!session)
        return;
    QString message;
    if (Server().kind == kServerKindSupport)
        message = QStringLiteral("Blank Screen is not supported in a QAP support session.");
    else if (!session->IsFeatureSupported(22))
        message = QStringLiteral("Please update Streamer on the remote computer to support Blank Screen");
    else if (!session->IsFeatureSupported(23))
        message = QStringLiteral(
            "Blank Screen is currently disabled. To enable Blank Screen, a display driver must be installed on "
            "the remote computer. Open Streamer interface on the remote computer and navigate to Security tab. "
            "Click \"Install Driver\" under \"Enable blank screen\" section.");
    if (message.isEmpty()) {
        session->SendBlankScreen(checked);
        return;
    }
    // The toggle did not happen: the entry goes back to unchecked.
    QPointer<QAction> action(qobject_cast<QAction*>(sender()));
    session.reset();  // the question must not keep an ending session alive
    auto* box = new QMessageBox(this);
    // Titled by the entry it answers, not by the executable's name.
    box->setWindowTitle(QStringLiteral("Blank Screen"));
    box->setText(message);
    // If the window was deleted while the box was up, nothing of it may be touched afterwards, so
    // the slot leaves at once.
    if (Question::Ask(this, box).Gone())
        return;
    if (action)
        action->setChecked(false);
}

void VideoPresenter::ShowRemoteCursor_slot(bool checked) {
    LOG_INFO("ShowRemoteCursor: {}", checked ? "yes" : "no");
    auto session = SessionRef().lock();
    if (!session)
        return;
    session->SendShowRemoteCursor(checked);
    // The choice is kept for the computer only after it was sent; without a live session the slot
    // has already returned and the stored value stays as it was.
    if (auto data = GetClientData().lock())
        data->SetServerShowRemoteCursor(DevUuid(), checked ? 1 : 0);
}

// Finds the rate by the text of the chosen entry, shows it in the menu title, then sends and
// stores it. The title changes even when the session is gone, but sending and storing need a live
// one.
void VideoPresenter::FrameRateChange_slot(QAction* action) {
    if (!action)
        return;
    const QString text = action->text();
    int fps = 15;
    for (const FrameRateEntry& entry : kFrameRates) {
        // A search by part of the text, so the table order decides: "Ultra High" meets its own row
        // first and gives 60, where the "High" row would have given 30. A text that fits no row
        // leaves 15.
        if (text.contains(QLatin1String(entry.text))) {
            fps = entry.fps;
            LOG_INFO("{} Frame Rate", entry.text);
            break;
        }
    }
    if (frameRateMenu_)
        frameRateMenu_->setTitle(QStringLiteral("FPS: %1").arg(text));
    auto session = SessionRef().lock();
    if (!session)
        return;
    session->SendFrameRateChange(fps);
    if (auto data = GetClientData().lock())
        data->SetServerFps(DevUuid(), fps);
}

// Applies the rule through the virtual drawing calls, then records it in sizeRule_ and in the
// computer's settings. An action with another text, or none, leaves the rule alone and stores the
// current one again.
void VideoPresenter::SizeRuleChange_slot(QAction* action) {
    const QString text = action ? action->text() : QString();
    bool rule = sizeRule_ != 0;
    if (text.contains(QLatin1String("Zoom to Fit"))) {
        LOG_INFO("Zoom to Fit");
        ZoomToFit();
        sizeRule_ = 0;
        rule = false;
    } else if (text.contains(QLatin1String("Original Size"))) {
        LOG_INFO("Original Size");
        OriginalSize();
        sizeRule_ = 1;
        rule = true;
    }
    if (auto data = GetClientData().lock())
        data->SetServerSizeRule(DevUuid(), rule ? 1 : 0);
}

void VideoPresenter::VideoQualityChange_slot(QAction* action) {
    const QString text = action ? action->text() : QString();
    int profile = 0;
    if (text.contains(QLatin1String("Original")))
        profile = 0;
    else if (text.contains(QLatin1String("Best Speed")))
        profile = 2;
    else if (text.contains(QLatin1String(kYuv444Entry)))
        profile = 3;
    else if (text.contains(QLatin1String("Best Quality")))
        profile = 1;
    auto session = SessionRef().lock();
    if (!session)
        return;
    // The signal that refreshes an open performance dialog goes out only when the session reports
    // success for the change.
    if (session->SetVideoPerformanceProfile(static_cast<uint32_t>(profile), true))
        emit UpdatePerformanceProfile_signal();
}

// One slot serves several senders: each carries its action number in the property "ctrl". Numbers
// 1 to 5 go out as they are; anything else, such as 7 or a missing property, is sent as 0.
void VideoPresenter::SendAndroidAction_slot() {
    auto session = SessionRef().lock();
    if (!session || !sender())
        return;
    int action = sender()->property("ctrl").toInt();
    if (action < 1 || action > 5)
        action = 0;
    session->SendAndroidAction(action);
}

// ---------------------------------------------------------------------------
// Following the remote streamer

void VideoPresenter::UpdateStreamerSettings() {
    auto session = SessionRef().lock();
    if (!session)
        return;
    const StreamerSettings settings = session->GetStreamerSettings();
    if (actionsMenu_) {
        for (QAction* a : actionsMenu_->actions()) {
            if (a->objectName() == QLatin1String("blankScreenAction")) {
                a->setChecked(settings.blankScreen == 1);
            } else if (a->objectName() == QLatin1String("lockInputAction")) {
                a->setChecked(settings.lockInput != 0);
                // Never enabled again here: the entry stays as the first
                // report left it.
                if (settings.lockInput == -1) {
                    a->setEnabled(false);
                    a->setChecked(false);
                }
            }
        }
    }
    if (frameRateMenu_) {
        // Compared with the whole entry text, not a part of it. A reported 60 in a menu without
        // "Ultra High" matches no entry, and both tick and title stay as they were.
        const QString name = FrameRateName(settings.fps);
        for (QAction* a : frameRateMenu_->actions()) {
            if (a->text() == name) {
                a->setChecked(true);
                frameRateMenu_->setTitle(QStringLiteral("FPS: %1").arg(name));
                break;
            }
        }
    }
    if (viewOptionMenu_) {
        // The entries of the size rule, the cursor and the quality choices all sit directly in
        // this menu, so one list serves both searches below.
        const QList<QAction*> entries = viewOptionMenu_->actions();
        for (QAction* a : entries) {
            if (a->text() == QLatin1String("Show Remote Cursor")) {
                a->setChecked(settings.showCursor == 1);
                break;
            }
        }
        // A report without a profile leaves the one the session asked for.
        int profile = settings.videoProfile;
        if (profile < 0 || profile > 3)
            profile = session->GetVideoPerformanceProfile();
        QString name;
        switch (profile) {
        case 2: name = QStringLiteral("Best Speed"); break;
        case 3:
            // Without YUV444 there is no such entry, so the name is empty and the current tick
            // stays.
            name = session->IsYUV444Allowed() ? QString(kYuv444Entry) : QString();
            break;
        case 1: name = QStringLiteral("Best Quality"); break;
        default: name = QStringLiteral("Original"); break;
        }
        for (QAction* a : entries) {
            // The whole text is compared, so "Best Quality" cannot hit the YUV444 entry. Ticking
            // one entry unticks the others, as their group is exclusive.
            if (!name.isEmpty() && a->text() == name) {
                a->setChecked(true);
                break;
            }
        }
    }
    // An open performance dialog shows the profile the agent reports.
    emit UpdatePerformanceProfile_signal();
}

// ---------------------------------------------------------------------------
// Side windows

void VideoPresenter::ShowSQIDialog() {
    // iwconfig runs on a pool thread, never here; the box comes with its
    // answer (nothing comes when the window went meanwhile).
    crossthread::RunOnPoolFor(this, [] { return GetWifiSignalLevel(); }, [this](int level) {
        // The limit itself still counts as good: -79 blames latency, -80 the wireless signal.
        const QString reason = level < -79 ? QStringLiteral("Weak WIFI signal on local computer.")
                                           : QStringLiteral("The network latency is high.");
        auto* box = new QMessageBox(this);
        // Every call makes a new box and shows it without waiting, so the box has to delete itself
        // when closed; otherwise it would stay as a child until the window goes.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setObjectName("sessionQualityMessageBox");
        box->setText(QStringLiteral("Your network is experiencing poor performance.\n\n%1 \n\nPlease check your network status")
                         .arg(reason));
        box->setIcon(QMessageBox::Warning);
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Apply);
        box->button(QMessageBox::Ok)->setText(tr("OK"));
        box->button(QMessageBox::Apply)->setText(tr("Do not show again"));
        box->setDefaultButton(QMessageBox::Ok);
        connect(box, &QMessageBox::buttonClicked, this, [this](QAbstractButton* button) {
            const QString text = button->text();
            // The buttons are told apart by the translated texts set above, so both places must
            // use the same strings. Either one hides the indicator; this one also tells the
            // session to stay quiet.
            if (text == tr("Do not show again")) {
                ShowSQIAction(false, false);
                // For the rest of this session only; nothing is stored.
                if (auto session = SessionRef().lock())
                    session->SetSQIDoNotShowAgain(true);
            } else if (text == tr("OK")) {
                ShowSQIAction(false, false);
            }
        });
        box->setModal(false);
        box->show();
    });
}

void VideoPresenter::ShowPerformanceStatusDialog() {
    auto session = SessionRef().lock();
    if (!session)
        return;
    // The guarded pointer is null before the first use and again once the dialog is deleted. The
    // signals are connected only on creation, so showing an existing dialog again does not double
    // its updates.
    if (!performanceDialog_) {
        auto* dialog = new PerformanceStatusDialog(session, static_cast<uint32_t>(displayId.load()), this);
        performanceDialog_ = dialog;
        connect(this, &VideoPresenter::UpdatePerformanceProfile_signal, dialog,
                &PerformanceStatusDialog::UpdatePerformanceProfile);
        connect(this, &VideoPresenter::UpdateResolution_signal, dialog, &PerformanceStatusDialog::UpdateResolution);
    }
    performanceDialog_->show();
    performanceDialog_->raise();
    performanceDialog_->activateWindow();
}

// The permission is asked at each click, not when the menu is built, so a forbidden user sees the
// entry and gets an explanation.
void VideoPresenter::SendCBKeystroke_slot() {
    auto session = SessionRef().lock();
    if (!session)
        return;
    if (session->IsPasteAsKeystrokesAllowed()) {
        session->SendCBKeyStrokesToSessions();
        return;
    }
    session.reset();  // the question must not keep an ending session alive
    Question::Ask(this, new QMessageBox(QMessageBox::Information, QStringLiteral("Paste Clipboard as Keystrokes"),
                                        QStringLiteral("Paste Clipboard as Keystrokes is disabled by your team admin."),
                                        QMessageBox::Ok, this));
}

namespace {

// False when `parent` was deleted while the box was up: the caller then
// touches nothing of it.
bool Inform(QWidget* parent, const QString& title, const QString& text, bool rich = false) {
    auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    if (rich)
        box->setTextFormat(Qt::RichText);
    return !Question::Ask(parent, box).Gone();
}

}  // namespace

// Asks for the service's state in the background and hands the answer to OpenDeviceRedirection.
// The unit name is worked out here and copied into the task, so the pool thread touches nothing of
// the window.
void VideoPresenter::DeviceRedirection_slot() {
    if (!SessionRef().lock())
        return;
    // systemctl runs on a pool thread, never here; the rest follows its
    // answer (nothing follows when the window went meanwhile).
    const QString unit = IsHostline() ? QStringLiteral("QXUsbOp.service") : QStringLiteral("QXUsb.service");
    crossthread::RunOnPoolFor(this, [unit] { return CheckServiceActive(unit); },
                              [this](bool active) { OpenDeviceRedirection(active); });
}

void VideoPresenter::OpenDeviceRedirection(bool serviceActive) {
    // Locked anew, because the session may have ended while the service was being checked.
    auto session = SessionRef().lock();
    if (!session)
        return;
    const QString title = QStringLiteral("Device Redirection");
    if (!serviceActive) {
        Inform(this, title,
               QStringLiteral("Device Redirection requires device redirection service to be active. Please start "
                              "device redirection service in File > Options > Advance tab."));
        return;
    }
    if (session->IsFeatureSupported(42)) {
        Inform(this, title, QStringLiteral("Device redirection is not allowed in a terminal session."));
        return;
    }
    // A bit test: 2 and 3 are refused, 0 and 1 go on.
    if (session->deviceRedirectionStatus.load() & 2) {
        Inform(this, title, QStringLiteral("Device redirection is disabled by your team admin."));
        return;
    }
    const uint64_t usbOp = session->UsbOp();
    // Feature 39 is required, and the operation value must be 0 or contain bit 2: 0, 2 and 3 open
    // the dialog, while 1 and 4 end in the notice below.
    if (session->IsFeatureSupported(39) && (usbOp == 0 || (usbOp & 2))) {
        if (!deviceRedirectionDialog_)
            deviceRedirectionDialog_ = new DeviceRedirectionDialog(
                SessionRemoteUSBOps::MakeLock(std::weak_ptr<Session>(session)), this);
        deviceRedirectionDialog_->show();
        deviceRedirectionDialog_->raise();
        deviceRedirectionDialog_->activateWindow();
        return;
    }
    Inform(this, title,
           QStringLiteral("The feature is currently unavailable. <p><a href=\"%1\">Learn more</a></p>")
               .arg(kUrlDeviceRedirectionHelp),
           true);
}

// Keeps at most one file transfer window per session window: an existing one is only brought to
// the front, even if the session has ended. Otherwise the session's status decides between opening
// a window and explaining why not.
void VideoPresenter::FTC_slot() {
    if (fileTransferWindow_) {
        fileTransferWindow_->raise();
        fileTransferWindow_->activateWindow();
        return;
    }
    auto session = SessionRef().lock();
    if (!session)
        return;
    const int status = session->GetFileTransferStatus();
    if (status == 1) {
        QxsInstanceInfo computer;
        // A window made without a computer record falls back on the attached connection and fills
        // in just the name and the device id.
        if (computer_) {
            computer = *computer_;
        } else {
            const ST_SERVERBASE server = Server();
            computer.name = server.name;
            computer.dev_uuid = server.dev_uuid;
        }
        FileTransferWindow::Options options;
        options.mainWindow = Host() ? Host()->MainWindowHost() : nullptr;
        auto* window = new FileTransferWindow(session, computer, this, options);
        fileTransferWindow_ = window;
        // The file session starts once the window is on screen.
        QPointer<FileTransferWindow> guard(window);
        // Two guards cover the wait: with this window as context the timer's call is dropped when
        // it is destroyed, and the guarded pointer catches a transfer window that was closed
        // earlier. The call comes from the event loop, so show() below runs first.
        QTimer::singleShot(timing_.fileSessionStartDelay, this, [guard] {
            if (guard)
                guard->InitFileSession();
        });
        window->show();
        return;
    }
    QString text;
    switch (status) {
    case 2: text = QStringLiteral("File transfer has been disabled by your admin."); break;
    case 3:
        text = QStringLiteral(
            "File transfer cannot be done at this time because this session is open to multiple participants.");
        break;
    case 4: text = QStringLiteral("Please try again in a few seconds."); break;
    case 5: text = QStringLiteral("To use File Transfer, please log in to your computer first."); break;
    // Every status without a text of its own, 0 included, ends here.
    default: text = QStringLiteral("Please update Streamer on the remote computer to support file transfer."); break;
    }
    Inform(this, QStringLiteral("File Transfer"), text);
}
