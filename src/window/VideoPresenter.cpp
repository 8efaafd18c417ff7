/*
 * Shows one remote session in a main window: a loading page, then video with a docked toolbar, a
 * floating full-screen toolbar, menus and a watermark, while sending mouse and key events to the
 * remote. AttachSession stores the session and its input listener under windowMutex_; the methods
 * take a weak copy and lock it for one operation, so a vanished session turns most actions into
 * no-ops. InitVideoPlayer creates the player whose threads use this window, and OnFirstFrame swaps
 * the loading page for toolbars and watermark and opens input forwarding. Resizes and parameter
 * changes go through restarting timers, so saving and scaling run once things settle. Toolbar
 * parts that depend on session lists are rebuilt and replaced in place.
 */
#include "window/VideoPresenter.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QCoreApplication>
#include <QTimer>
#include <QCursor>
#include <QScreen>
#include <QThread>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>
#include <algorithm>

#include <malloc.h>

#include "cloud/KibanaSession.h"
#include "cloud/QxsListInfo.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/SecretMask.h"
#include "constants/ToolTipStyle.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "media/MediaPlayer.h"
#include "window/VideoPlayer.h"
#include "session/MultiMonitorInfo.h"
#include "session/Session.h"
#include "window/ChatBox.h"
#include "window/ViewGeometry.h"
#include "window/WatermarkLayout.h"

namespace {

const char* const kSpacerStyle = "background:rgb(28, 50, 72); border:none; margin:0px; padding:0px;";

// The horizontal policy is Expanding, so two of these in one toolbar share the free width and keep
// the buttons between them centred. The widget has no parent until the toolbar takes it.
QWidget* MakeSpacer() {
    auto* spacer = new QWidget();
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    spacer->setStyleSheet(kSpacerStyle);
    return spacer;
}

int ScreenWidth() {
    // The desktop's default screen.
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return 0;
    const QRect screen = primary->geometry();
    // QRect::right() is left + width - 1, hence the + 1: a screen from 0 to 1919 gives 1920.
    return screen.right() - screen.left() + 1;
}

}  // namespace

// Each timer comes from the matching factory in timing when one is set, otherwise it is a plain
// QTimer, so a caller can supply timers of its own. The window owns them either way.
VideoPresenter::VideoPresenter(const QxsInstanceInfo* computer, QWidget* parent,
                               ISessionWindowHost* host, const SessionWindowTiming& timing)
    : QMainWindow(parent),
      computer_(computer),
      host_(host),
      hostObject_(host ? host->HostObject() : nullptr),
      timing_(timing),
      resizeTimer_(timing.resizeTimer ? timing.resizeTimer() : std::make_unique<QTimer>()),
      sizeRuleTimer_(timing.sizeRuleTimer ? timing.sizeRuleTimer() : std::make_unique<QTimer>()),
      loginNoticeTimer_(timing.loginNoticeTimer ? timing.loginNoticeTimer()
                                                : std::make_unique<QTimer>()),
      sqiPauseTimer_(timing.sqiPauseTimer ? timing.sqiPauseTimer() : std::make_unique<QTimer>()) {
    // Qt can copy an argument into a queued call between threads only when its type is registered
    // by name, so this comes before any signal carrying these types is used.
    RegisterVideoRecordTypes();
    qRegisterMetaType<UI_Type>("UI_Type");
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<std::weak_ptr<Session>>("std::weak_ptr<Session>");
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<SESSION_NOTIFY_UI_WPARAM>("SESSION_NOTIFY_UI_WPARAM");

    sqiPauseTimer_->setSingleShot(true);
    sizeRuleTimer_->setSingleShot(true);
    // A start() while the timer runs begins the 100 ms again, so a burst of state or parameter
    // changes ends in one ApplySizeRule.
    sizeRuleTimer_->setInterval(100);
    connect(sizeRuleTimer_.get(), &QTimer::timeout, this, &VideoPresenter::ApplySizeRule);
    // Without a host object nobody is told of the close, and ResizeDone is not connected, so a
    // resize then saves no size.
    if (hostObject_) {
        // The host's object is the context: the connection goes with it.
        connect(this, &VideoPresenter::Close_signal, hostObject_.data(),
                [host](std::weak_ptr<Session> session, std::string uuid) {
                    host->PresenterWindowClose_slot(session, uuid);
                });
        resizeTimer_->setSingleShot(true);
        connect(resizeTimer_.get(), &QTimer::timeout, this, &VideoPresenter::ResizeDone);
    }
    UpdateWindowTitle();
}

VideoPresenter::~VideoPresenter() {
    // The player's threads push frames into this window: they stop first
    // (a derived window has stopped them already).
    StopVideoPlayer();
    resizeTimer_->stop();
    sizeRuleTimer_->stop();
}

// The pointer is moved out first, so videoPlayer_ is already null while the player's destructor
// joins its threads. A second call finds null and does nothing, which lets both a derived window
// and the base destructor call it.
void VideoPresenter::StopVideoPlayer() {
    std::unique_ptr<VideoPlayer> player = std::move(videoPlayer_);
    player.reset();
}

// ---------------------------------------------------------------------------
// Session attachment

void VideoPresenter::AttachSession(const std::weak_ptr<Session>& session, IInputListener* listener,
                                   const ConnectionInfo& connection) {
    // The three values change under one lock, so ForwardInput, which reads the session and the
    // listener under the same mutex, cannot pair an old listener with a new session.
    std::lock_guard<std::mutex> lock(windowMutex_);
    session_ = session;
    inputListener_ = listener;
    connection_ = connection;
}

// Returns a copy, so windowMutex_ is free again before the caller locks the weak reference.
// Callers keep the resulting shared_ptr for as long as they use the session.
std::weak_ptr<Session> VideoPresenter::SessionRef() {
    std::lock_guard<std::mutex> lock(windowMutex_);
    return session_;
}

// The answer can be out of date as soon as it returns. Code that goes on to use the session has to
// lock SessionRef() itself, as ForwardInput does with session_.
bool VideoPresenter::SessionLive() { return !SessionRef().expired(); }

ST_SERVERBASE VideoPresenter::Server() const {
    std::lock_guard<std::mutex> lock(windowMutex_);
    return connection_.server;
}

// The id under which the window's size, position, monitor and full-screen state are saved. The
// connection's own id wins, then the computer record's; with neither, the result is empty.
std::string VideoPresenter::DevUuid() const {
    std::string uuid = Server().dev_uuid;
    if (!uuid.empty())
        return uuid;
    return computer_ ? computer_->dev_uuid : std::string();
}

// ---------------------------------------------------------------------------
// Toolbars

bool VideoPresenter::IsOptionAvailableForOs(uint16_t os, int option) {
    return viewgeom::IsOptionAvailableForOs(os, option);
}

// The stem selects the picture through the style sheet as well as the spoken name and tooltip. The
// button has no parent yet: the toolbar action or the layout it is put into takes it over.
QToolButton* VideoPresenter::MakeButton(const QString& stem, int width, int height, bool withMenu) {
    auto* button = new QToolButton();
    button->setStyleSheet(viewgeom::ToolButtonStyle(stem, width, height, withMenu) + kPlainToolTipRule);
    // A picture alone does not say what a button does.
    const QString name = viewgeom::ToolButtonName(stem);
    button->setToolTip(name);
    button->setAccessibleName(name);
    // InstantPopup opens the menu on the press itself, so a menu button needs no clicked handler.
    if (withMenu)
        button->setPopupMode(QToolButton::InstantPopup);
    return button;
}

namespace {

bool HasTerminalSessions(Session& session) {
    std::vector<TerminalSessionRecord> entries;
    return session.GetTerminalSessionList(entries) > 0;
}

// The computer's ten watermark texts, as the token reply stored them with
// the computer's record.
watermark::Texts WatermarkTexts(const std::string& deviceId) {
    // Value-initialised, so when the client data or the record is missing, or the record holds
    // fewer texts, the remaining entries stay empty strings.
    watermark::Texts texts{};
    ClientDataServer record;
    auto data = GetClientData().lock();
    if (data && data->GetServerInfo(deviceId, record))
        for (size_t i = 0; i < texts.size() && i < record.token_texts.size(); ++i)
            texts[i] = record.token_texts[i];
    return texts;
}

}  // namespace

// Accepts a null menu, which leaves the button without a popup; BuildMonitorMenu returns null when
// it has nothing to list.
void VideoPresenter::AttachMenu(QToolButton* button, QMenu* menu) {
    button->setMenu(menu);
    if (!menu)
        return;
    // The menu takes the pointer while it is open: the button never hears
    // that the pointer left it and would keep its hover picture. When the
    // menu closes, the button is told, unless the pointer is still on it.
    connect(menu, &QMenu::aboutToHide, button, [button] {
        // The zero timer lets the menu finish closing before the pointer is looked at. With the
        // button as context, the call is dropped if the button is deleted in the meantime, as
        // happens when a toolbar entry is replaced.
        QTimer::singleShot(0, button, [button] {
            if (button->rect().contains(button->mapFromGlobal(QCursor::pos())))
                return;
            // Clearing the attribute alone would not redraw the button, and the Leave event alone
            // would leave the attribute set, so both are done before the repaint.
            button->setAttribute(Qt::WA_UnderMouse, false);
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(button, &leave);
            button->update();
        });
    });
}

// Gathers the menus of an entry's two buttons, the docked one and the full-screen one. After the
// first build these are two separate menus; after an update both buttons share one, and the search
// keeps it from being listed twice.
std::vector<QMenu*> VideoPresenter::MenusOf(QWidgetAction* action, const char* fullScreenName) {
    std::vector<QMenu*> menus;
    auto add = [&menus](QToolButton* button) {
        if (button && button->menu() &&
            std::find(menus.begin(), menus.end(), button->menu()) == menus.end())
            menus.push_back(button->menu());
    };
    if (action)
        add(qobject_cast<QToolButton*>(action->defaultWidget()));
    if (fullScreenToolBar_)
        add(fullScreenToolBar_->findChild<QToolButton*>(fullScreenName));
    return menus;
}

// The kept menu is the one just attached to the new buttons, so it survives even if it also
// appears in the old list.
void VideoPresenter::ReleaseMenus(const std::vector<QMenu*>& menus, QMenu* kept) {
    // Later, not now: the replaced menu may be the one open on screen.
    for (QMenu* old : menus)
        if (old != kept)
            old->deleteLater();
}

// Always returns a menu owned by the window, with a disabled line when there is nothing to list.
// That differs from BuildMonitorMenu, which returns null in that case.
QMenu* VideoPresenter::BuildTerminalSessionMenu() {
    auto* menu = new QMenu(this);
    // Owned by its menu: replacing the menu frees both.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    if (auto session = SessionRef().lock()) {
        std::vector<TerminalSessionRecord> entries;
        session->GetTerminalSessionList(entries);
        for (const TerminalSessionRecord& entry : entries) {
            QAction* action = menu->addAction(QString::fromStdString(entry.name));
            action->setCheckable(true);
            // The id travels in the action's data, and TerminalSession_slot reads it back from
            // there, so the visible name need not be unique.
            action->setData(entry.id);
            action->setChecked(entry.checked);
            group->addAction(action);
        }
    }
    // Connected to the group rather than the menu, so an entry outside the group, such as the
    // placeholder below, never reaches the slot.
    connect(group, &QActionGroup::triggered, this, &VideoPresenter::TerminalSession_slot);
    if (menu->isEmpty())
        menu->addAction(tr("No terminal session to switch to"))->setEnabled(false);
    return menu;
}

void VideoPresenter::TerminalSession_slot(QAction* action) {
    // A double holds every 32-bit integer exactly, so the id survives the detour unchanged. Data
    // that does not convert to a number yields 0.
    const int id = static_cast<int>(action->data().toDouble());
    LOG_INFO("Session changed to : {}", id);
    if (auto session = SessionRef().lock())
        session->SwitchTerminalSession(id);
}

// Each toolbar calls this for a box of its own, so text typed in one does not appear in the other.
QLineEdit* VideoPresenter::MakeChatBox() {
    auto* chat = new ChatBox();
    // The box filters its own events, so ChatBox's eventFilter sees the keys before the normal
    // QLineEdit handling.
    chat->installEventFilter(chat);
    chat->setPlaceholderText("Type a message here");
    chat->setStyleSheet("*{width: 390px; height: 24px; background:rgb(55, 77, 100); border:none;}");
    chat->setMinimumWidth(24);
    // BuildFullScreenToolBar reserves 390 pixels for this box, so the two numbers have to change
    // together.
    chat->setMaximumWidth(390);
    chat->addAction(QIcon(":/png/Toolbar/dialogue_for_win_n.png"), QLineEdit::LeadingPosition);
    chat->setClearButtonEnabled(true);
    QPalette palette = chat->palette();
    palette.setColor(QPalette::All, QPalette::Text, Qt::white);
    chat->setPalette(palette);
    auto session = SessionRef().lock();
    // Tested once, when the box is built. A session that is gone by then counts as one without the
    // feature, and the box stays disabled.
    if (!session || !session->IsFeatureSupported(7)) {
        chat->setEnabled(false);
        chat->setToolTip("Chat (update streamer to enable)");
    }
    connect(chat, &ChatBox::SendChat_signal, this, &VideoPresenter::SendChatMessage_slot);
    return chat;
}

void VideoPresenter::SendChatMessage_slot() {
    // Both toolbars have a chat box connected to this slot; sender() tells which one holds the
    // text. A direct call has no sender and returns here.
    auto* box = qobject_cast<QLineEdit*>(sender());
    if (!box)
        return;
    const std::string text = box->text().toStdString();
    // Users pass passwords and codes through the chat: never in the log.
    LOG_DEBUG("Send chat msg: {}", MaskSecret(text));
    if (auto session = SessionRef().lock())
        session->SendChatMessage(text);
    box->clear();
}

// The order matters: both toolbars attach viewOptionMenu_ and actionsMenu_, so those menus are
// built first. The handle comes last, and the update methods take it together with the full-screen
// bar as the sign that the full-screen parts exist.
void VideoPresenter::BuildToolBars() {
    BuildViewOptionMenu();
    BuildActionsMenu();
    BuildToolBar();
    BuildFullScreenToolBar();
    BuildToolBarHandle();
}

// Builds the docked toolbar from left to right. The remote system's number decides through
// IsOptionAvailableForOs which optional groups appear; BuildFullScreenToolBar repeats the same
// tests in a slightly different order, so a new option has to go into both.
void VideoPresenter::BuildToolBar() {
    const uint16_t os = RemoteOs();
    auto session = SessionRef().lock();
    const bool hasTerminal = session && HasTerminalSessions(*session);

    mainToolBar_ = new QToolBar(QStringLiteral("toolBar"), this);
    mainToolBar_->setObjectName("mainToolBar");
    mainToolBar_->setAllowedAreas(Qt::TopToolBarArea);
    mainToolBar_->setFloatable(false);
    mainToolBar_->setMovable(false);
    mainToolBar_->setIconSize(QSize(48, 32));
    mainToolBar_->setLayoutDirection(Qt::LeftToRight);
    mainToolBar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    mainToolBar_->setStyleSheet(
        "QToolBar { background:rgb(28, 50, 72); margin:0px; padding:0px; border:none; } QToolBar * { "
        "background:rgb(28, 50, 72); margin:0px; padding:0px; border:none; }");

    // Wrapping each widget in a QWidgetAction gives it an entry that can later be found by object
    // name, hidden, disabled or replaced. The action owns the widget.
    auto add = [this](QWidget* widget) {
        auto* action = new QWidgetAction(this);
        action->setDefaultWidget(widget);
        mainToolBar_->addAction(action);
        return action;
    };

    auto* sqi = new QToolButton();
    sqi->setStyleSheet(viewgeom::QualityIndicatorStyle(32, 32) + kPlainToolTipRule);
    sqi->setToolTip("Your network is experiencing poor performance.");
    sqi->setAccessibleName(sqi->toolTip());
    connect(sqi, &QToolButton::clicked, this, &VideoPresenter::QualityIndicator_slot);
    QWidgetAction* sqiAction = add(sqi);
    sqiAction->setObjectName("sessionQualityIndicatorAction");
    sqiAction->setToolTip("Your network is experiencing poor performance.");
    // Hidden until ShowSQIAction finds the entry by its object name and shows it.
    sqiAction->setVisible(false);

    // Pairs with the spacer added at the end of the toolbar: the two take equal shares of the free
    // width and centre what lies between.
    mainToolBar_->addWidget(MakeSpacer());

    QToolButton* disconnectButton = MakeButton("disconnect", 48, 32, false);
    connect(disconnectButton, &QToolButton::clicked, this, &VideoPresenter::Disconnect_slot);
    add(disconnectButton)->setStatusTip(tr("Diconnect"));

    if (IsOptionAvailableForOs(os, 0)) {
        QToolButton* terminal = MakeButton("RDP", 48, 32, true);
        AttachMenu(terminal, BuildTerminalSessionMenu());
        QWidgetAction* a = add(terminal);
        a->setStatusTip(tr("Terminal Session"));
        a->setObjectName("terminalSessionToolButton");
        // In a QToolBar the action decides whether its widget shows, so the entry is hidden and
        // not the button. UpdateTerminalSessionUI later replaces it with a visible one.
        if (!hasTerminal)
            a->setVisible(false);
    }
    if (IsOptionAvailableForOs(os, 1)) {
        QToolButton* next = MakeButton("switch_monitor_next", 48, 32, false);
        connect(next, &QToolButton::clicked, this, &VideoPresenter::SwitchToNextMonitor_slot);
        add(next)->setStatusTip(tr("Switch to next monitor"));
        QToolButton* monitor = MakeMonitorButton();
        QMenu* monitors = BuildMonitorMenu();
        AttachMonitorMenu(monitor, monitors);
        QWidgetAction* a = add(monitor);
        a->setStatusTip(tr("Switch monitor"));
        a->setObjectName("switchMonitorToolButton");
        // The toolbar gives its entry's state to the button.
        a->setEnabled(monitors != nullptr);
    }
    QToolButton* view = MakeButton("view_options", 48, 32, true);
    AttachMenu(view, viewOptionMenu_);
    add(view)->setStatusTip(tr("View Option"));

    QToolButton* full = MakeButton("fullscreen", 48, 32, false);
    connect(full, &QToolButton::clicked, this, &VideoPresenter::FullScreen_slot);
    add(full)->setStatusTip(tr("Full Screen"));

    if (IsOptionAvailableForOs(os, 10)) {
        // The two arrays run in parallel: i = 0 makes the android_back button with code 2, i = 1
        // android_home with code 1. The code is stored in the "ctrl" property, which must be set
        // for the shared slot to tell the buttons apart.
        const char* stems[] = {"android_back", "android_home", "android_overview", "android_menu"};
        const int codes[] = {2, 1, 3, 4};
        for (int i = 0; i < 4; ++i) {
            QToolButton* b = MakeButton(stems[i], 48, 32, false);
            b->setProperty("ctrl", codes[i]);
            connect(b, &QToolButton::clicked, this, &VideoPresenter::SendAndroidAction_slot);
            add(b);
        }
    }
    if (IsOptionAvailableForOs(os, 9)) {
        // The remote system number 3 changes only the picture and name; the slot is the same.
        QToolButton* cad = MakeButton(os == 3 ? "coe" : "cad", 48, 32, false);
        connect(cad, &QToolButton::clicked, this, &VideoPresenter::CAD_slot);
        add(cad)->setStatusTip(tr("Ctrl-Alt-Del"));
    }
    if (IsOptionAvailableForOs(os, 13)) {
        QToolButton* ftc = MakeButton("file-transfer", 48, 32, false);
        connect(ftc, &QToolButton::clicked, this, &VideoPresenter::FTC_slot);
        add(ftc)->setStatusTip("File Transfer");
    }
    QToolButton* actions = MakeButton("Action", 48, 32, true);
    AttachMenu(actions, actionsMenu_);
    add(actions)->setStatusTip(tr("Actions"));

    auto* separator = new QWidget();
    separator->setFixedWidth(16);
    separator->setStyleSheet(kSpacerStyle);
    mainToolBar_->addWidget(separator);

    if (IsOptionAvailableForOs(os, 12))
        mainToolBar_->addWidget(MakeChatBox());
    mainToolBar_->addWidget(MakeSpacer());

    addToolBar(Qt::TopToolBarArea, mainToolBar_);
}

// Builds the bar that floats over the video in full screen. It is a plain child widget outside the
// window's layout, so nothing sizes it automatically: its width is added up here and applied by
// ShowFullScreenToolBar.
void VideoPresenter::BuildFullScreenToolBar() {
    const uint16_t os = RemoteOs();
    auto session = SessionRef().lock();
    const bool hasTerminal = session && HasTerminalSessions(*session);

    fullScreenToolBar_ = new QWidget(this);
    fullScreenToolBar_->setObjectName("fullScreenToolBar");
    fullScreenToolBar_->setContentsMargins(0, 0, 0, 0);
    auto* layout = new QHBoxLayout(fullScreenToolBar_);
    layout->setContentsMargins(0, 0, 0, 0);
    // A reference, so each += below changes the member itself. With no optional group the parts
    // add 48 + 48 + 32 + 48 + 32 + 32 = 240; the chat box adds another 390. A second build would
    // add onto the first sum, and a new button needs its own += or the bar comes out too narrow.
    int& width = fullScreenToolBarWidth_;

    auto* sqi = new QToolButton();
    sqi->setObjectName("sessionQualityIndicatorActionFullscreen");
    sqi->setStyleSheet(viewgeom::QualityIndicatorStyle(32, 32) + kPlainToolTipRule);
    sqi->setToolTip("Your network is experiencing poor performance.");
    sqi->setAccessibleName(sqi->toolTip());
    QSizePolicy keep = sqi->sizePolicy();
    // The indicator keeps its space while hidden, so the other buttons do not shift under the
    // pointer when it appears, and the width counted for it stays right.
    keep.setRetainSizeWhenHidden(true);
    sqi->setSizePolicy(keep);
    connect(sqi, &QToolButton::clicked, this, &VideoPresenter::QualityIndicator_slot);
    layout->addWidget(sqi);
    sqi->hide();
    width += 48;

    QToolButton* disconnectButton = MakeButton("disconnect", 48, 32, false);
    connect(disconnectButton, &QToolButton::clicked, this, &VideoPresenter::Disconnect_slot);
    layout->addWidget(disconnectButton);
    width += 48;

    if (IsOptionAvailableForOs(os, 0)) {
        QToolButton* terminal = MakeButton("RDP", 48, 32, true);
        terminal->setObjectName("terminalSessionToolButtonFullscreen");
        AttachMenu(terminal, BuildTerminalSessionMenu());
        layout->addWidget(terminal);
        // A plain layout has no actions, so here the button itself is hidden. Its 48 pixels are
        // counted all the same, which leaves room for the visible button that
        // UpdateTerminalSessionUI puts in its place.
        if (!hasTerminal)
            terminal->hide();
        width += 48;
    }
    if (IsOptionAvailableForOs(os, 1)) {
        QToolButton* next = MakeButton("switch_monitor_next", 48, 32, false);
        connect(next, &QToolButton::clicked, this, &VideoPresenter::SwitchToNextMonitor_slot);
        layout->addWidget(next);
        width += 48;
        QToolButton* monitor = MakeMonitorButton();
        monitor->setObjectName("switchMonitorToolButtonFullscreen");
        AttachMonitorMenu(monitor, BuildMonitorMenu());
        layout->addWidget(monitor);
        width += 48;
    }
    QToolButton* view = MakeButton("view_options", 48, 32, true);
    AttachMenu(view, viewOptionMenu_);
    layout->addWidget(view);
    width += 32;

    QToolButton* normal = MakeButton("non_fullscreen", 48, 32, false);
    connect(normal, &QToolButton::clicked, this, &VideoPresenter::NonFullScreen_slot);
    layout->addWidget(normal);
    width += 48;

    if (IsOptionAvailableForOs(os, 9)) {
        QToolButton* cad = MakeButton(os == 3 ? "coe" : "cad", 48, 32, false);
        connect(cad, &QToolButton::clicked, this, &VideoPresenter::CAD_slot);
        layout->addWidget(cad);
        width += 48;
    }
    if (IsOptionAvailableForOs(os, 10)) {
        const char* stems[] = {"android_back", "android_home", "android_overview", "android_menu"};
        const int codes[] = {2, 1, 3, 4};
        for (int i = 0; i < 4; ++i) {
            QToolButton* b = MakeButton(stems[i], 48, 32, false);
            b->setProperty("ctrl", codes[i]);
            connect(b, &QToolButton::clicked, this, &VideoPresenter::SendAndroidAction_slot);
            layout->addWidget(b);
            width += 48;
        }
    }
    if (IsOptionAvailableForOs(os, 13)) {
        QToolButton* ftc = MakeButton("file-transfer", 48, 32, false);
        connect(ftc, &QToolButton::clicked, this, &VideoPresenter::FTC_slot);
        layout->addWidget(ftc);
        width += 48;
    }
    QToolButton* actions = MakeButton("Action", 48, 32, true);
    AttachMenu(actions, actionsMenu_);
    layout->addWidget(actions);
    width += 32;

    if (IsOptionAvailableForOs(os, 12)) {
        layout->addWidget(MakeChatBox());
        width += 390;
    }

    // Two buttons of 16 pixels stacked without spacing fill the bar's height of 32.
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    column->setMargin(0);
    column->setContentsMargins(0, 0, 0, 0);
    QToolButton* minimise = MakeButton("toolbar_minimze", 32, 16, false);
    connect(minimise, &QToolButton::clicked, this, &VideoPresenter::MinimizeWindow_slot);
    QToolButton* down = MakeButton("toolbar_down", 32, 16, false);
    connect(down, &QToolButton::clicked, this, &VideoPresenter::DownToolbarWidget_slot);
    column->addWidget(minimise);
    column->addWidget(down);
    layout->addLayout(column);
    width += 32;

    fullScreenToolBar_->setStyleSheet("*{background:rgb(28, 50, 72); outline:none; margin:0px; padding:0px;}");
    fullScreenToolBar_->hide();
}

// The small tab left at the top of the screen while the full-screen bar is folded away. A click on
// it runs ToolbarWidget_slot, which brings the bar back.
void VideoPresenter::BuildToolBarHandle() {
    toolBarHandle_ = new QWidget(this);
    toolBarHandle_->setObjectName("toolBarHandle");
    auto* layout = new QHBoxLayout(toolBarHandle_);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* button = new QPushButton();
    button->setStyleSheet(viewgeom::ToolButtonStyle("toolbar_up_for_win", 48, 32, false) +
                          kPlainToolTipRule);
    button->setToolTip(viewgeom::ToolButtonName(QStringLiteral("toolbar_up_for_win")));
    button->setAccessibleName(button->toolTip());
    connect(button, &QPushButton::clicked, this, &VideoPresenter::ToolbarWidget_slot);
    layout->addWidget(button);
    toolBarHandle_->setStyleSheet("*{margin:0px;}");
    toolBarHandle_->hide();
}

// The bar and its handle replace each other: this hides the handle, and DownToolbarWidget_slot
// does the reverse. Before the toolbars are built it does nothing, so a window that goes full
// screen while loading is handled later by OnFirstFrame.
void VideoPresenter::ShowFullScreenToolBar() {
    if (!fullScreenToolBar_)
        return;
    if (toolBarHandle_)
        toolBarHandle_->hide();
    // The bar shares its parent with the video area and the watermark label, so it has to be
    // raised to be seen above them.
    fullScreenToolBar_->raise();
    fullScreenToolBar_->show();
    // Set at each showing, because the screen width may have changed since the last time.
    // ScreenWidth() returns 0 when there is no primary screen.
    fullScreenToolBar_->setGeometry(viewgeom::FullScreenToolBarX(ScreenWidth(), fullScreenToolBarWidth_), 0,
                                    fullScreenToolBarWidth_, 32);
}

void VideoPresenter::ToolbarWidget_slot() { ShowFullScreenToolBar(); }

void VideoPresenter::DownToolbarWidget_slot() {
    if (fullScreenToolBar_)
        fullScreenToolBar_->hide();
    if (!toolBarHandle_)
        return;
    toolBarHandle_->raise();
    toolBarHandle_->show();
    toolBarHandle_->setGeometry(viewgeom::ToolBarHandleX(ScreenWidth()), 0, 50, 16);
}

void VideoPresenter::MinimizeWindow_slot() { showMinimized(); }

// Drops a ResizeDone that is still waiting, so the last resize is then neither saved nor followed
// by the size rule.
void VideoPresenter::StopResizeTimer() { resizeTimer_->stop(); }

void VideoPresenter::ShowCustomCursor(QCursor cursor) { setCursor(cursor); }

void VideoPresenter::Disconnect_slot() {
    // Recorded before close(), since the session may be let go once the window closes.
    if (auto session = SessionRef().lock()) {
        if (auto kibana = session->GetKibanaSession())
            kibana->SetValue(6, 201);  // closed by the user
    }
    // close() produces an event that is not spontaneous, so closeEvent does not add a connect
    // result of its own for this button.
    close();
}

void VideoPresenter::QualityIndicator_slot() {
    ShowSQIDialog();
    if (auto session = SessionRef().lock())
        session->SendSQIReport(3);
}

// Copies the answer under answerMutex_, so the three values belong to the same answer even when
// another thread asks. The caller's previous values are overwritten in every case, also when the
// prompt was cancelled.
void VideoPresenter::GetSecurityCodeResult(std::string& code, bool& saveChoice, bool& cancelled) {
    std::lock_guard<std::mutex> lock(answerMutex_);
    code = securityCode_;
    saveChoice = saveSecurityCode_;
    cancelled = securityPromptCancelled_;
}

// Works like GetSecurityCodeResult under the same mutex: one lock covers all five values, so an
// account is never returned with the password of another answer.
void VideoPresenter::GetOSCredentialResult(std::string& account, std::string& password, std::string& domain,
                                           bool& saveChoice, bool& cancelled) {
    std::lock_guard<std::mutex> lock(answerMutex_);
    account = osAccount_;
    password = osPassword_;
    domain = osDomain_;
    saveChoice = saveOsCredentials_;
    cancelled = credentialPromptCancelled_;
}

// Each call creates a notice of its own, which deletes itself on closing and is closed by a timer
// after poorConnectionLife.
void VideoPresenter::ShowPoorConnection() {
    LOG_INFO("VideoPresenter::ShowPoorConnection()");
    auto* notice = new QWidget(this);
    notice->setAttribute(Qt::WA_DeleteOnClose);
    notice->setFixedSize(300, 150);
    notice->setStyleSheet("background-color: rgba(200, 200, 200, 0.5);border-radius: 10px;");
    auto* layout = new QVBoxLayout(notice);
    auto* icon = new QLabel();
    icon->setStyleSheet(
        "border-image: url(:/png/Warningbar/warning.png);\nmin-width: 48px;\nmin-height: 48px;\nmax-width: "
        "48px;\nmax-height: 48px;\nbackground-color: transparent;");
    auto* text = new QLabel("This is a poor network connection");
    text->setStyleSheet("background-color: transparent;\ncolor: black;");
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    // The notice is centred over the video area, or over the whole window when there is none. For
    // an area of 1280 x 720 the offset is (1280 - 300) / 2 = 490 and (720 - 150) / 2 = 285, plus
    // the area's own position.
    const QWidget* central = centralWidget();
    const int cw = central ? central->width() : width();
    const int ch = central ? central->height() : height();
    const QPoint origin = central ? central->pos() : QPoint(0, 0);
    notice->move(origin + QPoint((cw - 300) / 2, (ch - 150) / 2));
    notice->raise();
    notice->show();
    // The notice can be gone before the timer fires, because closing it deletes it; the QPointer
    // then reads null. The window as context drops the call if the window goes first.
    QPointer<QWidget> guard(notice);
    QTimer::singleShot(timing_.poorConnectionLife, this, [guard] {
        if (guard)
            guard->close();
    });
}
// Replaces the terminal button in both toolbars by new ones that share one fresh menu. It does
// nothing before the toolbars exist or for a remote system without this option.
void VideoPresenter::UpdateTerminalSessionUI() {
    if (!IsOptionAvailableForOs(RemoteOs(), 0) || !mainToolBar_)
        return;
    auto* old = findChild<QWidgetAction*>("terminalSessionToolButton");
    // Collected now because the menus are reached through the old buttons, which are deleted
    // further down.
    const std::vector<QMenu*> oldMenus = MenusOf(old, "terminalSessionToolButtonFullscreen");
    QMenu* menu = BuildTerminalSessionMenu();
    QToolButton* button = MakeButton("RDP", 48, 32, true);
    AttachMenu(button, menu);
    auto* action = new QWidgetAction(this);
    action->setObjectName("terminalSessionToolButton");
    action->setDefaultWidget(button);
    // Shown whatever the new list holds: hiding is for the first build only.
    if (old) {
        action->setStatusTip(old->statusTip());
        // Inserted before the old entry and only then is that removed: the old action marks the
        // position, so the button keeps its place in the toolbar.
        mainToolBar_->insertAction(old, action);
        mainToolBar_->removeAction(old);
        // Deleting a QWidgetAction also deletes its default widget, so the old button goes with
        // it. Its menu belongs to the window and is left to ReleaseMenus.
        delete old;
    } else {
        mainToolBar_->addAction(action);
    }
    mainToolBar_->update();
    if (toolBarHandle_ && fullScreenToolBar_) {
        auto* oldButton = fullScreenToolBar_->findChild<QToolButton*>("terminalSessionToolButtonFullscreen");
        QToolButton* second = MakeButton("RDP", 48, 32, true);
        AttachMenu(second, menu);
        second->setObjectName("terminalSessionToolButtonFullscreen");
        if (oldButton && fullScreenToolBar_->layout()) {
            // replaceWidget() hands back the old layout item, which the caller must free. The item
            // does not own its widget, so the old button is detached and deleted separately.
            delete fullScreenToolBar_->layout()->replaceWidget(oldButton, second, Qt::FindChildrenRecursively);
            oldButton->setParent(nullptr);
            delete oldButton;
        }
        fullScreenToolBar_->update();
    }
    // Last, when both toolbars already point to the new menu and no button uses the old ones.
    ReleaseMenus(oldMenus, menu);
}
// Shows or hides the poor-network indicator in both toolbars. The docked entry's visibility serves
// as the current state.
void VideoPresenter::ShowSQIAction(bool show, bool recover) {
    // While the pause after a hide runs, requests to show are ignored. This keeps the indicator
    // from flickering when the network quality swings around a limit.
    if (show && sqiPauseTimer_->isActive())
        return;
    if (!mainToolBar_)
        return;
    auto* action = findChild<QWidgetAction*>("sessionQualityIndicatorAction");
    if (!action)
        return;
    auto session = SessionRef().lock();
    if (!show && action->isVisible()) {
        // Hidden, it stays hidden a while whatever the session reports.
        sqiPauseTimer_->start(timing_.sqiPauseInterval);
        // Reached only when the indicator was visible, so repeated hide requests do not send the
        // report again.
        if (recover && session)
            session->SendSQIReport(4);
    }
    if (!session)
        return;
    // The user's choice not to see the indicator again blocks showing it but never hiding it.
    const bool visible = show && !session->IsSQIDoNotShowAgain();
    action->setVisible(visible);
    if (toolBarHandle_ && fullScreenToolBar_) {
        if (auto* button = fullScreenToolBar_->findChild<QToolButton*>("sessionQualityIndicatorActionFullscreen"))
            button->setVisible(visible);
        fullScreenToolBar_->update();
    }
}

// Takes the same pair of arguments as VideoPlayer's UpdateVideoParam_signal: new stream parameters
// go to SetVideoParam, a clear request empties the picture, and an error is only logged.
void VideoPresenter::UI_ReceiveEvent_slot(UIEvent event, ST_VIDEO_PARAM videoParam) {
    if (event == UI_EVENT_VIDEO_PARAM_CHANGED) {
        LOG_DEBUG("Update video param");
        SetVideoParam(videoParam);
    } else if (event == UI_EVENT_CLEAR_FRAME) {
        ClearFrame();
    } else if (event == UI_EVENT_ERROR) {
        LOG_DEBUG("ErrorDialog");
    }
}

void VideoPresenter::closeEvent(QCloseEvent* event) {
    // First, without the window mutex: the host cancels this window's
    // connect and lets the window go when no session was made for it. The
    // session manager attaches a session under the lock that step takes, so
    // afterwards the window's session is known and the close waits for
    // nothing (a loading window, or one whose session has ended, closes at
    // once).
    if (ISessionWindowHost* host = Host())
        host->SessionWindowClosing(connectionId);
    // The strong reference keeps the session alive until the signal's receiver has run, even if
    // its other owners drop it meanwhile.
    const std::shared_ptr<Session> session = SessionRef().lock();
    if (!session)
        LOG_WARN("closing without a session");
    // Only the user's own close (through the window system) is recorded as
    // the connect result.
    if (session && event->spontaneous())
        session->SetKibanaConnectResult(201, 0);
    // No lock is held here: the main window's slot runs at once and takes
    // the session manager's. An empty reference means nothing to close.
    emit Close_signal(session ? std::weak_ptr<Session>(session) : std::weak_ptr<Session>(), connectionId);
    event->accept();
}

// ---------------------------------------------------------------------------
// Titles

namespace {
// The code is returned only for a support target. The title methods take an empty result to mean
// that the plain computer name is to be shown.
std::string SupportCode(const QxsInstanceInfo* computer) {
    return computer && computer->support_target ? computer->share_token : std::string();
}
}  // namespace

// A computer named "Office" with the code 1234 gives "Office (QAP 1234)"; without a code the title
// is just "Office".
void VideoPresenter::UpdateWindowTitle() {
    const std::string name = computer_ ? computer_->name : std::string();
    const std::string code = SupportCode(computer_);
    const std::string title = code.empty() ? name : name + " (QAP " + code + ")";
    setWindowTitle(QString::fromUtf8(title.c_str()));
}

// The suffix goes inside the brackets, so ", has admin privilege" gives "Office (QAP 1234, has
// admin privilege)". Without a support code there are no brackets and the suffix is dropped.
void VideoPresenter::UpdateMonitorTitle(const std::string& suffix) {
    const std::string name = computer_ ? computer_->name : std::string();
    const std::string code = SupportCode(computer_);
    QString title = QString::fromStdString(code.empty() ? name : name + " (QAP " + code + suffix + ")");
    if (auto session = SessionRef().lock()) {
        if (session->IsMultiWindowMode()) {
            std::string monitor;
            std::vector<ST_MONITOR_INFO> monitors;
            session->GetMonitorList(monitors);
            // Finds the name of the display this window shows. If no monitor in the list has its
            // id, the name stays empty and the title ends after " - Monitor - ".
            for (const ST_MONITOR_INFO& m : monitors)
                if (m.id == displayId.load())
                    monitor = m.name;
            title += QStringLiteral(" - Monitor - %1").arg(QString::fromStdString(monitor));
        }
    }
    setWindowTitle(title);
}

// Chooses the suffix for a support connection. The stored connect choice is asked first, and the
// session's privilege state only if that does not settle it.
void VideoPresenter::UpdatePrivilegeTitle() {
    int asAdmin = 0;
    if (auto data = GetClientData().lock())
        asAdmin = data->GetQapConnectAsAdmin();
    // Values 1 and 2 both mean the connection was made as admin, so no session is needed. Without
    // client data the value is 0 and the session decides.
    if (asAdmin == 1 || asAdmin == 2) {
        UpdateMonitorTitle(", has admin privilege");
        return;
    }
    auto session = SessionRef().lock();
    if (!session)
        return;
    // A state other than 0 or 1 leaves the present title as it is.
    const int state = session->GetPrivilegeState();
    if (state == 0)
        UpdateMonitorTitle(", has limited privilege");
    else if (state == 1)
        UpdateMonitorTitle(", has admin privilege");
}

// ---------------------------------------------------------------------------
// Monitors

QMenu* VideoPresenter::BuildMonitorMenu() {
    // The menu belongs to the window, but a replaced one would stay until the window goes; for
    // that reason UpdateMultiMonitorUI passes the old ones to ReleaseMenus.
    auto* menu = new QMenu(this);
    // Owned by its menu: replacing the menu frees both.
    auto* group = new QActionGroup(menu);
    group->setExclusive(true);
    if (auto session = SessionRef().lock()) {
        std::vector<ST_MONITOR_INFO> monitors;
        session->GetMonitorList(monitors);
        for (const ST_MONITOR_INFO& m : monitors) {
            QString text;
            // The ids -1 and -2 are not displays but the two "all monitors" modes, so they get
            // fixed texts. They are sent to SwitchMonitor like any other id.
            if (m.id == -1)
                text = "All Monitors (One Window)";
            else if (m.id == -2)
                text = "All Monitors (Multi-Window)";
            else
                text = QString::fromStdString(m.name);
            QAction* action = menu->addAction(text);
            action->setCheckable(true);
            action->setData(m.id);
            action->setChecked(m.active);
            group->addAction(action);
        }
    }
    connect(group, &QActionGroup::triggered, this, &VideoPresenter::SwitchMonitor_slot);
    // A popup with nothing to choose would still hold the pointer and eat
    // the next click on the toolbar: no menu, and the button stays disabled.
    if (menu->isEmpty()) {
        // Deleting the menu also frees the group and its connection. AttachMonitorMenu and
        // UpdateMultiMonitorUI turn the null into a disabled button.
        delete menu;
        return nullptr;
    }
    return menu;
}

void VideoPresenter::AttachMonitorMenu(QToolButton* button, QMenu* menu) {
    AttachMenu(button, menu);
    button->setEnabled(menu != nullptr);
}

// The picture depends on the active display id, 0 without a session. It is fixed when the button
// is made, so a change of display needs a new button, which UpdateMultiMonitorUI provides.
QToolButton* VideoPresenter::MakeMonitorButton() {
    int active = 0;
    if (auto session = SessionRef().lock())
        active = session->GetActiveDisplayID();
    QToolButton* button = MakeButton(QString::fromStdString(viewgeom::MonitorButtonStem(active)), 48, 32, true);
    return button;
}

// Replaces the monitor button in both toolbars in the same steps as UpdateTerminalSessionUI:
// collect the old menus, insert before the old entry, delete it, then release the menus. The
// window title is refreshed as well, even when there are no toolbars yet.
void VideoPresenter::UpdateMultiMonitorUI() {
    if (IsOptionAvailableForOs(RemoteOs(), 1) && mainToolBar_) {
        auto* old = findChild<QWidgetAction*>("switchMonitorToolButton");
        const std::vector<QMenu*> oldMenus = MenusOf(old, "switchMonitorToolButtonFullscreen");
        QMenu* menu = BuildMonitorMenu();
        QToolButton* button = MakeMonitorButton();
        AttachMonitorMenu(button, menu);
        button->setPopupMode(QToolButton::InstantPopup);
        auto* action = new QWidgetAction(this);
        action->setObjectName("switchMonitorToolButton");
        action->setDefaultWidget(button);
        // The action's state is passed on to its button, so it must agree with what
        // AttachMonitorMenu set; left enabled, it would switch a button without a menu back on.
        action->setEnabled(menu != nullptr);
        if (old) {
            action->setStatusTip(old->statusTip());
            mainToolBar_->insertAction(old, action);
            mainToolBar_->removeAction(old);
            delete old;
        } else {
            mainToolBar_->addAction(action);
        }
        mainToolBar_->update();
        if (toolBarHandle_ && fullScreenToolBar_) {
            auto* oldButton = fullScreenToolBar_->findChild<QToolButton*>("switchMonitorToolButtonFullscreen");
            QToolButton* second = MakeMonitorButton();
            AttachMonitorMenu(second, menu);
            second->setPopupMode(QToolButton::InstantPopup);
            second->setObjectName("switchMonitorToolButtonFullscreen");
            if (oldButton && fullScreenToolBar_->layout()) {
                QLayoutItem* item = fullScreenToolBar_->layout()->replaceWidget(oldButton, second, Qt::FindChildrenRecursively);
                delete item;
                oldButton->setParent(nullptr);
                delete oldButton;
            }
            fullScreenToolBar_->update();
        }
        ReleaseMenus(oldMenus, menu);
    }
    // A support connection carries its privilege in the title, so it takes the route that looks up
    // the suffix before writing the title.
    if (computer_ && computer_->support_target)
        UpdatePrivilegeTitle();
    else
        UpdateMonitorTitle("");
}

void VideoPresenter::SwitchMonitor_slot(QAction* action) {
    const int id = static_cast<int>(action->data().toDouble());
    LOG_INFO("Monitor changed to : {}", id);
    if (auto session = SessionRef().lock()) {
        // The choice is remembered for this computer only while a session is there to carry it
        // out.
        if (auto data = GetClientData().lock())
            data->SetServerMonitor(DevUuid(), id);
        session->SwitchMonitor(id);
    }
}

void VideoPresenter::SwitchToNextMonitor_slot() {
    LOG_INFO("SwitchToNextMonitor");
    if (auto session = SessionRef().lock())
        session->SwitchToNextMonitor();
}

// ---------------------------------------------------------------------------
// Full screen and sizes

void VideoPresenter::FullScreen_slot() {
    // The toolbars are not touched here: the state change comes back through changeEvent, which
    // swaps them. A switch made by the window system therefore takes the same path, but only this
    // slot and its counterpart save the choice.
    showFullScreen();
    if (auto data = GetClientData().lock())
        data->SetServerFullscreen(DevUuid(), true);
}

void VideoPresenter::NonFullScreen_slot() {
    showNormal();
    if (auto data = GetClientData().lock())
        data->SetServerFullscreen(DevUuid(), false);
}

// Brings the toolbars in line with the present window state and may be called repeatedly. Toolbars
// that are not built yet are skipped.
void VideoPresenter::ApplyWindowStateToToolBars() {
    if (windowState() & Qt::WindowFullScreen) {
        if (mainToolBar_)
            mainToolBar_->hide();
        ShowFullScreenToolBar();
    } else {
        if (mainToolBar_)
            mainToolBar_->show();
        if (fullScreenToolBar_)
            fullScreenToolBar_->hide();
    }
}

void VideoPresenter::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange) {
        ApplyWindowStateToToolBars();
        // The size rule is delayed by the timer, so it works with the geometry the window has
        // after the state change.
        sizeRuleTimer_->start();
    }
    QMainWindow::changeEvent(event);
}

void VideoPresenter::resizeEvent(QResizeEvent* event) {
    // The watermark follows the window's size once it exists.
    if (watermarkLabel_) {
        watermarkLabel_->resize(size());
        BuildWatermark();
    }
    const QRect window = geometry();
    // These cached sizes are refreshed on every step of a drag because TransformMousePoint uses
    // the video size to map the pointer.
    windowWidth_ = window.width();
    windowHeight_ = window.height();
    if (QWidget* central = centralWidget()) {
        videoWidth_ = central->geometry().width();
        videoHeight_ = central->geometry().height();
    }
    // Each step starts the 50 ms anew, so ResizeDone runs once, after the resize events stop.
    resizeTimer_->start(50);
    QMainWindow::resizeEvent(event);
}

// The sizes are saved before the size rule is applied, so the stored values are those the resize
// ended with.
void VideoPresenter::ResizeDone() {
    LOG_DEBUG("ResizeDone");
    SaveWindowSize();
    ApplySizeRule();
    SaveWindowPosition();
    // A drag rebuilt the window-sized watermark overlay on every step. Freed
    // buffers of that size stay in the heap, not returned to the system, once
    // the allocator has raised its mmap threshold past them: up to tens of
    // megabytes after one drag. They are handed back once it ends (a few ms).
    if (watermarkLabel_)
        malloc_trim(0);
}

// Reads the geometry afresh instead of relying on resizeEvent, since OnFirstFrame also calls it
// when no resize has taken place.
void VideoPresenter::SaveWindowSize() {
    windowWidth_ = geometry().width();
    windowHeight_ = geometry().height();
    if (QWidget* central = centralWidget()) {
        videoWidth_ = central->geometry().width();
        videoHeight_ = central->geometry().height();
    }
    // Width goes into the low 32 bits and height into the high ones: 1280 x 720 becomes
    // 0x000002D000000500. The cast through uint32_t keeps a negative number from spilling its sign
    // bits into the other half.
    auto pack = [](int x, int y) {
        return static_cast<uint64_t>(static_cast<uint32_t>(x)) | (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 32);
    };
    if (auto data = GetClientData().lock())
        data->SetServerWindowRect(DevUuid(), pack(windowWidth_, windowHeight_), pack(videoWidth_, videoHeight_));
}

// Runs on each move event that reaches the filter and after a resize. Without a live session
// nothing is stored, so the position saved earlier stays.
void VideoPresenter::SaveWindowPosition() {
    if (!SessionLive())
        return;
    if (auto data = GetClientData().lock())
        data->SetServerWindowState(DevUuid(), pos().x(), pos().y());
}

// Rule 0 fits the picture to the window and 1 shows it at its own size; any other value leaves the
// view alone.
void VideoPresenter::ApplySizeRule() {
    if (sizeRule_ == 0)
        ZoomToFit();
    else if (sizeRule_ == 1)
        OriginalSize();
}

// The new size is used at once by TransformMousePoint, while the view itself is adjusted when the
// size-rule timer runs out.
void VideoPresenter::SetVideoParam(const ST_VIDEO_PARAM& param) {
    videoParam_ = param;
    sizeRuleTimer_->start();
    emit UpdateResolution_signal();
}

// ---------------------------------------------------------------------------
// Loading page

void VideoPresenter::BuildLoadingPage(QWidget* centralArea, QWidget* iconParent) {
    // The equal stretches above and below centre the icon and texts vertically, and those on both
    // sides of each row centre them horizontally. The credential panel and the notice banner
    // follow the lower stretch and so sit at the bottom.
    auto* layout = new QVBoxLayout();
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(20);

    loadingIcon_ = new QLabel(iconParent);
    loadingIcon_->setObjectName("loadingIcon");
    loadingIcon_->setFixedSize(72, 72);
    loadingIcon_->raise();
    loadingIcon_->show();
    auto* iconRow = new QHBoxLayout();
    iconRow->addStretch(20);
    iconRow->addWidget(loadingIcon_);
    iconRow->addStretch(20);
    layout->addLayout(iconRow);

    connectingLabel_ = new QLabel(QStringLiteral("Connecting..."));
    connectingLabel_->setObjectName("connectingLabel");
    connectingLabel_->setStyleSheet("color:white; margin-top:20px;");
    auto* textRow = new QHBoxLayout();
    textRow->addStretch(20);
    textRow->addWidget(connectingLabel_);
    textRow->addStretch(20);
    layout->addLayout(textRow);

    connectingDetailLabel_ = new QLabel();
    connectingDetailLabel_->setObjectName("connectingDetailLabel");
    connectingDetailLabel_->setStyleSheet("color:white; margin-top:20px;");
    auto* detailRow = new QHBoxLayout();
    detailRow->addStretch(20);
    detailRow->addWidget(connectingDetailLabel_);
    detailRow->addStretch(20);
    layout->addLayout(detailRow);

    layout->addStretch(20);

    // Has to run before the next line, which puts the credentialPanel_ it creates into the layout.
    BuildCredentialPanel();
    layout->addWidget(credentialPanel_, 0, Qt::AlignHCenter);

    noticeBanner_ = new QWidget();
    noticeBanner_->setObjectName("noticeBanner");
    noticeBanner_->setFixedHeight(100);
    noticeBanner_->setStyleSheet("background-color: rgba(1, 130, 214, 1);");
    auto* bannerLayout = new QVBoxLayout(noticeBanner_);
    bannerLayout->addSpacing(30);
    noticeTitleLabel_ = new QLabel();
    noticeTitleLabel_->setObjectName("noticeTitle");
    noticeTextLabel_ = new QLabel();
    noticeTextLabel_->setObjectName("noticeText");
    for (QLabel* label : {noticeTitleLabel_, noticeTextLabel_}) {
        label->setStyleSheet("background-color: rgba(1, 130, 214, 1); color:white;");
        bannerLayout->addWidget(label, 0, Qt::AlignHCenter);
    }
    bannerLayout->addSpacing(30);
    noticeBanner_->hide();
    layout->addWidget(noticeBanner_);

    centralArea->setLayout(layout);
    ShowLoading(true);
}

// Turning it off stops the animation and hides the icon and both texts. The credential panel and
// the notice banner are separate and stay as they are.
void VideoPresenter::ShowLoading(bool on) {
    if (on) {
        loadingTimer_.start(100);
        return;
    }
    loadingTimer_.stop();
    for (QLabel* label : {loadingIcon_, connectingDetailLabel_, connectingLabel_}) {
        if (label) {
            label->clear();
            label->hide();
        }
    }
}

void VideoPresenter::DrawLoadingIcon_slot() {
    // Runs through the pictures 1 to 20 and starts over: 0 gives 1, 19 gives 20, and 20 gives 20 %
    // 20 + 1 = 1.
    const int n = (loadingFrame_ % 20) + 1;
    loadingFrame_ = n;
    if (loadingIcon_) {
        loadingIcon_->setPixmap(QPixmap(viewgeom::LoadingImageName(n)));
        loadingIcon_->repaint();
    }
}

// May be called from any thread. The text is turned into a QString first, so the posted call owns
// its copy and does not depend on the caller's msg.
void VideoPresenter::UpdateConnectingText(UI_Type uiType, const std::string& msg) {
    const int type = static_cast<int>(uiType);
    const QString text = QString::fromStdString(msg);
    if (QThread::currentThread() == thread()) {
        SetConnectingTextNow(type, text);
        return;
    }
    // Queued calls from one thread arrive in the order they were made.
    crossthread::Post(this, [this, type, text] { SetConnectingTextNow(type, text); });
}

// Runs on the window's thread, where the labels may be touched. Other types, or a label that does
// not exist yet, are ignored.
void VideoPresenter::SetConnectingTextNow(int uiType, const QString& text) {
    if (uiType == UI_TYPE_CONNECTING && connectingLabel_)
        connectingLabel_->setText(text);
    else if (uiType == UI_TYPE_CONNECTING_DETAIL && connectingDetailLabel_)
        connectingDetailLabel_->setText(text);
}

// Switches the window from loading to showing video, once; later frames return at the flag.
void VideoPresenter::OnFirstFrame(bool full) {
    if (firstFrameShown_)
        return;
    ShowLoading(false);
    // When full is false, neither toolbars nor watermark are built, and methods that use the
    // toolbars have to cope with null pointers.
    if (full) {
        BuildToolBars();
        // The window may have gone full screen while it was loading, when there were no toolbars
        // to swap. This also has to come before BuildWatermark, which leaves room for the docked
        // toolbar if that is visible.
        ApplyWindowStateToToolBars();
        BuildWatermark();
    }
    SaveWindowSize();
    // Opens the input path: before this, eventFilter and HandleMouseMove take clicks, keys and
    // moves without sending them on.
    firstFrameShown_ = true;
    if (computer_ && computer_->support_target)
        UpdatePrivilegeTitle();
}

// ---------------------------------------------------------------------------
// Video player

void VideoPresenter::StartVideoThreads() {
    auto session = SessionRef().lock();
    if (!session) {
        LOG_WARN("no session");
        return;
    }
    // The stream tells its own size when the session does not know it.
    ST_VIDEO_PARAM param;
    if (auto known = session->GetInitialVideoParam()) {
        param = *known;
    } else {
        param.width = -1;
        param.height = -1;
    }
    InitVideoPlayer(param);
}

// Returns 0 when the player started and -1 when there is no session or Start() refused. A call
// while a player is running replaces it.
int VideoPresenter::InitVideoPlayer(const ST_VIDEO_PARAM& param) {
    LOG_DEBUG("InitVideoPlayer");
    auto session = SessionRef().lock();
    if (!session)
        return -1;
    std::shared_ptr<MediaPlayer> media = session->GetMediaPlayer();
    // A session without a media player counts as having no extra word; the player is still
    // created.
    const bool extraWord = media && media->VideoExtraWord();
    auto player =
        std::make_unique<VideoPlayer>(hostObject_.data(), session, media, this, extraWord);
    // The previous player (if any) stops its threads here, after the new
    // one took over the render-done callback.
    videoPlayer_ = std::move(player);
    return videoPlayer_->Start(param) ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Input

void VideoPresenter::TransformMousePoint(int& x, int& y) {
    // Changes x and y in place from a point in the video area to one in the remote picture, using
    // the size rule, the area's size and the stream's size.
    viewgeom::TransformMousePoint(sizeRule_, videoWidth_, videoHeight_, videoParam_.width, videoParam_.height, x, y);
}

// Accepts only wheel and mouse events, since the type decides which class the event is cast to.
// Keys and focus events must not be passed in.
uint32_t VideoPresenter::MapMousePosition(QEvent* event) {
    QPoint p;
    if (event->type() == QEvent::Wheel)
        p = static_cast<QWheelEvent*>(event)->position().toPoint();
    else
        p = static_cast<QMouseEvent*>(event)->localPos().toPoint();
    int x = p.x();
    int y = p.y();
    LOG_TRACE("[{}:{}]  mouse ({}, {})", __FILE__, __LINE__, x, y);
    TransformMousePoint(x, y);
    LOG_TRACE("[{}:{}]  mouse after transform ({}, {})", __FILE__, __LINE__, x, y);
    // Both coordinates are packed into 32 bits. The callers cast the result to int, which keeps
    // the bit pattern for the listener.
    return viewgeom::PackMousePosition(x, y);
}

// The one way from this window to the input listener. The meaning of value depends on the event: a
// packed position for the mouse and wheel, the display id for Enter, 0 for keys and deactivation.
void VideoPresenter::ForwardInput(QEvent* event, int value) {
    IInputListener* listener = nullptr;
    std::shared_ptr<Session> session;
    {
        // The lock covers only the copying. The listener is called after it is released, so it may
        // call back into methods that take windowMutex_, and the shared_ptr keeps the session
        // alive during the call.
        std::lock_guard<std::mutex> lock(windowMutex_);
        session = session_.lock();
        listener = inputListener_;
    }
    if (session && listener)
        listener->OnInputEvent(event, value);
}

bool VideoPresenter::HandleMouseMove(QEvent* event) {
    bool forward = false;
    auto session = SessionRef().lock();
    // With several windows for one session, the pointer may move over a window that is not the
    // active one. The host then judges by the session, whereas a single window asks only about
    // itself. Without a host nothing is forwarded.
    if (session && session->IsMultiWindowMode()) {
        ISessionWindowHost* host = Host();
        forward = host && host->IsSessionWindowActive(session);
    } else {
        forward = isActiveWindow();
    }
    if (forward && firstFrameShown_)
        ForwardInput(event, static_cast<int>(MapMousePosition(event)));
    // The move counts as handled whether or not it was sent, so no widget below reacts to it.
    return true;
}

// Catches the watched widget's events and turns them into remote input. The handled kinds return
// true and go no further, even when they are not forwarded.
bool VideoPresenter::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel: {
        // Taken here, also in the event's own eyes: Qt hands a wheel event
        // that comes back ignored to the parent (this window, whose filter
        // is this one), and it would reach the remote computer twice.
        event->accept();
        // Input to an inactive window is swallowed, not sent, so the remote does not react to it.
        if (!isActiveWindow())
            return true;
        setFocus(Qt::MouseFocusReason);
        if (firstFrameShown_ && SessionLive()) {
            const bool pointer = event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease;
            // Keys have no position and MapMousePosition could not cast them, so they carry 0.
            ForwardInput(event, pointer ? static_cast<int>(MapMousePosition(event)) : 0);
        }
        return true;
    }
    // Qt reports the second press of a double click as this event instead of a MouseButtonPress.
    // It is translated because the remote is sent plain presses and releases.
    case QEvent::MouseButtonDblClick: {
        if (!isActiveWindow())
            return true;
        setFocus(Qt::MouseFocusReason);
        if (firstFrameShown_ && SessionLive()) {
            auto* dbl = static_cast<QMouseEvent*>(event);
            QMouseEvent press(QEvent::MouseButtonPress, dbl->localPos(), dbl->windowPos(), dbl->screenPos(),
                              dbl->button(), dbl->buttons(), dbl->modifiers());
            QMouseEvent release(QEvent::MouseButtonRelease, dbl->localPos(), dbl->windowPos(), dbl->screenPos(),
                                dbl->button(), dbl->buttons(), dbl->modifiers());
            // Both at the clicked point, as every button record is: the
            // remote takes the value as the pointer's position.
            const int position = static_cast<int>(MapMousePosition(event));
            ForwardInput(&press, position);
            ForwardInput(&release, position);
        }
        return true;
    }
    case QEvent::MouseMove:
        return HandleMouseMove(event);
    // While the keyboard is grabbed, key events come to this window and not to its other widgets.
    // The grab has to end on FocusOut and also on Leave, or other widgets, such as a chat box in
    // the toolbar, could not be typed into.
    case QEvent::FocusIn:
        grabKeyboard();
        return true;
    case QEvent::FocusOut:
    case QEvent::Leave:
        releaseKeyboard();
        return true;
    // The value tells the listener which display the pointer has entered; this is not a position.
    case QEvent::Enter:
        if (firstFrameShown_ && SessionLive())
            ForwardInput(event, displayId.load());
        return true;
    case QEvent::Move:
        SaveWindowPosition();
        return true;
    // Sent even before the first frame, unlike clicks and keys: it needs only a live session.
    case QEvent::WindowDeactivate:
        if (SessionLive())
            ForwardInput(event, 0);
        return true;
    default:
        return QMainWindow::eventFilter(watched, event);
    }
}

// ---------------------------------------------------------------------------
// Watermark

void VideoPresenter::RenderWatermarkTile(const watermark::Texts& texts) {
    // Draws the rotated text block once into a transparent square and keeps it with its height and
    // its texts. BuildWatermark then copies this tile and draws it anew only when the texts
    // differ.
    const std::vector<std::string> lines = watermark::ComposeLines(texts);
    const watermark::Sizes sizes = watermark::SizesFor(texts[watermark::kFontSize]);
    const int edge = sizes.tileEdge;
    const QFont firstFont("Arial", sizes.firstLinePt, 75, false);
    const QFont otherFont("Arial", sizes.otherLinesPt, 75, false);
    const QFontMetrics firstMetrics(firstFont);
    const QFontMetrics otherMetrics(otherFont);

    QImage tile(edge, edge, QImage::Format_ARGB32);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(firstFont);

    // Measure: every line broken to the wrap width, the widest visual line.
    const int lineSpacing = firstMetrics.lineSpacing();
    // Lines are limited to 70 % of the tile's edge, for example 280 pixels of 400, which leaves
    // room for turning the block.
    const int wrap = static_cast<int>(0.7 * edge);
    struct VisualLine {
        QString text;
        bool first;
        int width;
    };
    std::vector<VisualLine> visual;
    int maxWidth = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each line is measured with the font it will be drawn in; with the wrong metrics the
        // wrapping and the centring would not match the drawn text.
        const QFontMetrics& metrics = i == 0 ? firstMetrics : otherMetrics;
        auto width = [&metrics](const std::string& text) {
            return metrics.boundingRect(QString::fromStdString(text)).width();
        };
        for (const std::string& piece : watermark::BreakLine(lines[i], wrap, width)) {
            const int w = width(piece);
            visual.push_back({QString::fromStdString(piece), i == 0, w});
            // Tracks the widest piece plus one pixel. The other lines start at half of this width
            // to the left of the centre.
            maxWidth = std::max(maxWidth, w + 1);
        }
    }
    const int blockHeight = watermark::BlockHeight(static_cast<int>(visual.size()), lineSpacing, maxWidth);

    // Lay out: the first line centred, the others from the block's left edge.
    QPainterPath path;
    for (size_t k = 0; k < visual.size(); ++k) {
        const QFont& font = visual[k].first ? firstFont : otherFont;
        const int ascent = visual[k].first ? firstMetrics.ascent() : otherMetrics.ascent();
        const int x = visual[k].first ? -(visual[k].width + 1) / 2 : -maxWidth / 2;
        // addText() takes the baseline, not the top, so the ascent is added: with a spacing of 20
        // and an ascent of 15, row 2 lies at 2 * 20 + 15 = 55. The first font's spacing is used
        // for each row.
        path.addText(x, static_cast<int>(k) * lineSpacing + ascent, font, visual[k].text);
    }
    const QRectF bounds = path.boundingRect();
    // Moves the middle of the path to the origin, so the rotation turns the block about its own
    // centre. Bounds starting at -60 with width 100 shift by -50 + 60 = 10 and then run from -50
    // to 50.
    path.translate(-bounds.width() / 2 - bounds.x(), -bounds.height() / 2 - bounds.y());

    const watermark::Rgba fill = watermark::ParseColour(texts[watermark::kFontColor]);
    const watermark::Rgba outline = watermark::ParseColour(texts[watermark::kFontBorderColor]);
    // Translation comes before rotation: the origin is first placed at the block's centre in the
    // tile and the axes are then turned there. The other way round, the offset itself would be
    // turned by 30 degrees.
    painter.translate(edge / 2, blockHeight / 2);
    painter.rotate(-30);
    painter.setPen(QPen(QColor(outline.r, outline.g, outline.b, outline.a), 2.0, Qt::SolidLine, Qt::SquareCap,
                        Qt::BevelJoin));
    painter.setBrush(QColor(fill.r, fill.g, fill.b, fill.a));
    painter.drawPath(path);
    // Drawing has to be finished before the image is copied into a pixmap.
    painter.end();
    watermarkTilePixmap_ = QPixmap::fromImage(tile);
    watermarkBlockHeight_ = blockHeight;
    // The key of the cached tile: BuildWatermark compares the current texts with it.
    watermarkTileTexts_ = texts;
}

// Replaces the overlay with one that fits the present window size. Without a session it returns at
// once and an existing overlay stays.
void VideoPresenter::BuildWatermark() {
    auto session = SessionRef().lock();
    if (!session)
        return;
    // The old label is hidden at once but deleted later, from the event loop. The pointer is
    // cleared so that resizeEvent sees no overlay if the texts turn out to be empty.
    if (watermarkLabel_) {
        watermarkLabel_->hide();
        watermarkLabel_->deleteLater();
        watermarkLabel_ = nullptr;
    }
    const watermark::Texts texts = WatermarkTexts(session->DeviceId());
    // With nothing to show, the window is left without a label, and resizeEvent does not call here
    // again because it first checks that pointer.
    if (!watermark::HasContent(texts))
        return;
    // The text block is drawn once per set of texts; a resize only copies
    // the tile over the new grid.
    if (watermarkTilePixmap_.isNull() || texts != watermarkTileTexts_)
        RenderWatermarkTile(texts);
    const int edge = watermark::SizesFor(texts[watermark::kFontSize]).tileEdge;
    const int blockHeight = watermarkBlockHeight_;

    // The overlay: the one tile copied over the grid.
    QPixmap overlay(size());
    overlay.fill(Qt::transparent);
    QPainter composer(&overlay);
    composer.setRenderHint(QPainter::Antialiasing);
    // A visible docked toolbar pushes the grid down by its height, so the tiles begin below it; in
    // full screen the toolbar is hidden and the grid starts from 0.
    const int top = mainToolBar_ && mainToolBar_->isVisible() ? mainToolBar_->height() : 0;
    const watermark::Grid grid =
        watermark::TileGrid(width(), height(), top, edge, blockHeight,
                            watermark::GapFor(texts[watermark::kLayoutDensity], texts[watermark::kFontSize]));
    watermarkGrid_ = grid;
    // A tile's place is its column and row times the grid's steps: with hstep 300, column 2 starts
    // at x = 600. Tiles reaching past the overlay's edge are clipped by the painter.
    for (int r = 0; r < grid.rows; ++r)
        for (int c = 0; c < grid.cols; ++c)
            composer.drawPixmap(c * grid.hstep, grid.top + r * grid.vstep, watermarkTilePixmap_);
    composer.end();
    watermarkPixmap_ = overlay;

    watermarkLabel_ = new QLabel(this);
    watermarkLabel_->setObjectName("watermarkLabel");
    watermarkLabel_->setPixmap(watermarkPixmap_);
    watermarkLabel_->setStyleSheet("background: transparent;");
    // The label covers the whole window, so without this attribute it would take the clicks meant
    // for the video and the toolbars.
    watermarkLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    watermarkLabel_->setAttribute(Qt::WA_TranslucentBackground);
    watermarkLabel_->resize(size());
    // A new child widget is hidden until shown and may lie below its siblings after later raises,
    // so each rebuild puts it back on top and shows it.
    watermarkLabel_->raise();
    watermarkLabel_->show();
}
