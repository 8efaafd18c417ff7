/*
 * Runs a two-pane file-transfer window, local files on one side and a remote computer's on the
 * other. The session is either an off-session one, connected by a cancellable job on pool threads,
 * or a screen session the window merely follows through a weak pointer. Both ways meet in
 * ShowFileSession, which binds the file manager and builds the models. From then on
 * ChangeRemotePath empties the remote pane and moves the file list, and UpdateRemoteModel takes
 * each reply and either refills the pane or passes it to the running transfer dialog. Widgets and
 * the current job belong to the GUI thread.
 */
#include "filemanager/FileTransferWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QFileSystemWatcher>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <ctime>
#include <mutex>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/DeviceIdentity.h"
#include "common/Formatting.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "common/SettingKeys.h"
#include "common/SettingsCipher.h"
#include "common/UserSettings.h"
#include "common/Version.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "core/IMainWindowHost.h"
#include "dialogs/OSCredentialDialog.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileListSortModel.h"
#include "filemanager/FileManager.h"
#include "filemanager/ProgramFileTransfer.h"
#include "filemanager/FileProgress.h"
#include "filemanager/LocalFileModel.h"
#include "session/OffSession.h"
#include "session/SessionReaper.h"
#include "session/Session.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// HOME wins over Qt's own idea of the home folder. qgetenv gives an empty array for an unset and
// for an empty variable, so both cases fall back to QDir::homePath().
QString HomePath() {
    const QByteArray home = qgetenv("HOME");
    return home.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(home);
}

// The settings group under which this window's per-computer values are kept. When the client data
// is already gone the group is made from an empty account name, so callers get a usable key and no
// null check is needed.
QString SignedInAccountGroup() {
    auto data = GetClientData().lock();
    return UserSettings::AccountGroup(data ? data->GetAccountName() : std::string());
}

// The object name is what a style sheet's #name selector and findChild match, so a changed name
// can silently lose a button its look.
QToolButton* MakeToolButton(QWidget* parent, const char* name, const QString& tip = QString()) {
    auto* b = new QToolButton(parent);
    b->setObjectName(QLatin1String(name));
    if (!tip.isEmpty())
        b->setToolTip(tip);
    return b;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text = QString()) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

QFrame* MakeLine(QWidget* parent, const char* name) {
    auto* f = new QFrame(parent);
    f->setObjectName(QLatin1String(name));
    f->setFrameShape(QFrame::HLine);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}

QTableView* MakeTable(QWidget* parent, const char* name) {
    auto* t = new QTableView(parent);
    t->setObjectName(QLatin1String(name));
    // Holds only until SizeColumns runs for the table, which switches this off and stretches the
    // name column instead.
    t->horizontalHeader()->setStretchLastSection(true);
    t->verticalHeader()->hide();
    t->setShowGrid(false);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return t;
}

// One arg() call fills all four pictures, because QString::arg replaces every occurrence of the
// lowest marker. The stem ":/png/FileTransfer/righton_btn" gives
// ":/png/FileTransfer/righton_btn(normal).png" and its hover, disabled and click siblings, so a
// new stem needs all four files.
QString ButtonImages(const QString& stem) {
    return QStringLiteral(
               "QToolButton{border-image: url(%1(normal).png);}\n"
               "QToolButton:hover{border-image: url(%1(hover).png);}\n"
               "QToolButton:disabled{border-image: url(%1(disabled).png);}\n"
               "QToolButton:pressed{border-image: url(%1(click).png);}")
        .arg(stem);
}

// The transfer dialogs' options: a run holds the main window's idle-logout
// timer unless the opener named a hold, and shows nothing in a headless run.
FileProgressOptions ProgressOptions(FileProgressOptions options, IMainWindowHost* mainWindow) {
    // Without a main window there is no service to take a timer from and no headless state to ask
    // for, so the opener's options stand as given.
    if (!mainWindow)
        return options;
    if (!options.idle)
        options.idle = ServiceIdleHold(mainWindow->Service());
    // Unlike the hold, this is overwritten: the main window's headless state wins over what the
    // opener put in the options.
    options.headless = mainWindow->IsHeadless();
    return options;
}

}  // namespace

// The off-session form. The opener may hand over a ready session; with a null one StartOffSession
// makes it. Moving out single members of options leaves the others readable, so mainWindow can
// still be read next to the moved progress options.
FileTransferWindow::FileTransferWindow(const QxsInstanceInfo& computer, QWidget* parent,
                                       Options options)
    : QMainWindow(parent),
      computer_(computer),
      offSession_(true),
      fileSession_(std::move(options.offSession)),
      fileManager_(std::move(options.fileManager)),
      mainWindow_(options.mainWindow),
      progressOptions_(ProgressOptions(std::move(options.progress), options.mainWindow)),
      clock_(std::move(options.clock)),
      retryPauseMs_(options.retryPauseMs) {
    // The order counts: ApplyWindowSettings styles and hides the widgets BuildForm makes, and
    // SetFileSessionState writes to the log list and switches the buttons.
    BuildForm();
    ApplyWindowSettings();
    SetFileSessionState(kStateStarting);
}

// The in-session form. The screen session is held weakly, so an open transfer window does not keep
// it alive; each use locks the pointer again and must cope with null.
FileTransferWindow::FileTransferWindow(std::shared_ptr<Session> session,
                                       const QxsInstanceInfo& computer, QWidget* parent,
                                       Options options)
    : QMainWindow(parent),
      computer_(computer),
      offSession_(false),
      screenSession_(session),
      fileManager_(std::move(options.fileManager)),
      mainWindow_(options.mainWindow),
      progressOptions_(ProgressOptions(std::move(options.progress), options.mainWindow)),
      clock_(std::move(options.clock)),
      retryPauseMs_(options.retryPauseMs) {
    BuildForm();
    ApplyWindowSettings();
    SetFileSessionState(kStateStarting);
}

// The connection is cancelled and the transfer dialog ended first, while the members they use
// still exist; the listeners are taken away after that.
FileTransferWindow::~FileTransferWindow() {
    CancelConnect();
    EndTransferDialog();
    // Nothing may call into the window once it is gone; the sessions
    // themselves end when their last holder lets go.
    if (fileManager_)
        fileManager_->SetWindow(nullptr);
    if (fileSession_) {
        fileSession_->SetOfflineSessionEventListener(nullptr);
        fileSession_->ResetSessionStatusListener();
    }
    // Only a window that registered itself takes the listener away. One that closed before
    // InitFileSession got that far would otherwise remove a listener somebody else had set.
    if (registeredInSession_) {
        if (std::shared_ptr<Session> session = screenSession_.lock())
            session->ResetSessionStatusListener();
    }
}

void FileTransferWindow::BuildForm() {
    centralwidget = new QWidget(this);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    auto* grid = new QGridLayout(centralwidget);

    // Row 0: the connection bar.
    label_OS_logo = MakeLabel(centralwidget, "label_OS_logo");
    label_computer_name = MakeLabel(centralwidget, "label_computer_name");
    toolButton_remote_session = MakeToolButton(centralwidget, "toolButton_remote_session");
    toolButton_reconnect_remote = MakeToolButton(centralwidget, "toolButton_reconnect_remote");
    toolButton_stop_ftc = MakeToolButton(centralwidget, "toolButton_stop_ftc");
    toolButton_remote_session->setText(tr("Remote Session"));
    toolButton_reconnect_remote->setText(tr("Reconnect"));
    toolButton_stop_ftc->setText(tr("Stop"));
    for (QToolButton* b : {toolButton_remote_session, toolButton_reconnect_remote, toolButton_stop_ftc})
        b->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* bar = new QHBoxLayout;
    bar->addWidget(label_OS_logo, 3);
    bar->addWidget(label_computer_name, 7);
    bar->addStretch();
    bar->addWidget(toolButton_remote_session);
    bar->addWidget(toolButton_reconnect_remote);
    bar->addWidget(toolButton_stop_ftc);
    grid->addLayout(bar, 0, 1, 1, 3);
    line_2 = MakeLine(centralwidget, "line_2");
    grid->addWidget(line_2, 1, 1, 1, 3);

    // Builds either pane from one recipe, so both keep the same layout. The widgets are gathered
    // in local variables and stored in the pane's members at the end; a new widget needs a line in
    // both branches there.
    auto makePane = [&](bool local) {
        auto* pane = new QVBoxLayout;
        auto* header = new QHBoxLayout;
        QLabel* title = MakeLabel(centralwidget, local ? "label_local" : "label_remote",
                                  local ? tr("Local") : tr("Remote"));
        QLabel* host = MakeLabel(centralwidget,
                                 local ? "label_local_computer" : "label_remote_computer");
        host->setWordWrap(false);
        if (local) {
            host->setMinimumWidth(300);
        } else {
            host->setMinimumWidth(300);
            host->setMaximumWidth(400);
        }
        header->addWidget(title);
        header->addWidget(host);
        header->addStretch();
        auto* box = new QComboBox(centralwidget);
        box->setObjectName(local ? QStringLiteral("comboBox_local_ftc")
                                 : QStringLiteral("comboBox_remote_ftc"));
        box->setEditable(true);
        // Return in the box must not add the typed text as an item. The typed folder is handled by
        // the line edit's returnPressed connection, and the items stay the folders or drives put
        // in by the fill functions.
        box->setInsertPolicy(QComboBox::NoInsert);
        // Says why a typed folder was not opened; hidden until then.
        QLabel* pathError = MakeLabel(centralwidget, local ? "label_localPathError"
                                                           : "label_remotePathError");
        pathError->setStyleSheet(QStringLiteral("color: rgb(168, 23, 23);"));
        pathError->setWordWrap(true);
        // The message repeats what the user typed. With automatic format detection a folder name
        // that looks like markup would be rendered instead of shown.
        pathError->setTextFormat(Qt::PlainText);
        pathError->hide();
        const char* side = local ? "local" : "remote";
        auto name = [&](const char* what) {
            return QStringLiteral("toolButton_%1_%2").arg(QLatin1String(side), QLatin1String(what));
        };
        auto* buttons = new QHBoxLayout;
        QToolButton* made[6];
        // The position in these arrays is the contract: kinds, tips and icons are read with one
        // index, and made[0] to made[5] are stored by the same positions further down. Inserting a
        // button means changing all of them together.
        const char* kinds[6] = {"refresh", "home", "parent", "folder", "hidden", "trash"};
        const QString tips[6] = {tr("Refresh"), tr("Home"), tr("Parent folder"), tr("New folder"),
                                 QString(), tr("Delete")};
        // The hidden-files button draws its own pictures (its style sheet).
        const QStyle::StandardPixmap icons[6] = {
            QStyle::SP_BrowserReload, QStyle::SP_DirHomeIcon, QStyle::SP_FileDialogToParent,
            QStyle::SP_FileDialogNewFolder, QStyle::SP_CustomBase, QStyle::SP_TrashIcon};
        for (int i = 0; i < 6; ++i) {
            made[i] = new QToolButton(centralwidget);
            made[i]->setObjectName(name(kinds[i]));
            if (icons[i] != QStyle::SP_CustomBase)
                made[i]->setIcon(style()->standardIcon(icons[i]));
            if (!tips[i].isEmpty()) {
                made[i]->setToolTip(tips[i]);
                // The buttons show only a picture, so a screen reader has no text to read without
                // this name.
                made[i]->setAccessibleName(tips[i]);
            }
            buttons->addWidget(made[i]);
        }
        buttons->addStretch();
        QTableView* table = MakeTable(centralwidget, local ? "tableView_local" : "tableView_remote");
        auto* top = new QVBoxLayout;
        top->addLayout(header);
        top->addWidget(box);
        top->addWidget(pathError);
        top->addLayout(buttons);
        pane->addLayout(top, 1);
        pane->addWidget(table, 8);
        if (local) {
            label_local = title;
            label_local_computer = host;
            comboBox_local_ftc = box;
            toolButton_local_refresh = made[0];
            toolButton_local_home = made[1];
            toolButton_local_parent = made[2];
            toolButton_local_folder = made[3];
            toolButton_local_hidden = made[4];
            toolButton_local_trash = made[5];
            tableView_local = table;
            label_localPathError = pathError;
        } else {
            label_remote = title;
            label_remote_computer = host;
            comboBox_remote_ftc = box;
            toolButton_remote_refresh = made[0];
            toolButton_remote_home = made[1];
            toolButton_remote_parent = made[2];
            toolButton_remote_folder = made[3];
            toolButton_remote_hidden = made[4];
            toolButton_remote_trash = made[5];
            tableView_remote = table;
            label_remotePathError = pathError;
        }
        return pane;
    };
    // Both panes span grid rows 2 to 5, in columns 1 and 3. The two transfer buttons sit between
    // them in column 2, rows 3 and 4, which keeps them about halfway down the panes.
    grid->addLayout(makePane(true), 2, 1, 4, 1);
    auto* middle = new QVBoxLayout;
    toolButton_to_remote = MakeToolButton(centralwidget, "toolButton_to_remote");
    toolButton_to_local = MakeToolButton(centralwidget, "toolButton_to_local");
    toolButton_to_remote->setFixedWidth(54);
    toolButton_to_local->setFixedWidth(54);
    middle->addStretch();
    middle->addWidget(toolButton_to_remote);
    middle->addWidget(toolButton_to_local);
    middle->addStretch();
    grid->addLayout(middle, 3, 2, 2, 1);
    grid->addLayout(makePane(false), 2, 3, 4, 1);
    // A header loses its column sizes whenever its model's columns go and
    // come back (a new model, a re-listed folder): they are set again then.
    const std::pair<QTableView*, int> tables[] = {{tableView_local, 3}, {tableView_remote, 2}};
    for (const auto& t : tables) {
        QTableView* table = t.first;
        const int dateColumn = t.second;
        connect(table->horizontalHeader(), &QHeaderView::sectionCountChanged, this,
                [table, dateColumn](int, int count) {
                    // The signal also comes when columns go. A resize mode may only be set on a
                    // section that exists: for the remote table a count of 0 is skipped, and a
                    // count of 3, being above 2, sizes the columns.
                    if (count > dateColumn)
                        SizeColumns(table, dateColumn);
                });
    }

    label_localSize = MakeLabel(centralwidget, "label_localSize");
    label_remoteSize = MakeLabel(centralwidget, "label_remoteSize");
    grid->addWidget(label_localSize, 6, 1);
    grid->addWidget(label_remoteSize, 6, 3);
    line = MakeLine(centralwidget, "line");
    grid->addWidget(line, 7, 1, 1, 3);
    listWidget_log = new QListWidget(centralwidget);
    listWidget_log->setObjectName(QStringLiteral("listWidget_log"));
    grid->addWidget(listWidget_log, 8, 1, 1, 3);
    // Height is shared 8:1:2 between the panes, the line and the log. ApplyWindowSettings sets the
    // log's share back to 0 for an in-session window, where the log is hidden.
    grid->setRowStretch(3, 8);
    grid->setRowStretch(7, 1);
    grid->setRowStretch(8, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    setCentralWidget(centralwidget);
    resize(884, 876);

    connect(tableView_local, &QTableView::clicked, this, &FileTransferWindow::OnLocalTableClicked);
    connect(tableView_remote, &QTableView::clicked, this,
            &FileTransferWindow::OnRemoteTableClicked);
    connect(tableView_local, &QTableView::doubleClicked, this,
            &FileTransferWindow::OnLocalTableDoubleClicked);
    connect(tableView_remote, &QTableView::doubleClicked, this,
            &FileTransferWindow::OnRemoteTableDoubleClicked);
    // One row ties a button to its slot. The slots take no argument, so the checked flag that
    // clicked() carries is dropped by connect.
    const struct {
        QToolButton* button;
        void (FileTransferWindow::*slot)();
    } clicks[] = {
        {toolButton_local_parent, &FileTransferWindow::OnLocalParentClicked},
        {toolButton_remote_parent, &FileTransferWindow::OnRemoteParentClicked},
        {toolButton_to_remote, &FileTransferWindow::OnToRemoteClicked},
        {toolButton_to_local, &FileTransferWindow::OnToLocalClicked},
        {toolButton_local_refresh, &FileTransferWindow::OnLocalRefreshClicked},
        {toolButton_remote_refresh, &FileTransferWindow::OnRemoteRefreshClicked},
        {toolButton_local_home, &FileTransferWindow::OnLocalHomeClicked},
        {toolButton_remote_home, &FileTransferWindow::OnRemoteHomeClicked},
        {toolButton_local_folder, &FileTransferWindow::OnLocalFolderClicked},
        {toolButton_remote_folder, &FileTransferWindow::OnRemoteFolderClicked},
        {toolButton_local_trash, &FileTransferWindow::OnLocalTrashClicked},
        {toolButton_remote_trash, &FileTransferWindow::OnRemoteTrashClicked},
        {toolButton_remote_session, &FileTransferWindow::OnRemoteSessionClicked},
        {toolButton_reconnect_remote, &FileTransferWindow::OnReconnectRemoteClicked},
        {toolButton_stop_ftc, &FileTransferWindow::OnStopFtcClicked},
        {toolButton_local_hidden, &FileTransferWindow::OnLocalHiddenClicked},
        {toolButton_remote_hidden, &FileTransferWindow::OnRemoteHiddenClicked},
    };
    for (const auto& c : clicks)
        connect(c.button, &QToolButton::clicked, this, c.slot);
}

void FileTransferWindow::ApplyWindowSettings() {
    setWindowTitle(tr("File Transfer"));
    setWindowFlags(windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    // Closing deletes the window, so it must live on the heap, and code that waits or runs later
    // has to check that it still exists. The QPointer uses and the timers bound to this object
    // below rest on that.
    setAttribute(Qt::WA_DeleteOnClose, true);
    setAttribute(Qt::WA_QuitOnClose, true);
    QFile qss(QStringLiteral(":/qss/filetransfer.qss"));
    if (qss.open(QIODevice::ReadOnly)) {
        QByteArray text = qss.readAll();
        // The text ends at the first NUL byte if there is one, so padding behind the style sheet
        // does not reach the parser. The bytes "a{}" followed by NUL and more become "a{}".
        const int nul = text.indexOf('\0');
        if (nul >= 0)
            text.truncate(nul);
        setStyleSheet(QString::fromUtf8(text));
    }
    QString logo;
    switch (computer_.os) {
    case 2: logo = QStringLiteral("android_icon"); break;
    case 4: logo = QStringLiteral("PC_mac"); break;
    case 6: logo = QStringLiteral("pc_linux"); break;
    default: logo = QStringLiteral("PC_win"); break;
    }
    label_OS_logo->setStyleSheet(
        QStringLiteral("image:url(:/png/ServerList/%1.png);\nmin-width: 70px;\nmin-height: 62px;\n"
                       "max-width: 70px;\nmax-height: 62px;")
            .arg(logo));
    label_local_computer->setText(QHostInfo::localHostName());
    label_remote_computer->setText(Q(computer_.name));
    // Both directions start closed. UpdateSelectionInfo opens one when rows are selected in its
    // source pane and the direction is allowed.
    toolButton_to_remote->setEnabled(false);
    toolButton_to_local->setEnabled(false);
    // Only the off-session window has a connection of its own to start, stop and report on, so
    // only it keeps the connection bar and the log.
    if (offSession_) {
        toolButton_reconnect_remote->hide();
        label_computer_name->setText(Q(computer_.name));
        QPalette pal = listWidget_log->palette();
        // All three colour groups are set, or the list would get its opaque background back as
        // soon as the window lost the focus or was disabled.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            pal.setColor(group, QPalette::Base, Qt::transparent);
        listWidget_log->setPalette(pal);
        listWidget_log->setWordWrap(true);
    } else {
        for (QWidget* w : std::initializer_list<QWidget*>{
                 label_OS_logo, label_computer_name, toolButton_remote_session,
                 toolButton_reconnect_remote, toolButton_stop_ftc, line_2, listWidget_log})
            w->hide();
        // Without the log the tables take its room.
        if (auto* grid = qobject_cast<QGridLayout*>(centralwidget->layout()))
            grid->setRowStretch(8, 0);
    }
    // Qt can carry these types through queued signals and slots only once they are registered; an
    // unregistered argument type makes a queued call fail at run time.
    qRegisterMetaType<FM_ParamBase*>("FM_ParamBase*");
    qRegisterMetaType<std::string>("std::string");
    if (IMainWindowHost* main = mainWindow_) {
        // Both callbacks are given a computer's uuid. StopFTC and CloseFTC compare it with this
        // window's computer themselves and ignore the rest.
        main->OnFileSessionNotices(
            this, [this](const std::string& uuid) { StopFTC(uuid); },
            [this](const std::string& uuid) { CloseFTC(uuid); });
    }
}

// ---- State, log, directional control ----

void FileTransferWindow::AppendLog(const std::string& text, int kind) {
    // The clock can be supplied through the options; without one the system clock gives the time.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(clock_ ? clock_() : std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    // The text goes in last on purpose: put in earlier, a "%2" inside a message would be taken for
    // a marker and replaced by the next arg().
    auto* item = new QListWidgetItem(
        QStringLiteral("[%1:%2] %3").arg(local.tm_hour).arg(local.tm_min).arg(Q(text)));
    // Kind 2 marks an error and is shown in red; other kinds keep the list's own colour.
    if (kind == 2)
        item->setForeground(QColor(168, 23, 23));
    listWidget_log->addItem(item);
}

// The one place where an off-session window changes between starting, started and closed. It does
// nothing in-session and nothing for the state it is already in, so repeated calls neither log
// twice nor end a dialog twice.
void FileTransferWindow::SetFileSessionState(int state) {
    if (!offSession_ || state == state_)
        return;
    state_ = state;
    const bool started = state == kStateStarted;
    switch (state) {
    case kStateClosed: AppendLog(tr("The file session has closed.").toStdString(), 1); break;
    case kStateStarting: AppendLog(tr("Starting a file session...").toStdString(), 1); break;
    case kStateStarted:
        AppendLog(tr("The file session has started successfully.").toStdString(), 1);
        break;
    default: break;
    }
    SetPaneControlsEnabled(started);
    // Reconnect and Stop exclude each other: Stop shows only while a session runs, Reconnect in
    // the other states.
    toolButton_reconnect_remote->setVisible(!started);
    toolButton_stop_ftc->setVisible(started);
    toolButton_to_remote->setEnabled(false);
    toolButton_to_local->setEnabled(false);
    if (state == kStateClosed) {
        EndTransferDialog();
        // Forgetting the path and the restored flag makes the next connection start at the root,
        // and ProcFMShares then opens the remembered folder again, as on the first connection.
        remotePath_.clear();
        remoteFolderRestored_ = false;
        // ParseDirectionalControl only adds bits. Without this reset, a direction granted by the
        // old connection would still be set for the next one.
        directionalControl_ = 0;
    }
}

void FileTransferWindow::SetPaneControlsEnabled(bool enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{
             tableView_local, tableView_remote, comboBox_local_ftc, comboBox_remote_ftc,
             toolButton_local_refresh, toolButton_local_home, toolButton_local_parent,
             toolButton_local_folder, toolButton_local_hidden, toolButton_local_trash,
             toolButton_remote_refresh, toolButton_remote_home, toolButton_remote_parent,
             toolButton_remote_folder, toolButton_remote_hidden, toolButton_remote_trash})
        w->setEnabled(enabled);
}

// Bit 0 stands for upload and bit 1 for download, and 0 means no limit at all. So 1 allows only
// upload, 2 only download, and both 0 and 3 allow the two directions.
bool FileTransferWindow::IsUploadAllowed() const {
    return directionalControl_ == 0 || (directionalControl_ & 1);
}

bool FileTransferWindow::IsDownloadAllowed() const {
    return directionalControl_ == 0 || (directionalControl_ & 2);
}

// Changes pictures, tips and accessible names only. Whether a button can be pressed is decided in
// UpdateSelectionInfo, from the selection and the same two checks.
void FileTransferWindow::UpdateDirectionButtons() {
    const QString limited = tr("File transfer capability is limited in this session.");
    // A picture button says what it does, also while its direction is open.
    toolButton_to_remote->setAccessibleName(tr("Upload"));
    toolButton_to_local->setAccessibleName(tr("Download"));
    if (IsUploadAllowed()) {
        toolButton_to_remote->setStyleSheet(
            ButtonImages(QStringLiteral(":/png/FileTransfer/righton_btn")));
        toolButton_to_remote->setToolTip(tr("Upload"));
    } else {
        toolButton_to_remote->setStyleSheet(QStringLiteral(
            "QToolButton{border-image: url(:/png/FileTransfer/button_limited-downstream.png);}"));
        toolButton_to_remote->setToolTip(limited);
    }
    if (IsDownloadAllowed()) {
        toolButton_to_local->setStyleSheet(
            ButtonImages(QStringLiteral(":/png/FileTransfer/lefton_btn")));
        toolButton_to_local->setToolTip(tr("Download"));
    } else {
        toolButton_to_local->setStyleSheet(QStringLiteral(
            "QToolButton{border-image: url(:/png/FileTransfer/button_limited-upstream.png);}"));
        toolButton_to_local->setToolTip(limited);
    }
}

// Turns the computer's feature bits into the direction mask. With only bit 17 set the mask becomes
// 2 and upload is closed; with neither bit it stays 0, which counts as unlimited. The caller must
// start from 0, since bits are only added.
void FileTransferWindow::ParseDirectionalControl() {
    if (auto data = GetClientData().lock()) {
        if (data->HasServerFeatureBit(computer_.dev_uuid, 16))
            directionalControl_ |= 1;
        if (data->HasServerFeatureBit(computer_.dev_uuid, 17))
            directionalControl_ |= 2;
    }
    UpdateDirectionButtons();
    LOG_INFO("Offline File direction control: {}", directionalControl_);
}

void FileTransferWindow::OnSessionFileDirectionalControl(int mode) {
    // Called on the session's receiving thread: the change is applied on
    // the window's own thread.
    QPointer<FileTransferWindow> self(this);
    crossthread::Post(
        this,
        [self, mode] {
            // Both tests are made when the call runs and not when it is posted: the window may
            // have been deleted in between, and directionalControl_ is read on the window's own
            // thread this way.
            if (!self || mode == self->directionalControl_)
                return;
            LOG_INFO("File directional control changed: {} => {}", self->directionalControl_, mode);
            // The new mode replaces the whole mask, unlike ParseDirectionalControl, which adds to
            // it; a direction can therefore be withdrawn during a session.
            self->directionalControl_ = mode;
            self->UpdateDirectionButtons();
        });
}

// ---- Start, stop, close ----

void FileTransferWindow::InitFileSession() {
    // The start comes a moment after the window opens; a window closed
    // meanwhile (the main window's close closes it) starts nothing, or its
    // connection would use the service while the close frees it.
    if (closing_)
        return;
    if (offSession_) {
        // Connecting runs off this thread; ShowFileSession follows when the
        // session is up, and the window closes when it is not.
        StartOffSession();
        return;
    }
    std::shared_ptr<Session> session = screenSession_.lock();
    // A manager handed in by the opener is kept; only without one is the screen session's used.
    if (!fileManager_ && session)
        fileManager_ = session->GetFileManager();
    // The window becomes the listener only when it can really work with the session, and notes
    // that it did so that the destructor knows to undo it.
    if (session && fileManager_) {
        session->SetSessionStatusListener(this);
        registeredInSession_ = true;
    }
    if (!fileManager_) {
        // The screen session ended (or never made a file manager) before
        // the window could use it.
        LOG_WARN("No file manager for the in-session window, closing");
        CloseFTCWindow();
        return;
    }
    ShowFileSession();
}

// The common end of both ways to a session; fileManager_ must be set before. It runs again after
// every reconnect, so what it calls must cope with models and connections left from the time
// before.
void FileTransferWindow::ShowFileSession() {
    try {
        // The manager learns of the window before InitFileModels makes the first use of the remote
        // list.
        fileManager_->SetWindow(this);
        // The session made its transfer engine when its file transfer
        // started; the window's runs make their tasks with it.
        if (std::shared_ptr<Session> session = CurrentSession())
            SetTaskManager(session->GetFTCTaskMgr());
        // Must come before InitFileModels: MakeLocalModel reads showHiddenLocal_ when it builds
        // its filter.
        LoadHiddenFileSettings();
        InitFileModels();
        SetFileSessionState(kStateStarted);
        ParseDirectionalControl();
        // Must follow SetFileSessionState, which enables all pane controls together. These two
        // calls then disable a hidden-files button that has no use yet, such as the remote one
        // while remotePath_ is empty.
        UpdateHiddenButton(0);
        UpdateHiddenButton(1);
        QString last = ReadComputerValue(QStringLiteral("LastFTCLocal"), HomePath());
        if (last.isEmpty() || !QFileInfo(last).isDir())
            last = HomePath();
        OpenLocalFolder(last);
    } catch (const std::string& text) {
        AppendLog(text, 2);
    }
}

// ---- The off-session connection ----
//
// Every step that waits for the network (the service token, the relay probe,
// the authentication, the feature request) runs on a pool thread; the pause
// between attempts is a timer of the window. The steps share a job with the
// window: stopping, closing or signing out cancels it (and stops the session
// it made), and a result reaches the window only while the job is still the
// window's current one. The session's questions to its owner come to the
// window through the job, on the GUI thread.

struct FileTransferWindow::ConnectJob : public OfflineSessionEventListener {
    QPointer<FileTransferWindow> window;  // read on the GUI thread only
    // Atomic because the GUI thread sets it while the steps on pool threads poll it between their
    // network calls.
    std::atomic<bool> cancelled{false};
    // Connected: the session is the window's now, and it stops it itself.
    std::atomic<bool> finished{false};
    // Guards only the session pointer, which a pool thread stores and the GUI thread reads when it
    // cancels.
    std::mutex mutex;
    std::shared_ptr<OffSession> session;  // the session the steps work on

    // Called by the session and blocks the calling thread until the user has answered. A cancelled
    // job or a vanished window answers with the declined code, the one ConnectAttempt treats as
    // final and does not retry.
    int OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) override {
        return OnGui<int>(kOffAuthCredentialDeclined, [&](FileTransferWindow* w) {
            return w->OnRequestOSCredential(computer, retry);
        });
    }
    std::string GetFeatureAuthInfo() override {
        return OnGui<std::string>(std::string(),
                                  [](FileTransferWindow* w) { return w->GetFeatureAuthInfo(); });
    }

    // Runs `call` with the window on the GUI thread and waits for it; the
    // fallback when the job was cancelled or the window is gone.
    template <class R, class F>
    R OnGui(R fallback, F call) {
        R result = fallback;
        // Capturing by reference is sound only because the caller waits until this has run. The
        // cancelled flag is tested here again, since a cancel can arrive between the test below
        // and the moment the GUI thread gets to the call.
        auto run = [&] {
            if (window && !cancelled)
                result = call(window.data());
        };
        if (cancelled)
            return result;
        // On the GUI thread the call is made directly: posting to that thread and waiting for it
        // from there would block for ever.
        if (QThread::currentThread() == qApp->thread())
            run();
        else
            crossthread::PostAndWait(qApp, run);
        return result;
    }

    // Hands `work` to the window on the GUI thread, if the job is still its.
    void Post(std::function<void(FileTransferWindow*)> work) {
        // A queued result holds the job weakly and is dropped unless the job is still the window's
        // current one. After Stop and Reconnect, a late result of the first job finds the second
        // in connectJob_ and does nothing. A job has to come from NewConnectJob, or the weak
        // pointer is empty and nothing is delivered.
        std::weak_ptr<ConnectJob> self = Self();
        crossthread::Post(qApp, [self, work = std::move(work)] {
            std::shared_ptr<ConnectJob> job = self.lock();
            if (job && job->window && !job->cancelled && job->window->connectJob_ == job)
                work(job->window.data());
        });
    }

    void Adopt(const std::shared_ptr<OffSession>& made) {
        std::lock_guard<std::mutex> lock(mutex);
        session = made;
    }
    // Returns its own reference, so the session stays alive for the caller after the lock is
    // released, even if another is adopted meanwhile.
    std::shared_ptr<OffSession> Held() {
        std::lock_guard<std::mutex> lock(mutex);
        return session;
    }

    // The window no longer wants the result: a step under way sees the
    // session's stop flags and ends; the stop itself (it joins threads) runs
    // on the reaper.
    void Cancel() {
        // Set before the session is looked up. A step that stores its session just after this
        // lookup then finds the flag set and calls Cancel itself, so a session made in that gap is
        // stopped as well.
        cancelled = true;
        // After a successful connection the session belongs to the window, and stopping it is
        // StopOwnSession's work.
        if (finished)
            return;
        std::shared_ptr<OffSession> made = Held();
        if (!made)
            return;
        // The session knows its listener by plain pointer, so the job is taken out before its last
        // reference may go.
        made->SetOfflineSessionEventListener(nullptr);
        made->closingFlag = true;
        made->stopFlag = true;
        SessionReaper::Post([made] { made->Stop(); });
    }

    // Lets the job hand out references to itself without owning itself, which would keep it alive
    // for good.
    std::weak_ptr<ConnectJob> weakSelf;
    std::shared_ptr<ConnectJob> Self() { return weakSelf.lock(); }
};

void FileTransferWindow::WatchLogout() {
    // From the first step on: a sign-out during the connection (its token
    // request, its pauses, a prompt) closes the window and cancels it.
    IMainWindowHost* main = mainWindow_;
    // Both StartOffSession and ConnectOffSession come through here, and the first again on each
    // reconnect; the flag keeps it to one registration per window.
    if (!main || logoutWatched_)
        return;
    logoutWatched_ = true;
    main->OnLogout(this, [this] { close(); });
}

// Cancels first and lets go second. The steps still running hold their own reference, so the job
// outlives this call, but their results no longer match connectJob_.
void FileTransferWindow::CancelConnect() {
    if (!connectJob_)
        return;
    connectJob_->Cancel();
    connectJob_.reset();
}

void FileTransferWindow::StartOffSession() {
    // One connection at a time: a job still under way is cancelled before a new one takes its
    // place.
    CancelConnect();
    WatchLogout();
    LoadCredentialsByPolicy();
    if (auto data = GetClientData().lock()) {
        SessionLogValues values = data->GetSessionLogValues();
        values.session_type = 2;
        data->SetSessionLogValues(values);
    }
    // Without a service no token can be had, so the attempt ends as a failed one and the window
    // closes.
    ZNBService* service = mainWindow_ ? mainWindow_->Service() : nullptr;
    if (!service) {
        ConnectEnded(false);
        return;
    }
    std::shared_ptr<ConnectJob> job = NewConnectJob();
    // Passes on a session given by the opener, or null. After a stop DropSession has cleared
    // fileSession_, so a reconnect makes a fresh session in the step below.
    job->Adopt(fileSession_);
    // The pool step works on copies, because the window may be deleted while it waits for the
    // network; it reaches the window only through the job.
    const QxsInstanceInfo computer = computer_;
    ISessionHost* host = mainWindow_->SessionHost();
    crossthread::StartOnPool([job, computer, service, host] {
        try {
            ConnectionInfo record;
            QxsInstanceInfo copy = computer;
            // A cancelled job makes no token request. The failure posted here then goes nowhere,
            // since Post drops the results of cancelled jobs.
            if (job->cancelled || !service->GetServiceToken(&copy, record))
                return job->Post([](FileTransferWindow* w) { w->ConnectEnded(false); });
            std::shared_ptr<OffSession> session = job->Held();
            if (!session)
                session = OffSession::Create(record, host, ProgramSessionParts());
            if (!session)
                return job->Post([](FileTransferWindow* w) { w->ConnectEnded(false); });
            // The session is stored before the flag is tested. If a cancel came earlier and found
            // no session to stop, the test that follows catches it; if it comes later, it finds
            // the session stored here.
            job->Adopt(session);
            if (job->cancelled) {
                job->Cancel();
                return;
            }
            // Set before Init, so a question asked during Init already has somebody to answer it.
            // The pointer is a plain one, so the job has to outlive its time as listener.
            session->SetOfflineSessionEventListener(job.get());
            const bool ready = session->Init();
            // The session becomes the window's on the GUI thread, whether Init succeeded or not;
            // the captured reference keeps it alive until then.
            job->Post([session, ready](FileTransferWindow* w) {
                w->fileSession_ = session;
                session->SetSessionStatusListener(w);
                if (ready)
                    w->ConnectOffSession();
                else
                    w->ConnectEnded(false);
            });
        } catch (const std::exception& e) {
            // An exception must not leave the pool thread's function, where nobody would handle
            // it; it is logged and becomes an ordinary failed connection.
            LOG_ERROR("File session set-up failed: {}", e.what());
            job->Post([](FileTransferWindow* w) { w->ConnectEnded(false); });
        }
    });
}

// Creates the job and makes it the current one. It replaces connectJob_ without cancelling, so
// callers first cancel the old job or make sure there is none. It belongs on the GUI thread, like
// the pointer it sets.
std::shared_ptr<FileTransferWindow::ConnectJob> FileTransferWindow::NewConnectJob() {
    auto job = std::make_shared<ConnectJob>();
    job->weakSelf = job;
    job->window = this;
    connectJob_ = job;
    return job;
}

// Stored credentials are read only when the policy says yes; a missing or non-boolean value counts
// as no.
bool FileTransferWindow::LoadCredentialsByPolicy() {
    bool allowed = false;
    if (auto data = GetClientData().lock()) {
        QJsonValue value;
        data->CheckPolicyB(4, value);
        allowed = value.toBool(false);
    }
    if (allowed)
        LoadSavedCredentials();
    // An account left in memory from an earlier connection of this window counts as well. After a
    // lost connection StopFTC keeps credentials_, so a reconnect offers them once without asking;
    // OnStopFtcClicked clears them, so after a stop the user is asked again unless stored ones are
    // loaded.
    if (!credentials_.osAcct.empty()) {
        offerSavedCredentials_ = true;
        savedCredentialsOffered_ = false;
    }
    return true;
}

bool FileTransferWindow::LoadSavedCredentials() {
    // Fills only empty fields, so what was typed in this window wins over what is stored.
    auto read = [this](const char* key, std::string& field) {
        if (!field.empty())
            return;
        std::string plain;
        DecryptFromBase64(ReadComputerValue(QLatin1String(key), QString()).toStdString(), plain);
        field = plain;
    };
    read("oSDomain", credentials_.osDomain);
    read("osAcct", credentials_.osAcct);
    read("osPwd", credentials_.osPwd);
    // The flag is compared as text. SaveCredentials writes a boolean, and a QVariant holding true
    // reads back as "true", so the two agree.
    credentials_.osSaveCredentials =
        ReadComputerValue(QStringLiteral("osSaveCredentials"), QStringLiteral("false")) ==
        QLatin1String("true");
    return true;
}

bool FileTransferWindow::SaveCredentials() {
    // Reached from ConnectEnded after a successful connection only, so credentials the remote side
    // refused are not stored, and then only if the user asked for it.
    if (!credentials_.osSaveCredentials)
        return true;
    auto write = [this](const char* key, const std::string& plain) {
        std::string text;
        EncryptToBase64(plain, text);
        WriteComputerValue(QLatin1String(key), Q(text));
    };
    write("oSDomain", credentials_.osDomain);
    write("osAcct", credentials_.osAcct);
    write("osPwd", credentials_.osPwd);
    WriteComputerValue(QStringLiteral("osSaveCredentials"), true);
    return true;
}

void FileTransferWindow::ConnectOffSession() {
    if (!fileSession_) {
        ConnectEnded(false);
        return;
    }
    WatchLogout();
    std::shared_ptr<ConnectJob> job = connectJob_;
    // When StartOffSession led here its job is still current and goes on being used. A direct call
    // with a session already in place has no job yet and needs one to listen to the session.
    if (!job) {
        job = NewConnectJob();
        job->Adopt(fileSession_);
        fileSession_->SetOfflineSessionEventListener(job.get());
    }
    ConnectAttempt(job, 1);
}

// One attempt, on a pool thread: request the password, probe the relay, authenticate, ask for the
// feature, then start the file manager and the threads. Each outcome is a final end(), a posted
// pause before the next attempt, or a silent return when the job was cancelled.
void FileTransferWindow::ConnectAttempt(const std::shared_ptr<ConnectJob>& job, int attempt) {
    std::shared_ptr<OffSession> session = job->Held();
    crossthread::StartOnPool([job, session, attempt] {
        auto end = [job](bool connected) {
            job->Post([connected](FileTransferWindow* w) { w->ConnectEnded(connected); });
        };
        try {
            if (job->cancelled || !session)
                return;
            // Asked for once per connection. Attempt 2 and later start with the probe, on the same
            // session.
            if (attempt == 1 && session->RequestPassword(0) != 0)
                return end(false);
            const int probe = session->ProbeRelayServer();
            // A probe result of 1410 is not final. It skips the authentication and leads to the
            // pause: 1410 on attempt 1 brings attempt 2, while another non-zero result ends the
            // connection at once.
            if (probe != 0 && probe != 1410)
                return end(false);
            if (probe == 0 && !job->cancelled) {
                session->AuthCheck(2);
                // A cancel during AuthCheck is turned into the declined code, so that no
                // credential prompt opens for a job nobody waits for.
                const int auth = job->cancelled ? kOffAuthCredentialDeclined : session->FeatureAuthCheck();
                // The user said no, so trying again would only open the same prompt once more.
                if (auth == kOffAuthCredentialDeclined)
                    return end(false);
                if (auth == 0) {
                    if (job->cancelled)
                        return;
                    // The file manager is made before the threads start and before success is
                    // reported, because ConnectEnded fetches it straight away.
                    session->InitFileMgr();
                    return end(!job->cancelled && session->StartThreads() == 0);
                }
            }
            // Not granted (yet): a few attempts with a pause, then it fails
            // as any other; a computer that keeps refusing must not hold the
            // window for ever.
            if (attempt >= kMaxConnectAttempts) {
                LOG_WARN("File session not granted after {} attempts", attempt);
                return end(false);
            }
            // The pause needs a timer of the window, so it is set up on the GUI thread. No pool
            // thread is held while it runs.
            job->Post([job, attempt](FileTransferWindow* w) { w->PauseBeforeRetry(job, attempt + 1); });
        } catch (const std::exception& e) {
            LOG_ERROR("File session connection failed: {}", e.what());
            end(false);
        }
    });
}

void FileTransferWindow::PauseBeforeRetry(const std::shared_ptr<ConnectJob>& job, int attempt) {
    // Timers, repaints and input go on meanwhile; a stop, close or sign-out
    // cancels the job, and the next attempt does not start.
    std::weak_ptr<ConnectJob> weak = job;
    QTimer::singleShot(retryPauseMs_, this, [this, weak, attempt] {
        std::shared_ptr<ConnectJob> current = weak.lock();
        // Being the current job is tested as well as the flags: if another connection began during
        // the pause, this attempt belongs to the past.
        if (!current || current != connectJob_ || current->cancelled || closing_ ||
            state_ == kStateClosed)
            return;
        ConnectAttempt(current, attempt);
    });
}

// Every connection ends here, on the GUI thread. A failure closes the window after a short delay;
// success with no file manager leaves it open and closed-off, so the user can read the log and
// reconnect.
void FileTransferWindow::ConnectEnded(bool connected) {
    if (!connected || closing_ || !fileSession_) {
        CancelConnect();
        CloseFTCWindow();
        return;
    }
    // From here on a cancel only lets go of the job and leaves the session running for its new
    // owner. The job itself stays, because the session still has it as its listener.
    if (connectJob_)
        connectJob_->finished = true;
    SaveCredentials();
    fileManager_ = fileSession_->GetFileManager();
    if (!fileManager_) {
        AppendLog(tr("The file session could not be started.").toStdString(), 2);
        SetFileSessionState(kStateClosed);
        StopOwnSession();
        DropSession();
        return;
    }
    ShowFileSession();
}

// Supplies the session with credentials; 0 means credentials_ is ready for GetFeatureAuthInfo, 314
// that the user gave none. With a saved account and password the first call returns 0 without a
// dialog. A second call means they did not do, so it clears the password and asks, with the
// account filled in.
int FileTransferWindow::OnRequestOSCredential(const ConnectionInfo& computer, uint8_t retry) {
    if (offerSavedCredentials_ && !savedCredentialsOffered_) {
        if (!credentials_.osAcct.empty() && !credentials_.osPwd.empty()) {
            savedCredentialsOffered_ = true;
            return 0;
        }
    } else {
        credentials_.osPwd.clear();
        offerSavedCredentials_ = false;
    }
    std::string first;
    std::string second;
    // The last result only chooses the hint in the dialog. Code 12 gets one just when the typed
    // account equals the signed-in account; codes without a case show the dialog without a hint.
    const int result = fileSession_ ? fileSession_->GetLastAuthResult() : 0;
    switch (result) {
    case 12: {
        auto data = GetClientData().lock();
        if (data && !credentials_.osAcct.empty() && credentials_.osAcct == data->GetAccountName()) {
            first = tr("You entered your Corvantis Account.").toStdString();
            second = tr("Instead, enter your remote computer credentials as if you were sitting in "
                        "front of the remote computer.")
                         .toStdString();
        }
        break;
    }
    case 17: first = tr("The user account is not an administrator. Please try again.").toStdString(); break;
    case 20:
        first = tr("This action requires an account with a non-blank password. Please try again.")
                    .toStdString();
        break;
    default: break;
    }
    auto* dialog = new OSCredentialDialog(&computer.server, retry != 0, first, second,
                                          credentials_.osAcct, credentials_.osDomain, this);
    // A sign-out rejects the dialog, which also frees the connection step that is blocked waiting
    // for the answer.
    if (mainWindow_)
        mainWindow_->OnLogout(dialog, [dialog] { dialog->reject(); });
    // The question waits in a loop of its own, during which the window may be closed. Any outcome
    // but Accepted returns without touching a member, and the dialog's fields are read only after
    // acceptance.
    const QuestionResult answer = Question::Ask(this, dialog);
    if (!answer.Is(QDialog::Accepted))
        return 314;
    credentials_.osAcct = dialog->userName.toStdString();
    credentials_.osPwd = dialog->password.toStdString();
    credentials_.osDomain = dialog->domain.toStdString();
    credentials_.osSaveCredentials = dialog->saveCredentials;
    offerSavedCredentials_ = dialog->saveCredentials;
    // For this kind of computer a ".\" prefix is split off as the domain: ".\bob" becomes account
    // "bob" and domain ".", replacing what was in the domain field. Elsewhere the account is
    // passed on as typed.
    if (computer.server.os == 5 && credentials_.osAcct.size() > 1 &&
        credentials_.osAcct.compare(0, 2, ".\\") == 0) {
        credentials_.osAcct.erase(0, 2);
        credentials_.osDomain = ".";
    }
    return 0;
}

// Builds the text from credentials_ as they stand at the moment of the call, so it has to be asked
// for after OnRequestOSCredential, not before.
std::string FileTransferWindow::GetFeatureAuthInfo() {
    std::string name, mainAlias, supportAlias, account;
    bool hideBubble = false;
    if (auto data = GetClientData().lock()) {
        data->GetProfileStrings(name, mainAlias, supportAlias);
        account = data->GetAccountName();
        // Found only when the team's policy has the bubble group; the
        // bubble is then hidden unless it is asked for.
        QJsonValue showFileBubble;
        if (data->CheckPolicyA(2, showFileBubble))
            hideBubble = !showFileBubble.toBool(false);
    }
    QJsonObject o;
    o.insert(QStringLiteral("osDomain"), Q(credentials_.osDomain));
    o.insert(QStringLiteral("osAcct"), Q(credentials_.osAcct));
    o.insert(QStringLiteral("osPwd"), Q(credentials_.osPwd));
    o.insert(QStringLiteral("deviceName"), Q(name));
    o.insert(QStringLiteral("displayName"), Q(name));
    o.insert(QStringLiteral("deviceType"), 4);
    o.insert(QStringLiteral("spid"), Q(account));
    o.insert(QStringLiteral("uuid"), Q(GetDeviceUuid()));
    o.insert(QStringLiteral("version"), QString::fromLatin1(kTeamlineVersion));
    o.insert(QStringLiteral("hideBubble"), hideBubble);
    o.insert(QStringLiteral("featureOp"), Q(UInt64ToString(0x80800)));
    // The text holds the OS password: it is handed to the session only and
    // never logged.
    return QJsonDocument(o).toJson().toStdString();
}

// May be null either way: off-session before a session exists or after DropSession, in-session
// once the screen session has ended. Callers must test it.
std::shared_ptr<Session> FileTransferWindow::CurrentSession() const {
    if (offSession_)
        return fileSession_;
    return screenSession_.lock();
}

// The close is put off, so the caller finishes before the window deletes itself. The timer is
// bound to the window and does not fire if that is gone first.
void FileTransferWindow::CloseFTCWindow() {
    QTimer::singleShot(300, this, &QWidget::close);
}

// Lets go of the manager and the session without stopping either. Call StopOwnSession first: it
// needs fileSession_, which is cleared here.
void FileTransferWindow::DropSession() {
    if (fileManager_)
        fileManager_->SetWindow(nullptr);
    // The list reaches the manager (and its icons) by plain pointer: it lets
    // go before the manager may.
    if (fileList_)
        fileList_->Attach(nullptr, nullptr);
    // These are only the window's references. A session being stopped is also held by the reaper
    // until its threads are joined.
    fileManager_.reset();
    fileSession_.reset();
    sessionTasks_.reset();
    if (!offSession_) {
        // In-session there is no Closed state: the panes are disabled so no
        // command reaches a manager the window no longer holds.
        SetPaneControlsEnabled(false);
        toolButton_to_remote->setEnabled(false);
        toolButton_to_local->setEnabled(false);
    }
}

// The order counts: the connection job first, then the Closed state, which ends a transfer dialog
// while its session is still there, then the stop, and last the release.
void FileTransferWindow::OnStopFtcClicked() {
    CancelConnect();
    SetFileSessionState(kStateClosed);
    StopOwnSession();
    DropSession();
    // A stop by the user also forgets the typed credentials, in contrast to a lost connection.
    credentials_ = ConnParam();
}

// A screen session is not this window's to stop, so in-session this does nothing.
void FileTransferWindow::StopOwnSession() {
    if (!offSession_ || !fileSession_)
        return;
    fileSession_->SetOfflineSessionEventListener(nullptr);
    fileSession_->ResetSessionStatusListener();
    // The stop joins the session's threads, any of which may sit in a write
    // to a stalled link: it runs on the reaper, which holds the session
    // until it is done, and the window goes on at once.
    std::shared_ptr<OffSession> session = fileSession_;
    SessionReaper::Post([session] { session->Stop(); });
}

void FileTransferWindow::StopFTC(std::string uuid) {
    // Ignores other computers and a window already closed, so a notice that comes twice is logged
    // once. The next test does the same in-session, where a missing manager shows that the session
    // was dropped before.
    if (uuid != computer_.dev_uuid || (offSession_ && state_ == kStateClosed))
        return;
    if (!offSession_ && !fileManager_)
        return;
    AppendLog(tr("Connection lost. Please try again later.").toStdString(), 2);
    CancelConnect();
    SetFileSessionState(kStateClosed);
    StopOwnSession();
    DropSession();
}

void FileTransferWindow::CloseFTC(std::string uuid) {
    if (uuid == computer_.dev_uuid)
        CloseFTCWindow();
}

void FileTransferWindow::OnReconnectRemoteClicked() {
    // The state changes first: PauseBeforeRetry gives up when it finds the window in the Closed
    // state, so later attempts would not start.
    SetFileSessionState(kStateStarting);
    InitFileSession();
}

void FileTransferWindow::OnRemoteSessionClicked() {
    if (auto data = GetClientData().lock()) {
        SessionLogValues values = data->GetSessionLogValues();
        values.session_type = 1;
        data->SetSessionLogValues(values);
    }
    // The main window raises the computer's screen session or starts one;
    // it takes over the copy it is given.
    LOG_INFO("Remote session requested for {} from the file-transfer window", computer_.dev_uuid);
    if (mainWindow_)
        mainWindow_->ConnectToQxs(new QxsInstanceInfo(computer_));
}

void FileTransferWindow::closeEvent(QCloseEvent* event) {
    // Set before anything else, because ConnectEnded, PauseBeforeRetry and InitFileSession all
    // test it and must not start new work for a window that is going.
    closing_ = true;
    // A connection under way ends with the window, whatever step it is in.
    CancelConnect();
    if (progress_)
        LOG_DEBUG("[{}] FileTransferWindow closing, terminating FileProgress dialog", __func__);
    EndTransferDialog();
    event->accept();
}

// Clearing the pointer takes the ended dialog out of the way of replies: UpdateRemoteModel hands
// them to progress_ for as long as it is set.
void FileTransferWindow::EndTransferDialog() {
    if (progress_)
        progress_->EndTransfer(0);
    progress_ = nullptr;
}

void FileTransferWindow::OnFileProgressNotify(int nType, std::string err) {
    if (nType == 0) {
        // Cleared before the reload, so the listing that comes back fills the pane instead of
        // going to the finished run. The reload is forced because the path has not changed.
        progress_ = nullptr;
        ChangeRemotePath(remotePath_.toStdString(), true);
    } else if (nType == 2) {
        progress_ = nullptr;
        if (!err.empty())
            Question::Message(this, QMessageBox::Information, tr("File Transfer"), Q(err),
                              QMessageBox::Ok);
    }
}

// ---- Settings ----

QString FileTransferWindow::RemoteKeyName(const char* name) const {
    // The suffix gives off-session and in-session windows separate keys, so each remembers its own
    // remote folder for the same computer.
    QString key = QLatin1String(name);
    if (offSession_)
        key += QLatin1String(settingkeys::kOffSessionSuffix);
    return key;
}

// The key joins the signed-in account, the name and the computer's uuid, so two accounts or two
// computers do not share a value. The fallback serves for missing settings as well as for a
// missing value.
QString FileTransferWindow::ReadComputerValue(const QString& key, const QString& fallback) const {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return fallback;
    return settings
        ->Value(UserSettings::ComputerKey(SignedInAccountGroup(), key, Q(computer_.dev_uuid)),
                fallback)
        .toString();
}

void FileTransferWindow::WriteComputerValue(const QString& key, const QVariant& value) {
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(
            UserSettings::ComputerKey(SignedInAccountGroup(), key, Q(computer_.dev_uuid)), value);
}

void FileTransferWindow::LoadHiddenFileSettings() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    // These keys hold no computer uuid, unlike those of ReadComputerValue: the choice applies to
    // every computer, separately for in-session and off-session windows.
    showHiddenLocal_ = settings->Value(LocalHiddenKey(), false).toBool();
    showHiddenRemote_ = settings->Value(RemoteHiddenKey(), false).toBool();
}

QString FileTransferWindow::LocalHiddenKey() const {
    return offSession_ ? QStringLiteral("ShowHiddenFileLocalOffSession")
                       : QStringLiteral("ShowHiddenFileLocalInSession");
}

QString FileTransferWindow::RemoteHiddenKey() const {
    return offSession_ ? QStringLiteral("ShowHiddenFileRemoteOffSession")
                       : QStringLiteral("ShowHiddenFileRemoteInSession");
}

// ---- Panes ----

void FileTransferWindow::InitFileModels() {
    // Local.
    MakeLocalModel();
    for (QTableView* t : {tableView_local, tableView_remote}) {
        t->horizontalHeader()->setSectionsMovable(true);
        t->horizontalHeader()->setDragEnabled(true);
        t->horizontalHeader()->setDragDropMode(QAbstractItemView::DragOnly);
        t->horizontalHeader()->setAcceptDrops(true);
        t->setSortingEnabled(true);
    }
    tableView_local->sortByColumn(0, Qt::AscendingOrder);
    OpenLocalFolder(HomePath());
    FillLocalCombo();

    // Remote. A fill under way belongs to the models that go.
    remoteFill_.active = false;
    // The fill is only marked as over, not ended through EndRemoteFill, which would attach the
    // model about to be deleted. The new generation makes a slice still queued return at once.
    ++remoteFill_.generation;
    delete remoteSortModel_;
    delete remoteModel_;
    remoteModel_ = new QStandardItemModel(0, 3, this);
    remoteModel_->setHorizontalHeaderLabels({tr("Name"), tr("Size"), tr("Date Modified")});
    remoteSortModel_ = new FileListSortModel(this);
    remoteSortModel_->setSourceModel(remoteModel_);
    // Sorting goes by raw values and not by the shown text, by which "10 KB" would come before "9
    // KB".
    remoteSortModel_->setSortRole(FileListSortModel::kSortRole);
    tableView_remote->setModel(remoteSortModel_);
    tableView_remote->sortByColumn(0, Qt::AscendingOrder);
    SizeColumns(tableView_remote, 2);
    // The view got a new selection model with setModel, so this connection has to be made after
    // it, and again for every new model.
    connect(tableView_remote->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateSelectionInfo(1); });

    fileList_ = std::make_unique<FileList>();
    fileList_->Attach(fileManager_->GetIconCache(), fileManager_.get());
    // An empty path means the remote root. ProcFMShares relies on it: when the shares arrive and
    // the path is still empty, it goes on to open the remembered folder.
    remotePath_.clear();
    fileList_->ChangePath("");

    // The watcher and the box connections are made once and kept. This function runs on every
    // reconnect, and a second connect would make each signal act twice.
    if (!watcher_) {
        watcher_ = new QFileSystemWatcher(this);
        connect(watcher_, &QFileSystemWatcher::directoryChanged, this,
                &FileTransferWindow::CheckLocalFolder);
    }
    if (!localComboWired_) {
        localComboWired_ = true;
        connect(comboBox_local_ftc, QOverload<int>::of(&QComboBox::activated), this, [this](int i) {
            OpenLocalFolder(comboBox_local_ftc->itemData(i).toString());
        });
        connect(comboBox_local_ftc->lineEdit(), &QLineEdit::returnPressed, this, [this] {
            const QString typed = comboBox_local_ftc->currentText();
            // A local folder can be checked before it is opened. For a remote one the answer comes
            // later, and ProcFMFolderList shows the error.
            if (!QFileInfo(typed).isDir()) {
                ShowPathError(0, tr("The folder \"%1\" does not exist.").arg(typed));
                return;
            }
            OpenLocalFolder(typed);
        });
    }
}

void FileTransferWindow::MakeLocalModel() {
    QFileSystemModel* old = localModel_;
    QItemSelectionModel* oldSelection = tableView_local->selectionModel();
    localModel_ = new LocalFileModel(this);
    localModel_->setFilter(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::AllDirs |
                           (showHiddenLocal_ ? QDir::Hidden : QDir::Filters()));
    tableView_local->setModel(localModel_);
    // Column 2 is the file type in QFileSystemModel; hiding it leaves the same three columns as in
    // the remote pane.
    tableView_local->hideColumn(2);
    SizeColumns(tableView_local, 3);
    connect(localModel_, &QFileSystemModel::rootPathChanged, this,
            &FileTransferWindow::localRootPathChanged, Qt::UniqueConnection);
    connect(tableView_local->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateSelectionInfo(0); });
    // The view leaves the selection model of its old model to its owner.
    delete oldSelection;
    delete old;
}

// setRootPath emits rootPathChanged when the path is a new one, and localRootPathChanged then
// updates the box, the stored folder and the watcher. Opening the folder already shown emits
// nothing.
void FileTransferWindow::OpenLocalFolder(const QString& path) {
    if (!localModel_)
        return;
    const QModelIndex root = localModel_->setRootPath(path);
    tableView_local->setRootIndex(root);
}

// Offers the folders directly below home. The text is only for show; the full path travels as the
// item's data, which is what choosing an item opens.
void FileTransferWindow::FillLocalCombo() {
    comboBox_local_ftc->clear();
    comboBox_local_ftc->setEditable(true);
    comboBox_local_ftc->setInsertPolicy(QComboBox::NoInsert);
    QFileIconProvider icons;
    const QDir home(HomePath());
    for (const QFileInfo& info :
         home.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase))
        comboBox_local_ftc->addItem(icons.icon(info), info.baseName(), info.absoluteFilePath());
}

void FileTransferWindow::SizeColumns(QTableView* table, int dateColumn) {
    // The columns share the table's width by what they hold: size and date
    // take the width of their widest text (or their title), so they are
    // always whole and in view, and the name takes all the room that is
    // left; only a name longer than that is shown shortened.
    QHeaderView* header = table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(dateColumn, QHeaderView::ResizeToContents);
    // A name cut in the middle keeps its ending, so long names that differ only there, such as
    // part01.zip and part02.zip, can still be told apart.
    table->setTextElideMode(Qt::ElideMiddle);
}

// Pane 0 is the local one and pane 1 the remote one, here and in the other functions that take a
// pane. An empty text hides the line again.
void FileTransferWindow::ShowPathError(int pane, const QString& text) {
    QLabel* label = pane == 0 ? label_localPathError : label_remotePathError;
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void FileTransferWindow::localRootPathChanged(QString csPath) {
    ShowPathError(0, QString());
    comboBox_local_ftc->setCurrentText(csPath);
    WriteComputerValue(QStringLiteral("LastFTCLocal"), csPath);
    WatchLocalParent(csPath);
    UpdateHiddenButton(0);
    tableView_local->clearSelection();
}

// Watches the parent and not the folder itself, since deleting or renaming a folder is a change in
// its parent: for /home/user/docs that is /home/user. The old watch goes first, so there is one at
// a time, and the root, having no parent, gets none.
void FileTransferWindow::WatchLocalParent(const QString& path) {
    if (!watcher_)
        return;
    const QStringList watched = watcher_->directories();
    if (!watched.isEmpty())
        watcher_->removePaths(watched);
    QFileInfo info(path);
    if (info.exists() && !info.isRoot()) {
        const QString parent = info.absoluteDir().absolutePath();
        if (!parent.isEmpty())
            watcher_->addPath(parent);
    }
}

// Called for any change in the watched parent, mostly one that does not concern the shown folder,
// so it acts only when that folder is no longer there.
void FileTransferWindow::CheckLocalFolder() {
    if (localModel_ && !QFileInfo(localModel_->rootPath()).isDir()) {
        LOG_ERROR("Current path not exist, switch to home");
        OpenLocalFolder(HomePath());
    }
}

void FileTransferWindow::OnLocalTableClicked(const QModelIndex& index) {
    if (localModel_ && index.isValid())
        LOG_DEBUG("{} selected", localModel_->filePath(index).toStdString());
}

void FileTransferWindow::OnLocalTableDoubleClicked(const QModelIndex& index) {
    if (localModel_ && index.isValid() && localModel_->isDir(index))
        OpenLocalFolder(localModel_->filePath(index));
}

void FileTransferWindow::OnLocalParentClicked() {
    if (!localModel_)
        return;
    // At the top of the file system the parent index is invalid and the button does nothing.
    const QModelIndex parent = tableView_local->rootIndex().parent();
    if (parent.isValid())
        OpenLocalFolder(localModel_->filePath(parent));
}

void FileTransferWindow::OnLocalHomeClicked() {
    OpenLocalFolder(HomePath());
}

void FileTransferWindow::OnLocalRefreshClicked() {
    if (!localModel_)
        return;
    // The file-system model keeps what it read of a file until the file's
    // folder changes: a file that grew since (one still being written when
    // it was listed) would keep its old size. A new model reads every entry
    // again; the user's sort stays.
    const QString path = localModel_->rootPath();
    // The sort column and order are read before MakeLocalModel puts a new model under the view,
    // and applied again afterwards.
    const QHeaderView* header = tableView_local->horizontalHeader();
    const int section = header->sortIndicatorSection();
    const Qt::SortOrder order = header->sortIndicatorOrder();
    MakeLocalModel();
    tableView_local->sortByColumn(section, order);
    OpenLocalFolder(path);
}

void FileTransferWindow::OnLocalHiddenClicked() {
    if (!localModel_)
        return;
    showHiddenLocal_ = !showHiddenLocal_;
    UpdateHiddenButton(0);
    // A selected hidden file may drop out of the list with the new filter, so the selection and
    // the current row go first.
    tableView_local->clearSelection();
    tableView_local->setCurrentIndex(QModelIndex());
    QDir::Filters filter = localModel_->filter();
    if (showHiddenLocal_)
        filter |= QDir::Hidden;
    else
        filter &= ~QDir::Hidden;
    localModel_->setFilter(filter);
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(LocalHiddenKey(), showHiddenLocal_);
}

// Needs no new listing: the file list still has all entries, and FillRemoteSlice leaves the hidden
// ones out or takes them in when the rows are filled again.
void FileTransferWindow::OnRemoteHiddenClicked() {
    if (!fileList_)
        return;
    showHiddenRemote_ = !showHiddenRemote_;
    UpdateHiddenButton(1);
    RefreshRemoteModel(true);
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(RemoteHiddenKey(), showHiddenRemote_);
}

bool FileTransferWindow::RemoteListsHidden() const {
    if (offSession_)
        return fileSession_ && OffSessionListsHidden();
    std::shared_ptr<Session> session = screenSession_.lock();
    return session && session->IsFeatureSupported(72);
}

// fileSession_ must not be null here; RemoteListsHidden tests it before calling.
bool FileTransferWindow::OffSessionListsHidden() const {
    return fileSession_->IsFeatureSupported(static_cast<uint64_t>(kOffFeatureHiddenFiles));
}

void FileTransferWindow::UpdateHiddenButton(int pane) {
    QToolButton* button = pane == 0 ? toolButton_local_hidden : toolButton_remote_hidden;
    const bool shown = pane == 0 ? showHiddenLocal_ : showHiddenRemote_;
    if (pane == 0) {
        // The button is of use only inside a folder: locally it is off at "/", and remotely at the
        // root, without a manager, or when the session cannot list hidden files.
        button->setEnabled(localModel_ && localModel_->rootPath() != QLatin1String("/"));
    } else {
        button->setEnabled(!remotePath_.isEmpty() && fileManager_ && RemoteListsHidden());
    }
    button->setStyleSheet(ButtonImages(shown ? QStringLiteral(":/png/FileTransfer/file_show_icon")
                                             : QStringLiteral(":/png/FileTransfer/file_hidden_icon")));
    button->setToolTip(shown ? tr("Current: Show Hidden Files\nClick to hide")
                             : tr("Current: Don't Show Hidden Files\nClick to show"));
    button->setAccessibleName(tr("Show hidden files"));
}

void FileTransferWindow::UpdateSelectionInfo(int pane) {
    QTableView* table = pane == 0 ? tableView_local : tableView_remote;
    QToolButton* button = pane == 0 ? toolButton_to_remote : toolButton_to_local;
    QLabel* label = pane == 0 ? label_localSize : label_remoteSize;
    if (!table->selectionModel())
        return;
    const QModelIndexList rows = table->selectionModel()->selectedRows(0);
    // Without a manager nothing can be transferred, so the button stays closed whatever is
    // selected.
    if (rows.isEmpty() || !fileManager_) {
        button->setEnabled(false);
        label->clear();
        return;
    }
    uint64_t total = 0;
    for (const QModelIndex& row : rows) {
        if (pane == 0) {
            // Local folders count as selected but add no bytes: two files of 1000 and 500 bytes
            // and one folder give "3 files selected" with the size of 1500 bytes.
            if (!localModel_->isDir(row))
                total += static_cast<uint64_t>(localModel_->size(row));
        } else if (fileList_) {
            const int listIndex = RemoteListIndex(row);
            if (listIndex >= 0)
                total += fileList_->GetFileSize(kListAll, static_cast<unsigned>(listIndex));
        }
    }
    const int n = rows.size();
    label->setText(QStringLiteral("%1 file%2 selected, %3")
                       .arg(n)
                       .arg(n >= 2 ? QStringLiteral("s") : QString())
                       .arg(Q(FormatByteSize(total))));
    button->setEnabled(pane == 0 ? IsUploadAllowed() : IsDownloadAllowed());
}

// Translates a row of the view into an index of the file list, or -1. The three numberings differ,
// since the view is sorted and hidden entries are left out: with entry 1 of 0 to 2 hidden, entry 2
// sits in model row 1, and the index stored with the row still gives 2.
int FileTransferWindow::RemoteListIndex(const QModelIndex& proxyIndex) const {
    if (!remoteSortModel_ || !proxyIndex.isValid())
        return -1;
    const QModelIndex source = remoteSortModel_->mapToSource(proxyIndex);
    const QVariant v = remoteModel_->index(source.row(), 0).data(Qt::UserRole);
    return v.isValid() ? v.toInt() : -1;
}

// Moves the remote pane to another folder; an empty path is the root. The same path is ignored
// unless force is set, which is how a refresh is asked for. The pane stays empty until a reply
// fills it.
void FileTransferWindow::ChangeRemotePath(const std::string& path, bool force) {
    if (!fileList_ || !fileManager_)
        return;
    const QString qpath = Q(path);
    if (qpath == remotePath_ && !force)
        return;
    ShowPathError(1, QString());
    // Done before EndRemoteFill, so a sort model detached by a running fill is given an empty
    // model and does not first sort rows that are about to go.
    remoteModel_->removeRows(0, remoteModel_->rowCount());
    // A fill of the folder left stops here.
    EndRemoteFill();
    fileList_->ChangePath(path);
    // Carries the new path to the remote box, whose text follows this signal once FillRemoteCombo
    // has connected it.
    emit rootPathChanged(qpath);
    remotePath_ = qpath;
    UpdateHiddenButton(1);
    std::string root;
    std::string folder;
    fileList_->GetPaths(root, folder);
    // The root and the folder are stored next to the path because ProcFMShares hands them back to
    // the file list through SetPaths before it opens the path again.
    WriteComputerValue(RemoteKeyName("LastFTCRemote"), qpath);
    WriteComputerValue(RemoteKeyName("LastFTCRoot"), Q(root));
    WriteComputerValue(RemoteKeyName("LastFTCFolder"), Q(folder));
    tableView_remote->clearSelection();
}

void FileTransferWindow::RefreshRemoteModel(bool clear) {
    if (!fileList_ || !remoteModel_)
        return;
    // The rows are filled while the sort model is detached: attached, every
    // appended row went through the sort model's and the view's insertion
    // handling one by one, which was most of the time a large listing took.
    // Re-attaching resets the view once, and the sort model, sorting as it
    // takes the rows, sorts them once by the view's column and order.
    if (!remoteFill_.active) {
        remoteSortModel_->setSourceModel(nullptr);
        remoteFill_.active = true;
    }
    // Takes the place of a fill still under way: its queued slice finds another number and
    // returns, while the sort model stays detached for the new fill.
    ++remoteFill_.generation;
    if (clear)
        remoteModel_->removeRows(0, remoteModel_->rowCount());
    // The list kind that kListAuto stands for is settled here once and kept, so all slices of a
    // fill read the same list.
    remoteFill_.count = fileList_->GetCount(kListAuto, nullptr, &remoteFill_.kind);
    remoteFill_.next = 0;
    // The first slice runs at once, so a short listing is complete when this returns; only a long
    // one goes on from the event loop.
    FillRemoteSlice(remoteFill_.generation);
}

void FileTransferWindow::FillRemoteSlice(uint64_t generation) {
    if (!remoteFill_.active || generation != remoteFill_.generation || !fileList_)
        return;
    // About one frame's time per slice; the last slice and the sort that
    // follows it run together, so a full model is a sorted one.
    constexpr qint64 kSliceMs = 16;
    QElapsedTimer slice;
    slice.start();
    STDRIVEINFO entry;
    while (remoteFill_.next < remoteFill_.count) {
        const unsigned i = remoteFill_.next++;
        // Attribute bit 0x02 marks a hidden entry. It is skipped unless hidden files are shown, so
        // rows and list entries need not match in number.
        if (fileList_->GetFileInfo(static_cast<int>(i), entry, remoteFill_.kind) &&
            (!(entry.attributes & 0x02) || showHiddenRemote_))
            AddRemoteRow(entry);
        // The clock is read only after every 256th entry. With 600 entries that is after entries
        // 255 and 511; if 16 ms are over at 255, the next slice starts at 256. With nothing left
        // to read no slice is queued, and the fill ends right here.
        if ((i & 255) == 255 && remoteFill_.next < remoteFill_.count && slice.elapsed() >= kSliceMs) {
            QTimer::singleShot(0, this, [this, generation] { FillRemoteSlice(generation); });
            return;
        }
    }
    EndRemoteFill();
}

// Ends a fill, finished or broken off, and gives the view its model back. Raising the generation
// makes a slice still queued harmless; with no fill under way nothing happens.
void FileTransferWindow::EndRemoteFill() {
    if (!remoteFill_.active)
        return;
    remoteFill_.active = false;
    ++remoteFill_.generation;
    remoteSortModel_->setSourceModel(remoteModel_);
}

void FileTransferWindow::AddRemoteRow(const STFILEINFO& entry) {
    const bool folder = (entry.attributes & 0x10) != 0;
    auto* name = new QStandardItem(Q(entry.name));
    // Each column carries its raw value in the sort role and its formatted text for display: the
    // name itself, the size in bytes, the time as a number. For a folder the size text stays
    // empty.
    name->setData(Q(entry.name), FileListSortModel::kSortRole);
    if (entry.iconIndex >= 0 && fileManager_) {
        const QPixmap icon = RemoteIcon(entry.iconIndex);
        if (!icon.isNull())
            name->setData(icon, Qt::DecorationRole);
    }
    auto* size = new QStandardItem(folder ? QString() : Q(FormatByteSize(entry.size)));
    size->setData(QVariant::fromValue<qulonglong>(entry.size), FileListSortModel::kSortRole);
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    const uint64_t time = entry.modifyTime;
    auto* date = new QStandardItem(Q(FormatFileTimeText(&time)));
    date->setData(QVariant::fromValue<qulonglong>(time), FileListSortModel::kSortRole);
    // The index into the file list goes with the row through sorting and filtering;
    // RemoteListIndex reads it from the name column.
    for (QStandardItem* item : {name, size, date})
        item->setData(entry.listIndex, Qt::UserRole);
    remoteModel_->appendRow({name, size, date});
}

QPixmap FileTransferWindow::RemoteIcon(int index) {
    if (!fileManager_)
        return QPixmap();
    const QImage image = fileManager_->GetIconCache()->GetIcon(index);
    // A slot without a picture also loses its stored pixmap, so an old one does not turn up again
    // later.
    if (image.isNull()) {
        remoteIcons_.remove(index);
        return QPixmap();
    }
    // One pixmap per cache slot: a slot whose picture changed gets a new one.
    auto it = remoteIcons_.find(index);
    // The cache key of a QImage changes with its content, which tells a replaced picture from the
    // same one. Rows with the same icon then share one pixmap instead of converting the image for
    // each row.
    if (it == remoteIcons_.end() || it->first != image.cacheKey())
        it = remoteIcons_.insert(index, qMakePair(image.cacheKey(), QPixmap::fromImage(image)));
    return it->second;
}

void FileTransferWindow::FillRemoteCombo() {
    const unsigned drives = fileList_->GetCount(kListDrives);
    if (static_cast<int>(drives) == comboBox_remote_ftc->count())
        return;
    comboBox_remote_ftc->clear();
    comboBox_remote_ftc->setEditable(true);
    comboBox_remote_ftc->setInsertPolicy(QComboBox::NoInsert);
    STDRIVEINFO drive;
    for (unsigned i = 0; i < drives; ++i) {
        if (!fileList_->GetFileInfo(static_cast<int>(i), drive, kListDrives))
            continue;
        QIcon icon;
        if (drive.iconIndex >= 0)
            icon = QIcon(RemoteIcon(drive.iconIndex));
        const std::string path =
            fileList_->GetFilePath(kListDrives, static_cast<int>(i), nullptr, nullptr, nullptr, false);
        comboBox_remote_ftc->addItem(icon, Q(drive.name), Q(path));
    }
    // Connected once, although the box may be filled many times. It waits for the first drives
    // because only from then on is there something to choose.
    if (!remoteComboWired_) {
        remoteComboWired_ = true;
        connect(comboBox_remote_ftc, QOverload<int>::of(&QComboBox::activated), this, [this](int i) {
            ChangeRemotePath(comboBox_remote_ftc->itemData(i).toString().toStdString(), false);
        });
        connect(this, &FileTransferWindow::rootPathChanged, comboBox_remote_ftc,
                &QComboBox::setCurrentText);
        connect(comboBox_remote_ftc->lineEdit(), &QLineEdit::returnPressed, this, [this] {
            ChangeRemotePath(comboBox_remote_ftc->currentText().toStdString(), false);
        });
    }
}

void FileTransferWindow::OnRemoteTableClicked(const QModelIndex& index) {
    if (!index.isValid())
        return;
    const QModelIndex source = remoteSortModel_->mapToSource(index);
    LOG_DEBUG("{} selected", remoteModel_->index(source.row(), 0).data().toString().toStdString());
}

void FileTransferWindow::OnRemoteTableDoubleClicked(const QModelIndex& index) {
    if (!fileList_ || !fileManager_)
        return;
    const int listIndex = RemoteListIndex(index);
    // A double click on a file does nothing; only folders are opened.
    if (listIndex < 0 || !fileList_->IsFolder(kListAuto, listIndex))
        return;
    ChangeRemotePath(fileList_->GetFilePath(kListAuto, listIndex, nullptr, nullptr, nullptr, false),
                     false);
}

void FileTransferWindow::OnRemoteParentClicked() {
    // The first entry of the folder list is where this button leads; with an empty list there is
    // nowhere to go.
    if (!fileList_ || !fileManager_ || fileList_->GetCount(kListFolders) == 0)
        return;
    ChangeRemotePath(fileList_->GetFilePath(kListFolders, 0, nullptr, nullptr, nullptr, false),
                     false);
}

void FileTransferWindow::OnRemoteHomeClicked() {
    ChangeRemotePath("", true);
}

void FileTransferWindow::OnRemoteRefreshClicked() {
    ChangeRemotePath(remotePath_.toStdString(), true);
}

// Folder operations and transfers come with the transfer dialog.
void FileTransferWindow::OnToRemoteClicked() { DoFileTransfer(0, 1); }
void FileTransferWindow::OnToLocalClicked() { DoFileTransfer(1, 0); }
void FileTransferWindow::OnLocalFolderClicked() { DoFileNewFolder(0); }
void FileTransferWindow::OnRemoteFolderClicked() { DoFileNewFolder(1); }
void FileTransferWindow::OnLocalTrashClicked() { DoFileDelete(0); }
void FileTransferWindow::OnRemoteTrashClicked() { DoFileDelete(1); }

// ---- Replies ----

namespace {
// A reply is made on the thread that parsed it, and a listing of tens of
// thousands of entries is as many blocks of that thread's heap. Freed on the
// GUI thread, each block waits for the heap's lock, which the parsing thread
// holds while it reads the next reply: on a loaded machine the windows stood
// still for over a second. The reply is freed on the reaper thread instead.
struct FreeOffGuiThread {
    void operator()(FM_ParamBase* reply) const {
        SessionReaper::Post([reply] { delete reply; });
    }
};
}  // namespace

// Takes over the reply, which is freed on every way out, including the early returns. The handlers
// get a plain pointer for the length of the call and must not keep it. While a run is going, the
// listings and folder answers it asked for go to its dialog and leave the pane alone.
void FileTransferWindow::UpdateRemoteModel(FM_ParamBase* pRtn) {
    std::unique_ptr<FM_ParamBase, FreeOffGuiThread> reply(pRtn);
    if (!reply)
        return;
    LOG_DEBUG("UpdateRemoteModel {}", reply->m_nType);
    if (!fileList_ || !fileManager_)
        return;
    const bool transferring = progress_ && progress_->IsTransferring();
    switch (reply->m_nType) {
    case kFMShares: ProcFMShares(static_cast<FM_ParamShares*>(reply.get())); break;
    case kFMFiles:
        if (transferring)
            progress_->OnFileMgrResponse(reply.get());
        else
            ProcFMFolderList(static_cast<FM_ParamFiles*>(reply.get()));
        break;
    case kFMDownload:
    case kFMUpload:
        if (!progress_) {
            LOG_ERROR("[{}] Empty FileProgress object pointer!", __func__);
            break;
        }
        progress_->OnFileMgrResponse(reply.get());
        // An upload may have put a file into the shown folder, so it is listed again; a download
        // changes nothing on the remote side.
        if (reply->m_nType == kFMUpload)
            ChangeRemotePath(remotePath_.toStdString(), true);
        break;
    case kFMDeleteFile: {
        if (transferring)
            break;
        // The box waits in a loop of its own, in which further replies are
        // handled: a failure that comes while it is open is not shown again
        // (the agent may send failures unasked, each would nest one more).
        if (reply->m_nResult != 0 && !replyErrorOpen_) {
            replyErrorOpen_ = true;
            const QuestionResult shown =
                Question::Message(this, QMessageBox::Warning, windowTitle(),
                                  tr("Operation error (%1).").arg(reply->m_nResult));
            // The window was closed while the box was open, so its members must not be touched any
            // more; the reply is a local and is still freed.
            if (shown.Gone())
                return;
            replyErrorOpen_ = false;
        }
        // Listed again after a failure too, since some of the files may have been deleted before
        // the error.
        ChangeRemotePath(remotePath_.toStdString(), true);
        break;
    }
    case kFMRenameFile:
        if (!transferring)
            ChangeRemotePath(remotePath_.toStdString(), true);
        break;
    case kFMNewFolder:
        if (transferring)
            progress_->OnFileMgrResponse(reply.get());
        else
            ChangeRemotePath(remotePath_.toStdString(), true);
        break;
    case kFMPathChg:
        if (transferring)
            progress_->OnFileMgrResponse(reply.get());
        break;
    default: break;
    }
}

void FileTransferWindow::ProcFMShares(FM_ParamShares* reply) {
    if (!fileList_->FillShares(reply)) {
        LOG_ERROR("Handle FM response failed!! (shares)...");
        return;
    }
    FillRemoteCombo();
    // Inside a folder a new list of shares concerns only the drive box; the rows shown belong to
    // the folder.
    if (!remotePath_.isEmpty())
        return;
    // The flag separates the first root listing of a connection, which leads on to the remembered
    // folder, from later ones, which are shown.
    if (remoteFolderRestored_) {
        RefreshRemoteModel(true);
        return;
    }
    LOG_DEBUG("remote root ready, restore previous folder.. ");
    // Set before the path changes. If the remembered folder is empty, the forced change asks for
    // the root once more, and the next shares reply finds the flag set and fills the pane instead
    // of restoring again.
    remoteFolderRestored_ = true;
    const QString root = ReadComputerValue(RemoteKeyName("LastFTCRoot"), QString());
    const QString folder = ReadComputerValue(RemoteKeyName("LastFTCFolder"), QString());
    const QString last = ReadComputerValue(RemoteKeyName("LastFTCRemote"), QString());
    fileList_->SetPaths(root.toStdString(), folder.toStdString());
    ChangeRemotePath(last.toStdString(), true);
}

void FileTransferWindow::ProcFMFolderList(FM_ParamFiles* reply) {
    if (reply->m_nResult == kFMListFailed) {
        const QString missing = remotePath_;
        // Not forced, so a failed listing of the root itself does not ask for the root again and
        // again. The path is copied beforehand because this call replaces it, and the message is
        // shown afterwards because this call clears it.
        ChangeRemotePath("", false);
        if (!missing.isEmpty())
            ShowPathError(1, tr("The folder \"%1\" does not exist on the remote computer.")
                                 .arg(missing));
        return;
    }
    // A reply the file list does not accept leaves the pane as it is.
    if (fileList_->FillFolder(reply))
        RefreshRemoteModel(true);
}
