/*
 * Lets the user move USB devices between this computer and the remote one, showing the local
 * devices in a list and the attached ones in a tree grouped by the computer that holds them. A
 * click in either view becomes the single request in progress: the row moves at once, the lists
 * are disabled, a worker sends the request, and the outcome confirms the row or moves it back.
 * Session callbacks and worker results are posted to the GUI thread, which owns the models and
 * widgets. Serial numbers tell the current request from finished ones, and the list is asked for
 * again after a success. Attach outcomes are also queued as reports and sent one at a time.
 */
#include "usb/DeviceRedirectionDialog.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>
#include <strings.h>

#include "cloud/RestLogMask.h"
#include "common/CrossThread.h"
#include "common/LogLimiter.h"
#include "common/Logger.h"
#include "common/Question.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "usb/CustomEventFilter.h"
#include "usb/DeviceDelegate.h"


namespace {

// A failure state is its request state with 0x80 added: 0x81 is a failed attach (1) and 0x82 a
// failed detach (2). UpdateAtachingUI tests that bit to decide whether the lists are enabled
// again, so a new failure state must carry it.
constexpr uint8_t kStateDone = 0;
constexpr uint8_t kStateAttach = 1;
constexpr uint8_t kStateDetach = 2;
constexpr uint8_t kStateAttachFailed = 0x81;
constexpr uint8_t kStateDetachFailed = 0x82;

// Compares the sizes first, so a prefix does not match: "AB1" equals "ab1" but not "ab12". Two
// empty strings are equal. Used for computer and hardware ids, which may arrive in a different
// letter case.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

// Plain pointers to widgets that Qt's parent chain deletes. Freeing the Form frees none of them.
struct DeviceRedirectionDialog::Form {
    QVBoxLayout* verticalLayout = nullptr;
    QWidget* widget = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QWidget* widgetlocal = nullptr;
    QVBoxLayout* verticalLayout_2 = nullptr;
    QLabel* label_local = nullptr;
    QListView* listView_local = nullptr;
    QWidget* widget_remote = nullptr;
    QVBoxLayout* verticalLayout_3 = nullptr;
    QLabel* label_remote = nullptr;
    QTreeView* treeView_remote = nullptr;
    QPushButton* pushButton_OK = nullptr;
};

// The session is held as a callable that returns the session object, or null once it has gone.
// Each use therefore calls it again and checks the result instead of keeping the object for the
// dialog's lifetime.
DeviceRedirectionDialog::DeviceRedirectionDialog(RemoteUSBSessionLock session, QWidget* parent,
                                                 const Timing& timing,
                                                 UsbDeviceMonitor::EventSource hotplugEvents)
    : QDialog(parent),
      session_(std::move(session)),
      timing_(timing),
      monitor_(this, std::move(hotplugEvents)) {
    Construct();
}

// The order matters: the form, models and views must exist before the listener is registered,
// because from then on the session may call in. The timers start last.
void DeviceRedirectionDialog::Construct() {
    ui_ = std::make_unique<Form>();
    link_ = std::make_shared<Link>();
    // Workers reach the dialog through this shared link rather than through a captured this. They
    // hold their own reference, so the link outlives the dialog and then reports a null pointer.
    link_->dialog = this;
    ResetAttachInfo();
    remoteModel_ = new QStandardItemModel(this);
    localModel_ = new QStandardItemModel(this);
    RegisterDeviceRowTypes();
    // Closing deletes the dialog, so it has to be created on the heap, and a pointer to it must
    // not be used after the OK button or a disabled feature has closed it.
    setAttribute(Qt::WA_DeleteOnClose);
    BuildForm();
    InitUI();
    connect(&monitor_, &UsbDeviceMonitor::usbDeviceChanged, this,
            [this](const QString& action, const QString& node) { OnUsbDeviceChanged(action, node); },
            Qt::DirectConnection);
    initTimer_.setObjectName(QStringLiteral("initTimer"));
    statusTimer_.setObjectName(QStringLiteral("statusTimer"));
    // Both timers fire once per start. CheckRemoteUSBStatus starts the status timer again itself,
    // so a slow check cannot pile up further timeouts.
    initTimer_.setSingleShot(true);
    statusTimer_.setSingleShot(true);
    connect(&initTimer_, &QTimer::timeout, this, &DeviceRedirectionDialog::CheckInitTimeout);
    connect(&statusTimer_, &QTimer::timeout, this, &DeviceRedirectionDialog::CheckRemoteUSBStatus);
    ResetAttachInfo();
    if (auto ops = session_ ? session_() : nullptr) {
        // Read before the listener is set, so that the first status response is compared with the
        // session's real status and not with the member's initial value.
        status_.store(ops->DeviceRedirectionStatus());
        ops->SetRemoteUSBUIListener(this);
    }
    statusTimer_.start(timing_.statusPollMs);
    initTimer_.start(timing_.initTimeoutMs);
}

DeviceRedirectionDialog::~DeviceRedirectionDialog() {
    // First, so no session thread calls into a dialog being torn down.
    if (auto ops = session_ ? session_() : nullptr)
        ops->ResetRemoteUSBUIListener();
    {
        // A worker holds this mutex from its look at the pointer until its Post has returned.
        // Taking it here means that a worker has either finished posting or will find null;
        // without it the dialog could be deleted between the two steps.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->dialog = nullptr;
    }
    initTimer_.stop();
    statusTimer_.stop();
    remoteModel_->clear();
    localModel_->clear();
    {
        std::lock_guard<std::mutex> lock(reportMutex_);
        pendingReports_.clear();
    }
}

// Builds the widgets by hand: local list on the left, remote tree on the right, OK button below.
// No data is attached here; InitUI does that and relies on these pointers being set.
void DeviceRedirectionDialog::BuildForm() {
    setObjectName(QStringLiteral("DeviceRedirectionDialog"));
    resize(618, 392);
    setWindowTitle(tr("Device Redirection"));
    Form& f = *ui_;
    f.verticalLayout = new QVBoxLayout(this);
    f.verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    f.widget = new QWidget(this);
    f.widget->setObjectName(QStringLiteral("widget"));
    f.horizontalLayout = new QHBoxLayout(f.widget);
    f.horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    f.widgetlocal = new QWidget(f.widget);
    f.widgetlocal->setObjectName(QStringLiteral("widgetlocal"));
    f.verticalLayout_2 = new QVBoxLayout(f.widgetlocal);
    f.verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    f.label_local = new QLabel(tr("Local Devices"), f.widgetlocal);
    f.label_local->setObjectName(QStringLiteral("label_local"));
    // The fixed vertical policy keeps the heading at its own height, so that extra height goes to
    // the list below it. The remote heading does the same.
    f.label_local->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    f.listView_local = new QListView(f.widgetlocal);
    f.listView_local->setObjectName(QStringLiteral("listView_local"));
    f.verticalLayout_2->addWidget(f.label_local);
    f.verticalLayout_2->addWidget(f.listView_local);

    f.widget_remote = new QWidget(f.widget);
    f.widget_remote->setObjectName(QStringLiteral("widget_remote"));
    f.verticalLayout_3 = new QVBoxLayout(f.widget_remote);
    f.verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
    f.label_remote = new QLabel(tr("Remote Devices (maximum 4 devices)"), f.widget_remote);
    f.label_remote->setObjectName(QStringLiteral("label_remote"));
    f.label_remote->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    f.treeView_remote = new QTreeView(f.widget_remote);
    f.treeView_remote->setObjectName(QStringLiteral("treeView_remote"));
    f.treeView_remote->setRootIsDecorated(false);
    f.verticalLayout_3->addWidget(f.label_remote);
    f.verticalLayout_3->addWidget(f.treeView_remote);

    f.horizontalLayout->addWidget(f.widgetlocal);
    f.horizontalLayout->addWidget(f.widget_remote);

    f.pushButton_OK = new QPushButton(tr("OK"), this);
    f.pushButton_OK->setObjectName(QStringLiteral("pushButton_OK"));
    f.pushButton_OK->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    f.pushButton_OK->setLayoutDirection(Qt::LeftToRight);
    f.verticalLayout->addWidget(f.widget);
    f.verticalLayout->addWidget(f.pushButton_OK, 0, Qt::AlignRight);
    connect(f.pushButton_OK, &QPushButton::clicked, this, &DeviceRedirectionDialog::OnOkClicked);
}

// Returns a copy taken under the lock, so callers can log or make session calls with it without
// holding attachMutex_.
std::string DeviceRedirectionDialog::AttachId() {
    std::lock_guard<std::mutex> lock(attachMutex_);
    return attachId_;
}

// Joins models, delegates, hover filters and views. The delegates and models must be in place
// before UpdateList runs, since it fills the models and clears the hover state of both delegates.
void DeviceRedirectionDialog::InitUI() {
    QListView* local = ui_->listView_local;
    QTreeView* remote = ui_->treeView_remote;
    localDelegate_ = new DeviceDelegate(local, this);
    remoteDelegate_ = new DeviceDelegate(remote, this);
    // The remote delegate needs the session's computer id to tell this session's rows from those
    // of other computers. Without a session the id is left as it was.
    if (auto ops = session_ ? session_() : nullptr) {
        const std::string uuid = ops->RemoteComputerUuid();
        localDelegate_->SetComputerUuid(uuid);
        remoteDelegate_->SetComputerUuid(uuid);
    }
    localFilter_ = std::make_unique<CustomEventFilter>(local);
    remoteFilter_ = std::make_unique<CustomEventFilter>(remote);
    remote->setModel(remoteModel_);
    remote->setItemDelegate(remoteDelegate_);
    local->setModel(localModel_);
    local->setItemDelegate(localDelegate_);

    // A direct connection moves the overlay button within the same mouse event that changed the
    // hovered row, so it does not lag behind on the previous row.
    connect(localDelegate_, &DeviceDelegate::hoverChanged, this, [this] {
        localDelegate_->UpdateRedirectButton(ui_->listView_local);
        update();
    }, Qt::DirectConnection);
    // Redirect and detach share one slot; the bool sent with the signal tells them apart.
    connect(localDelegate_, &DeviceDelegate::onRedirectButtonClicked, this,
            &DeviceRedirectionDialog::ProcessAttachUSBDevice);
    connect(remoteDelegate_, &DeviceDelegate::onDetachButtonClicked, this,
            &DeviceRedirectionDialog::ProcessAttachUSBDevice);
    connect(remoteDelegate_, &DeviceDelegate::onAutoRedirectButtonClicked, this,
            &DeviceRedirectionDialog::ProcessAutoRedirect);
    connect(remoteDelegate_, &DeviceDelegate::hoverChanged, this, [this] {
        remoteDelegate_->UpdateRemoteButtons(ui_->treeView_remote);
        update();
    }, Qt::DirectConnection);
    // The tree stays fully expanded. A rebuild expands once at its end
    // instead of after every row, which would lay the tree out per row.
    const auto expand = [this, remote] {
        if (!rebuilding_)
            remote->expandAll();
    };
    // These slots run inside the model call that changed the rows, often while listMutex_ is held.
    // That mutex is not recursive, so a slot connected here must not lock it or the GUI thread
    // would block on itself.
    connect(remoteModel_, &QStandardItemModel::rowsInserted, remote, expand, Qt::DirectConnection);
    connect(remoteModel_, &QStandardItemModel::rowsRemoved, remote, expand, Qt::DirectConnection);

    UpdateList();

    // Mouse tracking makes Qt deliver moves with no button pressed. Without it the hovered row
    // would change only while a button is held down.
    local->viewport()->setAttribute(Qt::WA_Hover);
    local->viewport()->setAttribute(Qt::WA_MouseTracking);
    local->setAttribute(Qt::WA_MouseTracking);
    local->setSelectionMode(QAbstractItemView::NoSelection);
    // Rows are as wide as their view, so a horizontal bar would only ever
    // scroll the painted rows' right margin.
    local->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The filter sits on the viewport because that child widget, not the view itself, receives the
    // mouse events over the rows. Its leave signal hides the buttons once the mouse is outside.
    local->viewport()->installEventFilter(localFilter_.get());
    connect(localFilter_.get(), &CustomEventFilter::leaveViewport, localDelegate_,
            &DeviceDelegate::clearHoverState);

    remote->expandAll();
    remote->viewport()->setAttribute(Qt::WA_Hover);
    remote->viewport()->setAttribute(Qt::WA_MouseTracking);
    remote->setAttribute(Qt::WA_MouseTracking);
    remote->setHeaderHidden(true);
    remote->setSelectionMode(QAbstractItemView::NoSelection);
    remote->setEditTriggers(QAbstractItemView::NoEditTriggers);
    remote->setRootIsDecorated(false);
    // With no indentation and no root decoration, device rows start at the same left edge as their
    // group row.
    remote->setIndentation(0);
    remote->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    remote->viewport()->installEventFilter(remoteFilter_.get());
    connect(remoteFilter_.get(), &CustomEventFilter::leaveViewport, remoteDelegate_,
            &DeviceDelegate::clearHoverState);
    // The empty tips are placed by the viewport's size, which is only known
    // once the dialog is laid out and follows its resizing.
    remote->viewport()->installEventFilter(this);
}

// The tips were first placed during construction, before the layout gave the viewport its size.
// This places them again now that the dialog is being shown.
void DeviceRedirectionDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    UpdateEmptyTips();
}

// Only watches for resizes of the remote viewport; the event is passed on to the base class in
// every case, so the view still handles it.
bool DeviceRedirectionDialog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && ui_ && watched == ui_->treeView_remote->viewport())
        UpdateEmptyTips();
    return QDialog::eventFilter(watched, event);
}

// Leaves the dialog with no request in progress: empty id, action -1 (0 is attach, 1 is detach)
// and no time waited. The serial numbers are left alone, so a late result of the old request can
// still be recognised.
void DeviceRedirectionDialog::ResetAttachInfo() {
    std::lock_guard<std::mutex> lock(attachMutex_);
    attachId_.clear();
    attachAction_ = -1;
    waitTime_ = 0;
}

// A session that has gone counts as not ready.
bool DeviceRedirectionDialog::IsRemoteOPReady() {
    auto ops = session_ ? session_() : nullptr;
    return ops && ops->IsRemoteUSBSessionReady();
}

void DeviceRedirectionDialog::OnOkClicked() { close(); }

// ---- Status ----

void DeviceRedirectionDialog::CheckRemoteUSBStatus() {
    // Polls until the feature is enabled. Once it is, the init timeout is cancelled and the first
    // device list is asked for; the rows arrive later through OnRemoteUSBUpdateList.
    if (IsRemoteUSBEnabled()) {
        initTimer_.stop();
        if (auto ops = session_ ? session_() : nullptr) {
            ops->InqueryRemoteUSBList();
            ops->CreateAutoRedirectHelperWhenDialogReady();
        } else {
            LOG_ERROR("[RemoteUSB] Failed to query usb list due to empty session ctrol object..");
        }
    }
    // A status of 2 or less counts as not enabled, as in OnRemoteUSBStatusResponse, so polling
    // goes on. From 3 upwards the timer is not started again.
    if (status_.load() <= 2)
        statusTimer_.start(timing_.statusPollMs);
}

// Ends the polling when the feature was not enabled in time. The dialog itself stays open, and a
// later status or list callback is still handled.
void DeviceRedirectionDialog::CheckInitTimeout() {
    LOG_ERROR("[RemoteUSB] Init timeout...");
    statusTimer_.stop();
}

void DeviceRedirectionDialog::OnRemoteUSBStatusResponse(const uint32_t& status) {
    // The remote computer may send its status at any rate: the lines are
    // limited and one close at most waits for the GUI thread.
    const uint32_t old = status_.load();
    LOG_LIMITED_INFO("[RemoteUSB] QXS RUSB status ({}) >> ({})", old, status);
    if (status == old)
        return;
    // This return comes before the store below, so status_ keeps the last enabled value while the
    // dialog closes. A repeated disabled status therefore gets this far again, and closePending_
    // is what stops a second close from being posted.
    if (status <= 2) {
        LOG_LIMITED_INFO("[RemoteUSB] Close device redirection UI due to feature disabled. ({})", status);
        // exchange sets the flag and returns its former value in one step, so two responses
        // arriving together still post a single close.
        if (!closePending_.exchange(true))
            crossthread::Post(this, [this] {
                closePending_ = false;
                close();
            });
        return;
    }
    // The bits above the lowest three are the capabilities; the list is asked for again only when
    // they differ. Going from 9 to 12 gives 1 and 1, so nothing is asked for; going from 9 to 17
    // gives 1 and 2, so the list is requested.
    if ((status >> 3) != (old >> 3)) {
        if (auto ops = session_ ? session_() : nullptr) {
            LOG_LIMITED_INFO("[RemoteUSB] Update list due to the capability changed from QXS.");
            ops->InqueryRemoteUSBList();
        }
    }
    status_.store(status);
}

// ---- Lists ----

STITEMINFO DeviceRedirectionDialog::RowFromRecord(
    const IRemoteUSBSessionOps::DeviceRecord& record) const {
    // Copies what the record says about the device itself. The session and auto-redirect flags are
    // starting values that RebuildLists corrects for attached devices.
    STITEMINFO row;
    row.strID = record.hardwareId;
    row.strName = record.productName;
    row.strManufacturer = record.manufacturer;
    row.nClass = record.deviceClass;
    row.bIsGroup = false;
    row.bCurrentSession = true;
    row.bAutoRedirect = false;
    return row;
}

// The two strings are only logged. The rows are read from the session when the posted UpdateList
// runs, so several updates in a row end with the newest state whatever order their texts came in.
void DeviceRedirectionDialog::OnRemoteUSBUpdateList(const std::string& usbInfo,
                                                    const std::string& attachedInfo) {
    LOG_DEBUG("[RemoteUSB] Update list, USBInfo: [{}], AttachedInfo: [{}]", usbInfo, attachedInfo);
    crossthread::Post(
        this, [this] { UpdateList(); });
    // A new list is also an occasion to send reports still waiting in the queue.
    crossthread::Post(
        this, [this] { SendKibanaReport(); });
}

// Replaces the content of both views and brings back what the rebuild loses, the expanded groups.
// Must run on the GUI thread; callbacks from the session reach it through a post.
void DeviceRedirectionDialog::UpdateList() {
    // Held for the whole rebuild so that the rowsInserted slot does not expand the tree in the
    // middle of it.
    rebuilding_ = true;
    RebuildLists();
    rebuilding_ = false;
    // Group by group: the view only notes them until its next layout, where
    // expanding everything would lay the tree out at once.
    QTreeView* remote = ui_->treeView_remote;
    for (int i = 0; i < remoteModel_->rowCount(); ++i)
        remote->setExpanded(remoteModel_->index(i, 0), true);
    // The rows under the mouse may be gone or others now: the overlay
    // buttons go away until the mouse moves again.
    localDelegate_->clearHoverState();
    remoteDelegate_->clearHoverState();
}

// Sorts the session's devices into the two models: unattached ones go to the local list, attached
// ones under a group per holding computer. The request in progress overrides what the session's
// list says about its device.
void DeviceRedirectionDialog::RebuildLists() {
    // Clearing deletes the items, so a QStandardItem pointer taken before a rebuild must not be
    // used after it.
    remoteModel_->clear();
    localModel_->clear();
    auto ops = session_ ? session_() : nullptr;
    if (!ops) {
        LOG_ERROR("[RemoteUSB] Empty session control object");
        return;
    }
    const RemoteUSBInfo::USBInfoMap devices = ops->GetUSBInfoList();
    const std::string uuid = ops->RemoteComputerUuid();
    // The session is released as soon as the map and the id have been copied, so it is not kept
    // alive while the rows are built.
    ops.reset();
    if (devices.empty())
        LOG_ERROR("[RemoteUSB] Empty list info.");
    // A list the service made before it saw the request in progress (one
    // asked for just before the user clicked) would put the device back
    // where it was: the row stays where the request moved it until the
    // request ends.
    std::string pendingId;
    int32_t pendingAction = -1;
    {
        std::lock_guard<std::mutex> lock(attachMutex_);
        pendingId = attachId_;
        pendingAction = attachAction_;
    }
    // The rows are put together first and handed to each model in one
    // insertion, so the views lay out once per rebuild rather than per row.
    QList<QStandardItem*> localRows;
    std::vector<QStandardItem*> groups;  // in order of first appearance
    for (const auto& entry : devices) {
        if (!entry.second)
            continue;
        const auto& record = *entry.second;
        STITEMINFO row = RowFromRecord(record);
        bool attached = record.attached;
        std::string attachedUUID = record.attachedUUID;
        // With an attach of device X pending and a list that still calls X local, X is treated as
        // attached to this computer and stays in the tree. With a detach pending it is treated as
        // local, even if the list still names a holder.
        if (!pendingId.empty() && record.hardwareId == pendingId) {
            if (pendingAction == 0) {
                attached = true;
                attachedUUID = uuid;
            } else if (pendingAction == 1) {
                attached = false;
            }
        }
        if (!attached) {
            localRows.append(MakeDeviceItem(row));
            continue;
        }
        // Only this computer's devices take the auto-redirect mark. A device held by another
        // computer loses bCurrentSession, which is what keeps this session's buttons off it. An
        // attached device with no holder id keeps the defaults and goes to a group with an empty
        // id.
        if (!attachedUUID.empty()) {
            if (!EqualsIgnoreCase(attachedUUID, uuid))
                row.bCurrentSession = false;
            else
                row.bAutoRedirect = record.autoRedirect.load();
        }
        row.strAttachedUUID = attachedUUID;
        QStandardItem* group = nullptr;
        // A linear search keeps the groups in order of first appearance: holders A, B, A give the
        // groups A and B, with the third device under A.
        for (QStandardItem* g : groups)
            if (g->data(kRoleRecord).value<STGROUPINFO>().strID == row.strAttachedUUID) {
                group = g;
                break;
            }
        if (!group) {
            group = MakeGroupItem(row.strAttachedUUID);
            groups.push_back(group);
        }
        group->appendRow(MakeDeviceItem(row));
    }
    {
        // From here on the model owns the items. Up to this point they belong to no model, so an
        // early return added between their creation and this step would leak them.
        std::lock_guard<std::mutex> lock(listMutex_);
        localModel_->invisibleRootItem()->appendRows(localRows);
        remoteModel_->invisibleRootItem()->appendRows(QList<QStandardItem*>(groups.begin(), groups.end()));
    }
    UpdateEmptyTips();
}

// The caller owns the returned item until it is put into a model or deleted.
QStandardItem* DeviceRedirectionDialog::MakeDeviceItem(const STITEMINFO& row) const {
    auto* item = new QStandardItem();
    item->setData(QVariant::fromValue(row), kRoleRecord);
    item->setEditable(false);
    return item;
}

// Builds a group row with no children. Its record is an STGROUPINFO under the same role that holds
// an STITEMINFO in device rows; kRoleIsGroup is set on groups only and tells the two apart. If the
// client data has gone, the title stays empty.
QStandardItem* DeviceRedirectionDialog::MakeGroupItem(const std::string& uuid) const {
    std::string title;
    if (auto data = GetClientData().lock())
        title = data->GetServerName(uuid);
    STGROUPINFO group;
    group.strID = uuid;
    group.strName = title;
    group.bIsGroup = true;
    group.bReserved = false;
    auto* item = new QStandardItem();
    item->setData(QVariant::fromValue(group), kRoleRecord);
    item->setData(QString::fromStdString(uuid), kRoleGroupUuid);
    item->setData(QString::fromStdString(title), kRoleGroupTitle);
    item->setData(true, kRoleIsGroup);
    item->setEditable(false);
    return item;
}

// Shows or hides the hint in each empty view. The hint widgets are made on the first call and
// reused; they are children of the views, which delete them.
void DeviceRedirectionDialog::UpdateEmptyTips() {
    QTreeView* remote = ui_->treeView_remote;
    QListView* local = ui_->listView_local;
    if (!remoteTip_) {
        remoteTip_ = new QWidget(remote);
        remoteTip_->setObjectName(QStringLiteral("remoteEmptyTip"));
        remoteTip_->setFixedWidth(210);
        auto* layout = new QVBoxLayout(remoteTip_);
        auto* picture = new QLabel(remoteTip_);
        picture->setPixmap(QPixmap(QStringLiteral(":/png/RemoteUSB/device_redirection_empty.png"))
                               .scaled(160, 160, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        picture->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        picture->setScaledContents(false);
        picture->setMinimumHeight(160);
        auto* text = new QLabel(
            tr("Choose your local device and redirect it to the remote computer."), remoteTip_);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignHCenter);
        layout->addWidget(picture);
        layout->addWidget(text);
        remoteTip_->adjustSize();
        remoteTip_->hide();
    }
    // A group whose last device was detached stays until the lists are
    // rebuilt; a tree holding only such groups redirects nothing and shows
    // its tip again.
    bool remoteEmpty = true;
    // The loop stops at the first group that has a child. Two groups with 0 and 1 devices make the
    // tree non-empty; two groups with 0 devices each leave it empty.
    for (int row = 0; row < remoteModel_->rowCount() && remoteEmpty; ++row)
        remoteEmpty = remoteModel_->rowCount(remoteModel_->index(row, 0)) == 0;
    if (remoteEmpty) {
        QWidget* viewport = remote->viewport();
        // Centres the tip horizontally: a viewport 300 wide and the tip's 210 give x = 45. If the
        // viewport is smaller than the tip, the function returns and the tip keeps its place and
        // visibility until the next call, such as the next resize.
        const int x = (viewport->width() - remoteTip_->width()) / 2;
        if (remoteTip_->width() > viewport->width() || viewport->height() < remoteTip_->height())
            return;
        remoteTip_->move(x, 40);
    }
    remoteTip_->setVisible(remoteEmpty);

    if (!localTip_) {
        localTip_ = new QLabel(tr("No available device"), local);
        localTip_->setObjectName(QStringLiteral("localEmptyTip"));
        localTip_->setFixedHeight(30);
        localTip_->hide();
    }
    const bool localEmpty = localModel_->rowCount() == 0;
    if (localEmpty)
        localTip_->move(10, 0);
    localTip_->setVisible(localEmpty);
}

// Adds a group for the row's computer unless one is there already, so calling it twice for the
// same id leaves one group. It takes listMutex_ itself and must be called without it.
void DeviceRedirectionDialog::AddGroupItem(const STITEMINFO& row) {
    std::lock_guard<std::mutex> lock(listMutex_);
    for (int i = 0; i < remoteModel_->rowCount(); ++i) {
        const QVariant uuid = remoteModel_->item(i)->data(kRoleGroupUuid);
        if (!uuid.isValid())
            continue;
        if (uuid.toString().toUtf8().toStdString() == row.strAttachedUUID)
            return;
    }
    QStandardItem* item = MakeGroupItem(row.strAttachedUUID);
    remoteModel_->appendRow(item);
}

// Adds one row without a rebuild: which 0 is the local list, any other value the remote tree,
// where the group is chosen by strAttachedUUID.
void DeviceRedirectionDialog::AddDeviceItem(int which, const STITEMINFO& row) {
    QStandardItem* item = MakeDeviceItem(row);
    if (which == 0) {
        localModel_->appendRow(item);
        return;
    }
    // The first pass looks for the group; if it is missing, AddGroupItem creates it and the second
    // pass finds it. The lock's block ends before that call because AddGroupItem takes the same
    // non-recursive mutex.
    for (int attempt = 0; attempt < 2; ++attempt) {
        {
            std::lock_guard<std::mutex> lock(listMutex_);
            for (int i = 0; i < remoteModel_->rowCount(); ++i) {
                QStandardItem* group = remoteModel_->item(i);
                const QVariant v = group->data(kRoleRecord);
                const std::string id =
                    v.canConvert<STGROUPINFO>() ? v.value<STGROUPINFO>().strID : std::string();
                if (id == row.strAttachedUUID) {
                    group->appendRow(item);
                    return;
                }
            }
        }
        AddGroupItem(row);
    }
    // Reached only when no group took the row. Nothing owns the item then, so it is freed here.
    delete item;
}

// Takes the first row with this exact id out of one view: which 1 is the remote tree, any other
// value the local list. Returns whether a row was found.
bool DeviceRedirectionDialog::RemoveDeviceItem(int which, const std::string& strHardwareID) {
    // A lambda lets the nested loops return from the search at once, and it releases listMutex_
    // before the delegate is called below.
    const auto remove = [&] {
        std::lock_guard<std::mutex> lock(listMutex_);
        if (which == 1) {
            for (int i = 0; i < remoteModel_->rowCount(); ++i) {
                QStandardItem* group = remoteModel_->item(i);
                for (int j = 0; j < group->rowCount(); ++j) {
                    if (group->child(j)->data(kRoleRecord).value<STITEMINFO>().strID ==
                        strHardwareID) {
                        // An emptied group stays until the next rebuild.
                        group->removeRow(j);
                        return true;
                    }
                }
            }
        } else {
            for (int i = 0; i < localModel_->rowCount(); ++i) {
                if (localModel_->item(i)->data(kRoleRecord).value<STITEMINFO>().strID ==
                    strHardwareID) {
                    localModel_->removeRow(i);
                    return true;
                }
            }
        }
        return false;
    };
    DeviceDelegate* delegate = which == 1 ? remoteDelegate_ : localDelegate_;
    if (remove()) {
        // The row under the mouse is gone or the rows below it moved up:
        // left alone, its buttons would float over another device (or over
        // "No available device") and do nothing when clicked. They go away
        // until the mouse moves again.
        delegate->clearHoverState();
        return true;
    }
    // No row was removed, so there is no stale row to hide at once; the hover state is cleared
    // through a posted call instead.
    crossthread::Post(
        delegate, [delegate] { delegate->clearHoverState(); });
    return false;
}

void DeviceRedirectionDialog::UpdateAutoRedirectItem(const std::string& strHardwareID,
                                                     bool bAutoRedirect) {
    for (int i = 0; i < remoteModel_->rowCount(); ++i) {
        QStandardItem* group = remoteModel_->item(i);
        for (int j = 0; j < group->rowCount(); ++j) {
            QStandardItem* child = group->child(j);
            // This is a copy of the record held by the item. Changing it has no effect on the view
            // until setData stores it again, which also makes the view repaint the row.
            STITEMINFO row = child->data(kRoleRecord).value<STITEMINFO>();
            if (row.strID == strHardwareID) {
                row.bAutoRedirect = bAutoRedirect;
                child->setData(QVariant::fromValue(row), kRoleRecord);
                break;
            }
        }
    }
    // The hovered row's buttons show the new mark at once.
    remoteDelegate_->UpdateRemoteButtons(ui_->treeView_remote);
}

// ---- Requests ----

void DeviceRedirectionDialog::SetListsEnabled(bool enabled) {
    // While a request runs, both views and the OK button are disabled, so the user can neither
    // start a second request nor close the dialog with OK.
    ui_->listView_local->setEnabled(enabled);
    ui_->treeView_remote->setEnabled(enabled);
    ui_->pushButton_OK->setEnabled(enabled);
}

// Starts a request for either direction. True means that it is under way, not that it succeeded;
// the outcome arrives through HandleRUSBAttachResponse.
bool DeviceRedirectionDialog::ProcessAttachUSBDevice(std::string strHardwareID, bool bDetach) {
    auto ops = session_ ? session_() : nullptr;
    if (!ops) {
        LOG_ERROR("[RemoteUSB] Empty session ctrl object null.");
        return false;
    }
    {
        // The request is recorded before anything else happens, because a list rebuild, the
        // worker's result and the remote answer are all checked against it. The new serial makes
        // results of earlier requests recognisable, even for the same device.
        std::lock_guard<std::mutex> lock(attachMutex_);
        attachId_ = strHardwareID;
        attachAction_ = bDetach ? 1 : 0;
        waitTime_ = 0;
        ++requestSerial_;
    }
    // The row moves before the request is sent, so the user sees the effect at once. A failure
    // moves it back.
    UpdateAtachingUI(bDetach ? kStateDetach : kStateAttach, strHardwareID);
    // The connection may still have to be opened. In that case the send is left to
    // CheckSocketReady, which reads the request back from the members.
    if (!ops->IsRemoteUSBSessionReady()) {
        ops->StartRemoteUSBSession();
        QTimer::singleShot(timing_.socketCheckMs, this, &DeviceRedirectionDialog::CheckSocketReady);
        return true;
    }
    ops.reset();
    // A device given back by hand is no longer wanted automatically: once
    // the detach has gone out, its mark is switched off (OnAttachSent).
    return SendAttachAction(strHardwareID, bDetach, true);
}

// Sends the waiting request once the connection is ready, otherwise checks again later. The id and
// direction are copied under the lock because the calls that follow lock attachMutex_ themselves.
void DeviceRedirectionDialog::CheckSocketReady() {
    std::string id;
    bool detach = false;
    {
        std::lock_guard<std::mutex> lock(attachMutex_);
        id = attachId_;
        detach = attachAction_ == 1;
    }
    if (IsRemoteOPReady()) {
        SendAttachAction(id, detach);
        return;
    }
    bool giveUp = false;
    {
        std::lock_guard<std::mutex> lock(attachMutex_);
        // Counts 200 for each failed check, whatever timing_.socketCheckMs is. After 49 checks the
        // sum is 9800 and the wait goes on; the 50th makes 10000, which is above 9999, and the
        // request is reported as failed with -1.
        waitTime_ += 200;
        giveUp = waitTime_ > 9999;
    }
    if (giveUp)
        QueueAttachResponse(id, -1, detach);
    else
        QTimer::singleShot(timing_.socketCheckMs, this, &DeviceRedirectionDialog::CheckSocketReady);
}

// Hands the request to a worker and returns at once. True means that the worker was started;
// whether the send worked comes back through OnAttachSent.
bool DeviceRedirectionDialog::SendAttachAction(const std::string& strHardwareID, bool bDetach,
                                               bool markOffWhenSent) {
    if (!session_ || !session_()) {
        LOG_ERROR("[RemoteUSB] Empty session ctrl object null.");
        return false;
    }
    (void)strHardwareID;  // the request in progress names the device
    std::string id;
    uint64_t serial = 0;
    {
        // The id and serial are read in one locked step so that they belong to the same request.
        // The serial travels with the worker and lets OnAttachSent recognise a result that comes
        // too late.
        std::lock_guard<std::mutex> lock(attachMutex_);
        id = attachId_;
        serial = requestSerial_;
    }
    LOG_INFO("[RemoteUSB] {} device [{}]", bDetach ? "Detach" : "Attach", id);
    // The request is written to the RemoteOP connection, which waits for as
    // long as the link does not take bytes (up to its write time-out): a
    // worker sends it, and its result comes back to the GUI thread. The lists
    // and the OK button stay disabled meanwhile. The worker holds the session
    // only while it sends.
    crossthread::StartOnPool([lock = session_, link = link_, id, bDetach, serial,
                              markOffWhenSent] {
        // Stays -1 when the session has gone by the time the worker runs, so that case is handled
        // like a failed send.
        int result = -1;
        if (auto ops = lock ? lock() : nullptr)
            result = ops->AttachRemoteUSB(id, bDetach);
        std::lock_guard<std::mutex> guard(link->mutex);
        if (DeviceRedirectionDialog* dialog = link->dialog)
            crossthread::Post(dialog, [dialog, serial, id, bDetach, result, markOffWhenSent] {
                dialog->OnAttachSent(serial, id, bDetach, result, markOffWhenSent);
            });
    });
    return true;
}

// Runs on the GUI thread with the result of the send, 0 for success. A failed send ends either
// kind of request; a successful one ends a detach, while an attach waits for the remote computer's
// answer.
void DeviceRedirectionDialog::OnAttachSent(uint64_t serial, const std::string& id, bool bDetach,
                                           int result, bool markOffWhenSent) {
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(attachMutex_);
        // With request 7 in progress, a result for 6 is too late, and a result for 7 is too late
        // as well once finishedSerial_ is 7.
        current = serial == requestSerial_ && serial != finishedSerial_;
    }
    // The request has already ended (the remote computer answered an
    // attach before its send had returned): its outcome stands.
    if (!current) {
        if (result != 0)
            LOG_ERROR("[RemoteUSB] Skip send result of a finished request [{}] - err: {}", id,
                      result);
        return;
    }
    if (result != 0) {
        LOG_ERROR("[RemoteUSB] Failed to {} device [{}]", bDetach ? "detach" : "attach", id);
        // Must come before ResetAttachInfo: QueueAttachResponse compares this id with attachId_
        // and would drop the failure once that has been cleared.
        QueueAttachResponse(id, -1, bDetach);
        UpdateAtachingUI(bDetach ? kStateDetachFailed : kStateAttachFailed, id);
        ResetAttachInfo();
        return;
    }
    if (!bDetach)
        return;  // the remote computer's answer ends an attach
    QueueAttachResponse(id, 0, true);
    if (!markOffWhenSent)
        return;
    auto ops = session_ ? session_() : nullptr;
    // ProcessAutoRedirect switches the mark over rather than setting it, so it must be called only
    // for a device that is marked now. For an unmarked one it would turn the mark on.
    const bool marked = ops && ops->IsAutoRedirect(id);
    ops.reset();
    if (marked)
        ProcessAutoRedirect(id);
}

void DeviceRedirectionDialog::OnRemoteUSBAttachResponse(const std::string& strHardwareID,
                                                        const int& nErrCode,
                                                        const bool& bDetach) {
    // The dialog ends every detach itself, once it is sent (or failed to
    // be). The remote computer's answer to it can come back while the send
    // is still returning, ahead of that end: it must not decide the outcome,
    // nor end a later request of the same device.
    if (bDetach) {
        LOG_LIMITED_ERROR("[RemoteUSB] Skip response info of a finished request [{}] - err: {}",
                          PeerLogText(strHardwareID), nErrCode);
        return;
    }
    QueueAttachResponse(strHardwareID, nErrCode, false);
}

// The single way in for outcomes, whether from the remote computer, a failed or finished send, or
// a connection that did not open. It lets one outcome per request through to the GUI thread.
void DeviceRedirectionDialog::QueueAttachResponse(const std::string& strHardwareID, int nErrCode,
                                                  bool bDetach) {
    std::string current;
    uint64_t serial = 0;
    bool matches = false;
    {
        // Comparing the id and claiming the serial happen under one lock. If request 7 gets two
        // answers at once, the first sets postedSerial_ to 7 and the second sees it and is
        // dropped.
        std::lock_guard<std::mutex> lock(attachMutex_);
        current = attachId_;
        serial = requestSerial_;
        matches = EqualsIgnoreCase(current, strHardwareID);
        // Answers to a request whose outcome is applied or waits to be are
        // dropped here, not queued one by one to the GUI thread.
        if (matches && (serial == finishedSerial_ || serial == postedSerial_)) {
            LOG_LIMITED_ERROR("[RemoteUSB] Skip response info of a finished request [{}] - err: {}",
                              PeerLogText(strHardwareID), nErrCode);
            return;
        }
        if (matches)
            postedSerial_ = serial;
    }
    // An answer for another device, or one that arrives after ResetAttachInfo emptied the id,
    // belongs to no current request.
    if (!matches) {
        LOG_LIMITED_ERROR("[RemoteUSB] Skip response info due to dismatch hardware id [{}]-[{}]",
                          current, PeerLogText(strHardwareID));
        return;
    }
    crossthread::Post(
        this,
        [this, serial, bDetach, nErrCode, id = current] {
            {
                std::lock_guard<std::mutex> lock(attachMutex_);
                if (serial == finishedSerial_) {
                    LOG_LIMITED_ERROR("[RemoteUSB] Skip response info of a finished request [{}] - err: {}",
                                      id, nErrCode);
                    return;
                }
                // Set before the outcome is handled, because the handler may open a message box
                // that runs events. A send result arriving meanwhile then finds the request
                // finished.
                finishedSerial_ = serial;
            }
            HandleRUSBAttachResponse(bDetach, nErrCode);
        });
}

// Applies the outcome on the GUI thread: negative codes are failures, zero and above success.
// bIgnoredMsg leaves out the message box but nothing else.
void DeviceRedirectionDialog::HandleRUSBAttachResponse(bool bDetach, int nErrCode,
                                                       bool bIgnoredMsg) {
    // Copied first, since events that run while the message box is open may change the request,
    // and the report below needs the id this outcome belongs to.
    const std::string id = AttachId();
    if (nErrCode < 0) {
        LOG_ERROR("[RemoteUSB] Response - Failed to {} device [{}] - err: {}",
                  bDetach ? "Detach" : "Attach", id, nErrCode);
        UpdateAtachingUI(bDetach ? kStateDetachFailed : kStateAttachFailed, id);
        if (!bIgnoredMsg) {
            QString text;
            // -3 means the limit on this computer was reached and -2 the limit on the remote one.
            // Other negative codes, including the -1 set in this file for a failed send or
            // connection, get the general text.
            if (nErrCode == -3)
                text = tr("Exceeding the maximum redirected devices limit on your computer.");
            else if (nErrCode == -2)
                text = tr("Device redirection is not allowed because remote computer is exceeding "
                          "the maximum redirected devices limit.");
            else
                text = tr("Device redirection failed. Please try again.");
            // The dialog may be closed and deleted while the box is open.
            auto* box = new QMessageBox(QMessageBox::Information, tr("Device Redirection"), text,
                                        QMessageBox::Ok, this);
            // Gone means that the dialog was deleted while the box was open. No member may be
            // touched after that, hence the immediate return.
            if (Question::Ask(this, box).Gone())
                return;
        }
    } else {
        UpdateAtachingUI(kStateDone, id);
        // A list asked for before the request went out can still arrive now
        // that it has ended, and would show the device where it was. Asking
        // again, after the request on the same service connection, makes the
        // last list the one that knows the outcome.
        if (auto ops = session_ ? session_() : nullptr)
            ops->InqueryRemoteUSBList();
    }
    // Attaches are reported whether they succeeded or failed; detaches are not reported.
    if (!bDetach) {
        PushKibanaReport(id, nErrCode);
        SendKibanaReport();
    }
    // Comes last because RebuildLists uses the recorded request to keep the row in place until the
    // outcome has been applied.
    ResetAttachInfo();
}

// Moves the device's row to where the state puts it and sets whether the lists can be used.
// kStateDone moves nothing, as the row already moved when the request began.
void DeviceRedirectionDialog::UpdateAtachingUI(uint8_t state, const std::string& strHardwareID) {
    if (state != kStateDone) {
        auto ops = session_ ? session_() : nullptr;
        if (!ops) {
            LOG_ERROR("[RemoteUSB] Update attaching UI, empty session control object.");
            return;
        }
        // A device the session no longer knows has no record: no row is moved, but the lists are
        // still enabled or disabled below.
        auto record = ops->GetUSBInfo(strHardwareID);
        const std::string uuid = ops->RemoteComputerUuid();
        ops.reset();
        if (record) {
            STITEMINFO row = RowFromRecord(*record);
            // The row needs this computer's id as its holder so that AddDeviceItem can find or
            // create the right group. A detach leaves it empty, since the row goes to the local
            // list.
            if (state == kStateAttach || state == kStateAttachFailed ||
                state == kStateDetachFailed)
                row.strAttachedUUID = uuid;
            switch (state) {
            // A failed detach ends where an attach begins, in the remote tree; likewise a failed
            // attach goes back to the local list, where a detach puts its row.
            case kStateAttach:
            case kStateDetachFailed:
                RemoveDeviceItem(0, strHardwareID);
                AddDeviceItem(1, row);
                break;
            case kStateDetach:
            case kStateAttachFailed:
                RemoveDeviceItem(1, strHardwareID);
                AddDeviceItem(0, row);
                break;
            default:
                break;
            }
            UpdateEmptyTips();
        }
    }
    // Disabled for 1 and 2, the running requests, and enabled for 0, 0x81 and 0x82, where the
    // request has ended.
    SetListsEnabled(state == kStateDone || (state & 0x80) != 0);
}

void DeviceRedirectionDialog::ProcessAutoRedirect(std::string csHardwareID) {
    auto ops = session_ ? session_() : nullptr;
    if (!ops) {
        LOG_ERROR("[RemoteUSB] Empty session ctrl object null.");
        return;
    }
    // The session holds the mark and returns its value after the switch. The row shows that value
    // instead of flipping its own copy, so the two cannot drift apart.
    const bool marked = ops->SwitchAutoRedirect(csHardwareID);
    ops.reset();
    UpdateAutoRedirectItem(csHardwareID, marked);
}

// ---- Statistics ----

void DeviceRedirectionDialog::PushKibanaReport(const std::string& hardwareId, int result) {
    // New reports go to the back and PopKibanaReport takes from the front, so they are sent in the
    // order of the attaches.
    std::lock_guard<std::mutex> lock(reportMutex_);
    pendingReports_.emplace_back(hardwareId, result);
}

// Returns false and leaves both outputs unchanged when the queue is empty. Testing and taking
// under one lock keeps another caller from emptying the queue in between.
bool DeviceRedirectionDialog::PopKibanaReport(std::string& hardwareId, int& result) {
    std::lock_guard<std::mutex> lock(reportMutex_);
    if (pendingReports_.empty())
        return false;
    hardwareId = pendingReports_.front().first;
    result = pendingReports_.front().second;
    pendingReports_.pop_front();
    return true;
}

bool DeviceRedirectionDialog::HasKibanaReport() {
    std::lock_guard<std::mutex> lock(reportMutex_);
    return !pendingReports_.empty();
}

// Sends the oldest waiting report. False means that nothing was started: no session, a report
// already on its way, or an empty queue.
bool DeviceRedirectionDialog::SendKibanaReport() {
    if (!session_ || !session_())
        return false;
    // One record at a time: the running task asks for the next when done.
    if (reportTaskRunning_)
        return false;
    std::string id;
    int result = 0;
    if (!PopKibanaReport(id, result))
        return false;
    auto ops = session_();
    if (!ops) {
        LOG_ERROR("[RemoteUSB] Send kibana report, empty session control object.");
        return false;
    }
    auto record = ops->GetUSBInfo(id);
    ops.reset();
    // The report was already taken from the queue and is dropped, since there is no device
    // information to send. The next one is started through a post rather than a direct call, so a
    // run of such reports does not nest calls.
    if (!record) {
        LOG_ERROR("[RemoteUSB] Failed to send kibana due to empty USB info.");
        if (HasKibanaReport())
            crossthread::Post(
                this, [this] { SendKibanaReport(); });
        return true;
    }
    // Set before the worker starts and cleared by OnReportTaskDone on the GUI thread. In between,
    // further calls leave their reports in the queue.
    reportTaskRunning_ = true;
    // The session's REST call may take seconds: a worker sends the record
    // and holds the session only while it does.
    crossthread::StartOnPool([lock = session_, link = link_, record = std::move(record), result] {
        // The session object lives only inside this if statement, so the worker has let go of it
        // before it takes the link mutex.
        if (auto ops = lock ? lock() : nullptr)
            ops->SendDeviceRedirectionReport(record, result);
        std::lock_guard<std::mutex> guard(link->mutex);
        if (DeviceRedirectionDialog* dialog = link->dialog)
            crossthread::Post(dialog, [dialog] { dialog->OnReportTaskDone(); });
    });
    return true;
}

// The flag must be cleared before the next send is posted, or that call would see a running task
// and return.
void DeviceRedirectionDialog::OnReportTaskDone() {
    reportTaskRunning_ = false;
    if (HasKibanaReport())
        crossthread::Post(
            this, [this] { SendKibanaReport(); });
}

// ---- Hot-plug ----

void DeviceRedirectionDialog::OnUsbDeviceChanged(const QString& action, const QString& deviceNode) {
    // Other actions, such as a device being added or removed, lead to a new list. The wait before
    // asking gives the device time to settle, and three events in a burst lead to three requests.
    if (action == QLatin1String("change"))
        return;
    [&] {
        LOG_INFO("usb event: {} {}", action.toStdString(), deviceNode.toStdString());
    }();
    // One pause per event on a timer bound to the dialog: the GUI thread
    // never sleeps, and a closed dialog asks for nothing.
    QTimer::singleShot(timing_.hotplugPauseMs, this, [this] {
        // The session is looked up after the pause, not before, because it may have ended in the
        // meantime.
        if (auto ops = session_ ? session_() : nullptr)
            ops->InqueryRemoteUSBList();
    });
}
