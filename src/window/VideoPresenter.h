#pragma once
// The window of one remote session: the loading page while the session
// connects, then the remote screen with the toolbar of in-session actions
// (or, in full screen, a floating toolbar and its handle), the monitor
// choice, titles naming computer and monitor, the size and position kept per
// computer, and the capture of keyboard and mouse input for the session.
// The drawing itself belongs to a subclass (OpenglVideoPresenter).
//
// Threads: everything runs on the GUI thread except ClearFrame and
// SetRenderPaused (the video player's decode thread), the entry of
// UpdateConnectingText (the session's connect thread) and the display id,
// which the video threads read.
#include <QCursor>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConnectionInfo.h"
#include "media/VideoRecords.h"
#include "session/SessionListeners.h"
#include "window/ISessionWindow.h"
#include "window/ISessionWindowHost.h"
#include "window/SessionNotify.h"
#include "window/WatermarkLayout.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QToolBar;
class QToolButton;
class QWidgetAction;
class QDialog;
class QLineEdit;
class Session;
class VideoPlayer;
struct QxsInstanceInfo;

// The waits of a session window.
struct SessionWindowTiming {
    // How long a hidden quality indicator stays hidden, and how long a
    // poor-connection notice shows.
    std::chrono::milliseconds sqiPauseInterval{360000};
    std::chrono::milliseconds poorConnectionLife{3000};
    // What makes the timer that counts the indicator's pause (null: a plain
    // QTimer); the window starts it with sqiPauseInterval.
    std::function<std::unique_ptr<QTimer>()> sqiPauseTimer;
    // How long after the session's word the login notice shows or hides,
    // and what makes the timer that counts it (null: a plain QTimer). A
    // timer made here is started with that delay, and its timeout is taken
    // as the delay's end.
    std::chrono::milliseconds loginNoticeDelay{2000};
    std::function<std::unique_ptr<QTimer>()> loginNoticeTimer;
    // How long a cancelled prompt or an acknowledged error leaves the
    // window open.
    std::chrono::milliseconds promptCloseDelay{300};
    // How long after showing the file-transfer window its file session starts.
    std::chrono::milliseconds fileSessionStartDelay{100};
    // What makes the timer that waits for a resize to settle (null: a plain
    // QTimer), as for the login notice.
    std::function<std::unique_ptr<QTimer>()> resizeTimer;
    // What makes the timer that applies the size rule 100 ms after a window
    // state change or new video parameters (null: a plain QTimer). One timer,
    // restarted by each change: a peer that sends parameters as fast as it
    // can leaves one application pending, not one per record.
    std::function<std::unique_ptr<QTimer>()> sizeRuleTimer;
};

class VideoPresenter : public QMainWindow, public ISessionWindow {
    Q_OBJECT
public:
    // The session manager passes no parent, and itself as the host; a
    // window without a host reports its close to nobody.
    explicit VideoPresenter(const QxsInstanceInfo* computer = nullptr, QWidget* parent = nullptr,
                            ISessionWindowHost* host = nullptr,
                            const SessionWindowTiming& timing = SessionWindowTiming());
    ~VideoPresenter() override;

    // ---- Drawing (the OpenGL presenter overrides) ----
    virtual void SetFrame(std::shared_ptr<ST_VIDEO_DECODED_PACKAGE> package, SharedAVFrame frame) {
        (void)package;
        (void)frame;
    }
    // Called on the decode thread.
    virtual void ClearFrame() {}
    virtual void SetVideoParam(const ST_VIDEO_PARAM& param);
    virtual void ZoomToFit() {}
    virtual void OriginalSize() {}
    // Called on the decode thread.
    virtual void SetRenderPaused(bool paused) { (void)paused; }
    virtual void UpdateMonitorTitle(const std::string& suffix);
    virtual void UpdateWindowTitle();
    // The drawing widget calls it after each frame it drew; the video player
    // paces itself by it.
    virtual void SetRenderDoneCallback(std::function<void()> callback) { renderDone_ = std::move(callback); }

    // ---- Toolbars ----
    // Once, at the first frame.
    void BuildToolBars();
    static bool IsOptionAvailableForOs(uint16_t os, int option);
    void ShowFullScreenToolBar();
    void StopResizeTimer();

    // ---- Menus (each built once; the window keeps it) ----
    QMenu* BuildActionsMenu();
    QMenu* BuildViewOptionMenu();
    QMenu* BuildFrameRateMenu();
    QActionGroup* BuildSizeRuleGroup();
    // A new group on every call.
    QActionGroup* BuildVideoQualityGroup();

    // ---- Prompts' results (read by the session manager) ----
    void GetSecurityCodeResult(std::string& code, bool& saveChoice, bool& cancelled) override;
    void GetOSCredentialResult(std::string& account, std::string& password, std::string& domain,
                               bool& saveChoice, bool& cancelled) override;

    // ---- Monitors, loading page, sizes ----
    void ShowLoading(bool on);
    // Any thread; the label changes on the GUI thread in call order.
    void UpdateConnectingText(UI_Type uiType, const std::string& msg) override;
    int InitVideoPlayer(const ST_VIDEO_PARAM& param);
    void ApplySizeRule();
    void SaveWindowSize();
    void SaveWindowPosition();
    void ApplyWindowStateToToolBars();
    void UpdatePrivilegeTitle();
    // The watermark overlay over the picture, built again for the window's
    // current size; no overlay without watermark texts.
    void BuildWatermark();
    // The last build's tile and grid (empty before the first overlay).
    const QPixmap& WatermarkTile() const { return watermarkTilePixmap_; }
    watermark::Grid WatermarkGrid() const { return watermarkGrid_; }
    // The menu of the remote monitors; none when the session lists none.
    QMenu* BuildMonitorMenu();
    QToolButton* MakeMonitorButton();

    // ---- Input ----
    uint32_t MapMousePosition(QEvent* event);
    void TransformMousePoint(int& x, int& y);

    // ---- Attaching the session (the session manager, any thread) ----
    // Stores the session, its input interface and the connection record
    // under the window mutex. The session manager calls it holding its own
    // mutex, the same one that the close's first step (the host letting a
    // pending window go) takes: once that step returns, the session
    // reference is final, so a close never waits for an attach.
    void AttachSession(const std::weak_ptr<Session>& session, IInputListener* listener,
                       const ConnectionInfo& connection);
    std::weak_ptr<Session> SessionRef();
    // A copy of the attached connection's computer record, taken under the
    // window mutex (the connect thread writes it; the GUI thread reads it).
    ST_SERVERBASE Server() const;

    // The remote display whose stream this window shows; written by the
    // session manager while the video threads read it.
    std::atomic<int32_t> displayId{0};
    // The id under which the session manager knows the window.
    std::string connectionId;

    int SizeRule() const { return sizeRule_; }
    // The window the session windows report to (null: none).
    ISessionWindowHost* Host() const { return hostObject_ ? host_ : nullptr; }
    // True from a resize until the window has settled 50 ms after the last one.
    bool ResizeSettling() const { return resizeTimer_->isActive(); }

signals:
    void Close_signal(std::weak_ptr<Session> session, std::string uuid);
    void UpdatePerformanceProfile_signal();
    void UpdateResolution_signal();

public slots:
    // The prompts block their caller (a blocking queued call from the
    // session's connect thread) until the user has answered.
    void ShowSecurityCode(bool wrongSecurityCode) override;
    void ShowOSCDialog(bool wrongNameOrPwd, std::string errMsg = std::string(),
                       std::string errMsgDetails = std::string()) override;
    void ShowPSCDialog(bool& ok, std::string& personalCode, bool showErr) override;
    void ShowErrorDialog(std::string errMsg) override;
    void ShowPoorConnection();
    void ShowUI(SESSION_NOTIFY_UI_WPARAM ui_Type, uint32_t value) override;
    void ShowCustomCursor(QCursor cursor) override;
    void UpdateMultiMonitorUI() override;
    void UpdateTerminalSessionUI() override;
    void UpdateStreamerSettings() override;
    void StartVideoThreads() override;
    virtual void PushDecodedData_slot(SharedAVFrame yuvFrame) { (void)yuvFrame; }
    virtual void UI_ReceiveEvent_slot(UIEvent event, ST_VIDEO_PARAM videoParam);
    void ShowSQIAction(bool show, bool recover = false) override;
    void ShowSQIDialog();
    void ShowPerformanceStatusDialog();
    void SendCBKeystroke_slot();
    void DeviceRedirection_slot();
    // The rest of DeviceRedirection_slot once the service's state is known.
    void OpenDeviceRedirection(bool serviceActive);
    void FTC_slot();
    void CAD_slot();
    void LockInput_slot(bool checked);
    void BlankScreen_slot(bool checked);
    void ShowRemoteCursor_slot(bool checked);
    void FrameRateChange_slot(QAction* action);
    void SizeRuleChange_slot(QAction* action);
    void VideoQualityChange_slot(QAction* action);
    void TerminalSession_slot(QAction* action);
    void SendAndroidAction_slot();

private slots:
    void FullScreen_slot();
    void NonFullScreen_slot();
    void MinimizeWindow_slot();
    void DownToolbarWidget_slot();
    void ToolbarWidget_slot();
    void SwitchToNextMonitor_slot();
    void SwitchMonitor_slot(QAction* action);
    void ResizeDone();
    void SendChatMessage_slot();
    void Disconnect_slot();
    void QualityIndicator_slot();

protected slots:
    void DrawLoadingIcon_slot();

protected:
    // Stops the video player and waits for its threads. They call this
    // window's virtual members (SetFrame, ClearFrame, SetRenderPaused), so
    // a window that overrides them calls this first in its own destructor,
    // while its overrides and their members still exist.
    void StopVideoPlayer();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

    // Builds the loading page on the central area (the subclass makes the
    // area first) and starts the animation.
    void BuildLoadingPage(QWidget* centralArea, QWidget* iconParent);
    // The first-frame steps of the frame paths; `full` adds the toolbars.
    void OnFirstFrame(bool full);
    std::string DevUuid() const;
    uint16_t RemoteOs() const { return static_cast<uint16_t>(Server().os); }

    ST_VIDEO_PARAM videoParam_{};
    std::function<void()> renderDone_;
    const QxsInstanceInfo* computer_ = nullptr;
    QWidget* centralArea_ = nullptr;
    QTimer loadingTimer_;
    bool firstFrameShown_ = false;
    int sizeRule_ = 0;

private:
    void BuildToolBar();
    void BuildFullScreenToolBar();
    void BuildToolBarHandle();
    QToolButton* MakeButton(const QString& stem, int width, int height, bool withMenu);
    // Gives the button its menu; the button drops its hover look when the
    // menu closes away from it.
    void AttachMenu(QToolButton* button, QMenu* menu);
    // The monitor button: its menu, or disabled when there is none.
    void AttachMonitorMenu(QToolButton* button, QMenu* menu);
    QMenu* BuildTerminalSessionMenu();
    // The menus of a toolbar entry and of its full-screen twin, before they
    // are replaced; released (later) once the new ones are in place.
    std::vector<QMenu*> MenusOf(QWidgetAction* action, const char* fullScreenName);
    void ReleaseMenus(const std::vector<QMenu*>& menus, QMenu* kept);
    QLineEdit* MakeChatBox();
    bool SessionLive();
    void ForwardInput(QEvent* event, int value);
    bool HandleMouseMove(QEvent* event);
    void SetConnectingTextNow(int uiType, const QString& text);
    void BuildCredentialPanel();
    // Draws the text block into the tile and measures its height.
    void RenderWatermarkTile(const watermark::Texts& texts);
    void ShowLoginNotice(uint32_t value);
    void ShowStatusBanner(uint32_t code);
    // Connects the main window's sign-out to the dialog's reject, so that a
    // sign-out answers an open prompt with cancel.
    void CancelOnLogout(QDialog* dialog);
    void CloseLater();
    int StoredVideoQuality();

    int windowWidth_ = -1;
    int windowHeight_ = -1;
    int videoWidth_ = -1;
    int videoHeight_ = -1;
    // Guards the session reference, the input listener and the connection
    // record. Lock order: the session manager's mutex, then this one (the
    // manager attaches sessions under its own). Held only to copy those
    // members: never while a signal is emitted or the host is called.
    mutable std::mutex windowMutex_;
    ISessionWindowHost* host_ = nullptr;
    QPointer<QObject> hostObject_;
    const SessionWindowTiming timing_;
    std::weak_ptr<Session> session_;
    QToolBar* mainToolBar_ = nullptr;
    QWidget* fullScreenToolBar_ = nullptr;
    QWidget* toolBarHandle_ = nullptr;
    int fullScreenToolBarWidth_ = 0;
    QMenu* frameRateMenu_ = nullptr;
    QActionGroup* sizeRuleGroup_ = nullptr;
    QMenu* viewOptionMenu_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    std::unique_ptr<QTimer> resizeTimer_;
    std::unique_ptr<QTimer> sizeRuleTimer_;
    QLabel* connectingLabel_ = nullptr;
    QLabel* connectingDetailLabel_ = nullptr;
    QWidget* noticeBanner_ = nullptr;
    QLabel* noticeTitleLabel_ = nullptr;
    QLabel* noticeTextLabel_ = nullptr;
    int loadingFrame_ = 0;
    QLabel* loadingIcon_ = nullptr;
    ConnectionInfo connection_{ST_SERVERBASE{2}, {}, -1};  // guarded by windowMutex_
    // The prompts' answers: written on the GUI thread under answerMutex_,
    // read by the connect thread that waited for the prompt under it too.
    // Taken alone, never with another lock held.
    mutable std::mutex answerMutex_;
    std::string securityCode_;
    bool saveSecurityCode_ = false;
    bool securityPromptCancelled_ = false;
    std::string osAccount_;
    std::string osPassword_;
    std::string osDomain_;
    bool saveOsCredentials_ = false;
    bool credentialPromptCancelled_ = false;
    QWidget* credentialPanel_ = nullptr;
    QLabel* credentialText_ = nullptr;
    // The login notice shows (or hides) a while after the agent's offer; a
    // newer offer restarts the wait with its own value.
    std::unique_ptr<QTimer> loginNoticeTimer_;
    uint32_t loginNoticeValue_ = 0;
    IInputListener* inputListener_ = nullptr;
    std::unique_ptr<VideoPlayer> videoPlayer_;
    std::unique_ptr<QTimer> sqiPauseTimer_;
    QPointer<QWidget> deviceRedirectionDialog_;
    QPointer<QWidget> performanceDialog_;
    QPointer<QWidget> fileTransferWindow_;
    QPixmap watermarkPixmap_;
    QPixmap watermarkTilePixmap_;
    QLabel* watermarkLabel_ = nullptr;
    watermark::Grid watermarkGrid_;
    watermark::Texts watermarkTileTexts_;
    int watermarkBlockHeight_ = 0;
};
