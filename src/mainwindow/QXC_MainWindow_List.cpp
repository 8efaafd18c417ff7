// The computer list page: the list request, the rebuild of the item model
// fed one computer at a time from a pool task, the view state kept across a
// refresh, the search field and the empty-list page with its Add Remote
// Computer dialog.
#include <QDialog>
#include <algorithm>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "cloud/ZNBService.h"
#include "common/CrossThread.h"
#include "common/Logger.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "session/Clipboard.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/DefaultSortModel.h"
#include "mainwindow/QXC_MainWindow.h"
#include "mainwindow/QxsDelegate.h"
#include "ui_QXC_MainWindow.h"

using namespace computerlist;

namespace {

// ShowListPage selects the page of mainUiPage by this position, so it has to follow the page order
// in the form.
constexpr int kListPage = 4;
// ShowEmptyListPage gives the page this object name and RemoveEmptyListPage finds it again by it;
// no pointer to the page is kept.
const char kEmptyListName[] = "emptyQxsList";

const char kAddComputerStyle[] =
    "QPushButton{border-image:url(:/png/ServerList/Buttons/Add_computer_btn(normal).png);"
    "color: rgb(255, 255, 255);padding-left: 10px;outline: none;}"
    "QPushButton:hover{border-image:url(:/png/ServerList/Buttons/"
    "Add_computer_btn(hover).png);}";

// The Add Remote Computer panel's two buttons, drawn by their pictures.
QPushButton* MakeCopyLinkButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("btn_copy_link"));
    button->setFlat(true);
    button->setFixedSize(32, 32);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral(
        "QPushButton{border-image:url(:/png/QAP/button_copy-link_default.png);outline:none;}"
        "QPushButton:hover{border-image:url(:/png/QAP/button_copy-link_hover.png);}"
        "QPushButton:pressed{border-image:url(:/png/QAP/button_copied_default.png);}"));
    button->setToolTip(QObject::tr("Copy Link"));
    button->setAccessibleName(QObject::tr("Copy Link"));
    return button;
}

QPushButton* MakeCloseButton(QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("btn_close"));
    button->setFlat(true);
    button->setFixedHeight(32);
    // Only a minimum width is set, so the button can grow with the caption the caller gives it,
    // such as a longer translation.
    button->setMinimumWidth(120);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral(
        "QPushButton{border-image:url(:/png/QAP/button_close_default.png);color:rgb(3, 109, 234);"
        "outline:none;}"
        "QPushButton:hover{border-image:url(:/png/QAP/button_close_hover.png);}"
        "QPushButton:pressed{border-image:url(:/png/QAP/button_close_active.png);"
        "color:rgb(255, 255, 255);}"));
    return button;
}

// A null style leaves the label with the style it inherits from its parent.
QLabel* CentredLabel(const QString& text, const char* style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    if (style)
        label->setStyleSheet(QString::fromLatin1(style));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// The group a computer belongs to: its first tag's, when the tag table
// knows it; otherwise the default group.
std::string GroupNameOf(const QxsInstanceInfo& computer,
                        const std::multimap<uint32_t, TagInfo>& tags) {
    // The sign is tested before the cast because -1 would turn into 4294967295 and be looked up as
    // a real tag id.
    if (computer.tag_ids.empty() || computer.tag_ids.front() < 0)
        return kDefaultGroup;
    // Only the first tag counts: with tags {7, 3} and a table that knows 3 but not 7, the computer
    // goes to the default group.
    const auto it = tags.find(static_cast<uint32_t>(computer.tag_ids.front()));
    return it == tags.end() ? std::string(kDefaultGroup) : it->second.tag_name;
}

}  // namespace

// ---- Refresh and the list request ----

void QXC_MainWindow::OnRefreshClicked() {
    RefreshQxsList();
}

void QXC_MainWindow::OnRefreshComputerListTriggered() {
    RefreshQxsList();
}

void QXC_MainWindow::RefreshQxsList_slot() {
    // A hidden window (the scripted transfer test's) shows no list; its user
    // fetches the one it needs.
    if (headless_)
        return;
    RefreshQxsList();
}

// The view state is saved before the request leaves, while the old rows are still in the view;
// RestoreListViewState puts it back once the new rows are in.
void QXC_MainWindow::RefreshQxsList() {
    SaveListViewState();
    ShowRefreshLoading(true);
    RequestNewQxsList();
}

void QXC_MainWindow::RequestNewQxsList() {
    // The list belongs to the sign-in of this moment, not to whichever one
    // holds when the worker gets to the service.
    const uint64_t signIn = service_ ? service_->SignInSerial() : 0;
    // The registry waits for this thread before the service is deleted.
    const bool started = workers_.StartThread("RequestNewQxsList", [this, signIn] {
        // Queued behind the list this request delivers, if any.
        struct Ended {
            QXC_MainWindow* window;
            bool failed = false;
            // Runs on every way out of the lambda, the early return included, so each started
            // request is counted down once. The window and the flag are copied into the posted
            // call, since this object is gone by the time it runs.
            ~Ended() {
                crossthread::Post(
                    window, [w = window, failed = failed] { w->ListRequestEnded(failed); });
            }
        } ended{this};
        if (!service_)
            return;
        try {
            service_->QxsListAPI(signIn);
        } catch (const std::string& text) {
            ended.failed = true;
            NAMED_LOG(spdlog::level::err, "RequestNewQxsList", "RequestNewQxsList error: {}",
                      text);
            // The dialog has to open on the window's thread. The text goes along as a copy because
            // the caught exception ends with this handler, and the serial is compared again when
            // the call runs, as a sign-out may come in between.
            crossthread::Post(
                this,
                [this, text, signIn] {
                    // The failure of an ended sign-in's list is not the
                    // next account's.
                    if (service_ && service_->SignInSerial() == signIn)
                        ShowErrorDialog(text);
                });
        } catch (const char* text) {
            ended.failed = true;
            // A thrown character pointer may be null, which the formatter cannot print, so an
            // empty text stands in. This kind of failure, like the two below, is logged without a
            // dialog.
            NAMED_LOG(spdlog::level::err, "RequestNewQxsList", "RequestNewQxsList error: {}",
                      text ? text : "");
        } catch (const std::exception& e) {
            ended.failed = true;
            NAMED_LOG(spdlog::level::err, "RequestNewQxsList", "RequestNewQxsList error: {}",
                      e.what());
        } catch (...) {
            ended.failed = true;
            NAMED_LOG(spdlog::level::err, "RequestNewQxsList", "RequestNewQxsList error: {}",
                      "unknown");
        }
    });
    // The count may be raised after the start because the thread's ListRequestEnded is queued to
    // this thread and cannot run before this function returns. A thread that did not start posts
    // nothing, so it must not be counted.
    if (started) {
        ++list_requests_in_flight_;
        // A newer list is now awaited, so a stop left over from an earlier one no longer holds.
        stop_loading_when_idle_ = false;
    }
}

// Example: requests A and B are running and A's thread ends, which leaves a count of 1. When A's
// rows are complete this sets the flag, and ListRequestEnded stops the animation when B brings the
// count to 0.
void QXC_MainWindow::StopRefreshLoadingIfCurrent() {
    // A list whose successor is already requested is not the newest: the
    // animation goes on until the last request has ended.
    if (list_requests_in_flight_ == 0)
        ShowRefreshLoading(false);
    else
        stop_loading_when_idle_ = true;
}

// When the last request ends while its list is still being fed, the flag is not set and nothing
// happens here. ShowQxsListDone_slot then finds the count at 0 and stops the animation itself.
void QXC_MainWindow::ListRequestEnded(bool failed) {
    if (list_requests_in_flight_ > 0)
        --list_requests_in_flight_;
    // The list this request delivered was shown before its thread ended (or
    // its showing stops the animation when it is done); a last request that
    // failed leaves nothing to wait for.
    if (list_requests_in_flight_ == 0 && (stop_loading_when_idle_ || failed)) {
        stop_loading_when_idle_ = false;
        ShowRefreshLoading(false);
    }
}

// The list travels as a shared pointer to const, so the receivers share one list instead of
// copying it.
void QXC_MainWindow::EmitRefreshQxsListDone(std::shared_ptr<const QxsListInfo> list) {
    emit RefreshQxsListDone_signal(std::move(list));
}

void QXC_MainWindow::RefreshQxsListDone_slot(std::shared_ptr<const QxsListInfo> list) {
    // A reply queued before a sign-out: the list, the page and the support
    // actions stay as the sign-out left them.
    if (list && (!service_ || list->sign_in != service_->SignInSerial())) {
        LOG_INFO("RefreshQxsListDone_slot: list of an ended sign-in dropped");
        return;
    }
    // A refresh that arrives after another one was shown keeps what the user
    // did with that one (expanded groups, scroll position) rather than the
    // state saved when this request left.
    if (list_done_)
        SaveListViewState();
    // A null list brings nothing new: it skips the sign-in check above, the record stays, and the
    // page is rebuilt from what was there.
    if (list)
        list_record_ = std::move(list);
    DetachListModel();
    ResetPageState();
    UpdateQapAvailability();
    ShowQxsList();
    if (launch_check_pending_) {
        // Cleared before the call so that the check runs once, even if it leads back here. At this
        // point the list record is in place, but the rows may still be on their way from the feed.
        launch_check_pending_ = false;
        CheckUriLaunch();
    }
}

// ---- Pages ----

void QXC_MainWindow::ShowMainPage_slot() {
    // With no list record yet, ShowQxsList returns early, so the animation started here goes on
    // until a list arrives or the last request fails.
    ShowRefreshLoading(true);
    DetachListModel();
    ResetPageState();
    ShowListPage();
}

void QXC_MainWindow::ShowListPage() {
    ui_->mainUiPage->setCurrentIndex(kListPage);
    ui_->gridLayout_2->setContentsMargins(0, 0, 0, 0);
    ui_->gridLayout_2->setSpacing(0);
    UpdateQapAvailability();
    ShowQxsList();
}

// ---- Rebuild ----

void QXC_MainWindow::ShowQxsList() {
    // Only the group rows are built here, one per tag and then the default one. The computers
    // follow one by one from the feed, and ShowQxsListDone_slot finishes the view.
    LOG_INFO("ShowQxsList");
    ShrinkPageSpacers();
    RemoveEmptyListPage();
    // This local copy keeps the list alive to the end of the function, even if the member is
    // replaced or reset in the meantime.
    const std::shared_ptr<const QxsListInfo> list = list_record_;
    if (!list)
        return;
    if (list->instances.empty()) {
        // Whatever an older rebuild still feeds has nowhere to go now.
        ReleaseListModels();
        ShowEmptyListPage();
        // An empty list starts no feed, so ShowQxsListDone_slot will not come to stop the
        // animation.
        StopRefreshLoadingIfCurrent();
        return;
    }
    InitComputerList();
    // Read only after InitComputerList, which has just raised the generation through StopListFeed.
    // The value marks this rebuild's rows; read earlier, it would be the old one and the feed
    // would end at its first step.
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        generation = feed_generation_;
    }
    for (const auto& entry : list->tags) {
        auto* group = new QStandardItem;
        group->setSizeHint(QSize(40, 40));
        const QString name = QString::fromStdString(entry.second.tag_name);
        // The id as text, such as 12 as "12", is the same key PopulateQxsList forms from a
        // computer's first tag.
        const std::string key = std::to_string(entry.first);
        group->setData(QString::fromStdString(key), GroupIdRole);
        group->setData(name, ItemNameRole);
        group->setData(name, GroupNameRole);
        // The model owns the row from here on. The pointer in group_rows_ is good only as long as
        // the model keeps it, which is why StopListFeed empties that map.
        source_model_->appendRow(group);
        // Equal tag ids: the first group of that id takes the computers.
        group_rows_.emplace(key, group);
    }
    auto* fallback = new QStandardItem;
    fallback->setData(QString::fromLatin1(kDefaultGroup), ItemNameRole);
    fallback->setData(QString::fromLatin1(kDefaultGroup), GroupNameRole);
    fallback->setSizeHint(QSize(40, 40));
    source_model_->appendRow(fallback);
    fallback->setData(QString::fromLatin1(kDefaultGroup), GroupIdRole);
    // A tag called "Default Group" keeps its own row, but the computers
    // go to the real default group: its key is the tag id, not the name.
    group_rows_[kDefaultGroup] = fallback;
    // The computers and tags are passed by value, so the pool task works on its own copy and does
    // not depend on list_record_.
    StartFeed(generation, list->instances, list->tags);
}

void QXC_MainWindow::StopListFeed() {
    {
        // A feed task of an older generation stops at its next step.
        std::lock_guard<std::mutex> lock(feed_mutex_);
        // Both values change under one lock. A row posted for the old generation returns from
        // PopulateFromFeed without clearing feed_busy_, so unless it is cleared here the next feed
        // would wait for a row that never gets added.
        ++feed_generation_;
        feed_busy_ = false;
    }
    // A feed asleep in its wait looks at the generation only when woken.
    feed_cv_.notify_all();
    // Until the new rows are complete, RefreshQxsListDone_slot must not save the state of a
    // half-filled view over the one saved before.
    list_done_ = false;
    group_rows_.clear();
    if (search_connection_)
        QObject::disconnect(search_connection_);
}

// Detaches the view first and then frees the models and the delegate: at once when now is true,
// otherwise through the event loop, with the rows removed in portions.
void QXC_MainWindow::ReleaseListModels(bool now) {
    StopListFeed();
    if (ui_) {
        // The view is cleared only if it shows this window's proxy; the second test keeps two null
        // pointers from counting as a match.
        if (ui_->treeView->model() == proxy_model_ && proxy_model_)
            ui_->treeView->setModel(nullptr);
        if (list_delegate_ && ui_->treeView->itemDelegate() == list_delegate_)
            ui_->treeView->setItemDelegate(nullptr);
    }
    auto release = [now](QObject* object) {
        if (!object)
            return;
        if (now)
            delete object;
        else
            object->deleteLater();
    };
    if (now) {
        // The proxy goes before the source model it reads from.
        release(proxy_model_.data());
        release(source_model_);
    } else {
        DisposeListModels(proxy_model_.data(), source_model_);
    }
    release(list_delegate_.data());
    // PopulateQxsList, ShowQxsListDone_slot and SaveListViewState test these pointers, so they do
    // nothing until InitComputerList sets new models.
    proxy_model_ = nullptr;
    list_delegate_ = nullptr;
    source_model_ = nullptr;
}

void QXC_MainWindow::InitComputerList() {
    // The previous rebuild's models go once the new ones are in place; its
    // feed stops with the generation raised here.
    QPointer<DefaultSortModel> oldProxy = proxy_model_;
    QPointer<QAbstractItemDelegate> oldDelegate = list_delegate_;
    QStandardItemModel* oldSource = source_model_;
    // Has to come before the new models: it drops the pointers to the old group rows and cuts the
    // search field off the old proxy.
    StopListFeed();

    QTreeView* view = ui_->treeView;
    source_model_ = new QStandardItemModel(view);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setMouseTracking(true);
    view->setHeaderHidden(true);
    proxy_model_ = new DefaultSortModel(source_model_);
    view->setModel(proxy_model_);
    list_delegate_ = new QxsDelegate(
        [this](const QxsInstanceInfo* computer) { ConnectToQxs(computer); }, view);
    // A view does not take ownership of its delegate, so the old one has to be deleted separately
    // below.
    view->setItemDelegate(list_delegate_);
    // The connection is kept so that StopListFeed can cut exactly this one; otherwise typing would
    // go on filtering a proxy that is due for deletion.
    search_connection_ = connect(ui_->lineEdit_search, &QLineEdit::textChanged, proxy_model_.data(),
                                 &DefaultSortModel::SetFilterText);
    // This runs at every rebuild. Without the unique connection, each one would add another call
    // of ClearSearchBar per sign-out.
    connect(this, &QXC_MainWindow::LogoutSignal, this, &QXC_MainWindow::ClearSearchBar,
            Qt::UniqueConnection);

    // Only now does the view show the new proxy and use the new delegate, so the old ones can go.
    DisposeListModels(oldProxy.data(), oldSource);
    if (oldDelegate)
        oldDelegate->deleteLater();
}

void QXC_MainWindow::DisposeListModels(DefaultSortModel* proxy, QStandardItemModel* source) {
    if (proxy) {
        // Cut off from the source first, so the proxy does not have to follow each of the row
        // removals below.
        proxy->setSourceModel(nullptr);
        proxy->deleteLater();
    }
    if (!source)
        return;
    // Freeing thousands of rows at once would stall the window (a new list
    // is being fed meanwhile): they go a few hundred per event-loop turn.
    auto* timer = new QTimer(source);
    // The timer is a child of the source model and is deleted with it, so neither needs an owner
    // elsewhere. An empty model is handed to deletion at the first tick.
    connect(timer, &QTimer::timeout, source, [source, timer] {
        // Example: a last group with 450 computers loses 200, then 200, then 50 in the third turn.
        // Removing the group row itself costs 1 more, and the remaining 149 go to the group before
        // it.
        int budget = 200;
        while (budget > 0 && source->rowCount() > 0) {
            QStandardItem* group = source->item(source->rowCount() - 1);
            const int children = group ? group->rowCount() : 0;
            if (children > 0) {
                const int n = std::min(budget, children);
                // Rows are taken from the end so that the ones left do not have to move up.
                group->removeRows(children - n, n);
                budget -= n;
            } else {
                source->removeRow(source->rowCount() - 1);
                --budget;
            }
        }
        if (source->rowCount() == 0) {
            // The deletion waits for the event loop; stopping the timer keeps it from firing again
            // before then.
            timer->stop();
            source->deleteLater();
        }
    });
    timer->start(0);
}

// ---- Feed ----

void QXC_MainWindow::StartFeed(uint64_t generation, std::vector<QxsInstanceInfo> computers,
                               std::multimap<uint32_t, TagInfo> tags) {
    // The hook stays registered for later feeds too, so one is enough for the window.
    if (!feed_hook_added_) {
        // Closing raises the generation so a waiting feed ends at once.
        feed_hook_added_ = true;
        workers_.AddCancelHook([this] {
            {
                std::lock_guard<std::mutex> lock(feed_mutex_);
                ++feed_generation_;
            }
            feed_cv_.notify_all();
        });
    }
    // The data sits behind a shared pointer, so copying the task copies only the pointer, and the
    // references given to FeedComputers stay valid while the task runs.
    auto shared = std::make_shared<std::pair<std::vector<QxsInstanceInfo>,
                                             std::multimap<uint32_t, TagInfo>>>(
        std::move(computers), std::move(tags));
    const bool started = workers_.StartPoolTask("FeedQxsList", [this, generation, shared] {
        FeedComputers(generation, shared->first, shared->second);
    });
    if (!started)
        LOG_INFO("list feed not started: the window is closing");
}

void QXC_MainWindow::FeedComputers(uint64_t generation,
                                   const std::vector<QxsInstanceInfo>& computers,
                                   const std::multimap<uint32_t, TagInfo>& tags) {
    // Only one computer is on its way to the window at a time. The task waits until feed_busy_ is
    // false, sets it and posts one row; PopulateFromFeed clears it once the row is in. A long list
    // thus cannot fill the event queue and hold up the window's other events.
    for (size_t i = 0; i < computers.size(); ++i) {
        std::string group = GroupNameOf(computers[i], tags);
        const bool isLast = i + 1 == computers.size();
        // The lock is held until the end of the step, across Post as well. That works because the
        // call is queued to the window's thread: run at once on this one, PopulateFromFeed would
        // wait for a mutex its own thread holds.
        std::unique_lock<std::mutex> lock(feed_mutex_);
        // The wait releases the lock while it sleeps, so PopulateFromFeed can clear the flag.
        // Waking does not tell which condition came true, hence the second look at the generation.
        feed_cv_.wait(lock, [&] { return !feed_busy_ || feed_generation_ != generation; });
        if (feed_generation_ != generation)
            return;
        feed_busy_ = true;
        QxsInstanceInfo computer = computers[i];
        crossthread::Post(
            this,
            [this, generation, group = std::move(group), computer = std::move(computer),
             isLast]() mutable {
                PopulateFromFeed(generation, std::move(group), std::move(computer), isLast);
            });
    }
}

void QXC_MainWindow::PopulateFromFeed(uint64_t generation, std::string group,
                                      QxsInstanceInfo computer, bool isLast) {
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        // A computer of a list that was replaced meanwhile.
        if (generation != feed_generation_)
            return;
    }
    // False is passed even for the last computer: the done call PopulateQxsList would post carries
    // no generation, whereas the one posted below does. The mutex is free during the insertion, so
    // the pool task is not blocked by the view's work.
    PopulateQxsList(std::move(group), std::move(computer), false);
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        feed_busy_ = false;
    }
    // Notified after the lock is released, so the woken task does not run straight into it.
    feed_cv_.notify_all();
    if (isLast)
        crossthread::Post(
            this, [this, generation] { ListDoneFromFeed(generation); });
}

void QXC_MainWindow::PopulateQxsList(std::string group, QxsInstanceInfo qxsInstanceInfo,
                                     bool isLast) {
    // The models may have been released since the call was made.
    if (!source_model_)
        return;
    auto* item = new QStandardItem;
    item->setData(QString::fromStdString(qxsInstanceInfo.name), ItemNameRole);
    item->setData(favorites_.count(qxsInstanceInfo.dev_uuid) != 0, FavoriteRole);
    // The group name only tells the default group from a tagged one; the row is found by id. A
    // computer with tags {12, 5} and a known tag 12 goes under the key "12".
    std::string key = kDefaultGroup;
    if (group != kDefaultGroup && !qxsInstanceInfo.tag_ids.empty())
        key = std::to_string(qxsInstanceInfo.tag_ids.front());
    // Moves the computer away, so the name, the dev_uuid and the tag ids have to be read before
    // this line.
    item->setData(QVariant::fromValue(std::move(qxsInstanceInfo)), QxsInstanceInfoRole);
    auto it = group_rows_.find(key);
    if (it == group_rows_.end())
        it = group_rows_.find(kDefaultGroup);
    if (it == group_rows_.end()) {
        // Without even a default row nothing takes ownership of the item, so it is freed here.
        delete item;
        return;
    }
    it->second->appendRow(item);
    if (isLast)
        crossthread::Post(
            this, [this] { ShowQxsListDone_slot(); });
}

// The generation is checked again because a rebuild may start between the posting of this call and
// its run; the new list would otherwise be marked as done while its rows are still coming.
void QXC_MainWindow::ListDoneFromFeed(uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(feed_mutex_);
        if (generation != feed_generation_)
            return;
    }
    ShowQxsListDone_slot();
}

void QXC_MainWindow::ShowQxsListDone_slot() {
    if (!proxy_model_ || !source_model_)
        return;
    QTreeView* view = ui_->treeView;
    // The order matters from here on: the rows are sorted first, then all groups are closed, and
    // only then are the saved ones opened and the scroll position set, which means something only
    // in the final order.
    proxy_model_->sort(0, Qt::AscendingOrder);
    StopRefreshLoadingIfCurrent();
    view->collapseAll();
    HideEmptyGroupsForMember();
    RestoreListViewState();
    bool favoritesOnly = favorites_list_mode_;
    // The stored setting wins over the member, which counts only when the settings object is gone.
    if (auto settings = GetUserSettings().lock())
        favoritesOnly = settings->Value(QStringLiteral("ViewShowFavorites"), false).toBool();
    if (favoritesOnly)
        proxy_model_->SetFavoritesOnly(true);
    ReapplySearchText();
    UpdateListMenuCounts();
    // From now on the view holds a complete list, and RefreshQxsListDone_slot may save its state
    // before the next rebuild.
    list_done_ = true;
}

// ---- View state across a refresh ----

void QXC_MainWindow::SaveListViewState() {
    // Returns before anything is cleared, so a state saved earlier survives while there are no
    // models.
    if (!source_model_ || !proxy_model_)
        return;
    saved_expanded_groups_.clear();
    QTreeView* view = ui_->treeView;
    for (int row = 0; row < source_model_->rowCount(); ++row) {
        // A group the proxy filters out has no valid index here and is not saved. The others are
        // remembered by name, since row numbers may differ in the next list.
        const QModelIndex group = proxy_model_->mapFromSource(source_model_->index(row, 0));
        if (group.isValid() && view->isExpanded(group))
            saved_expanded_groups_.push_back(group.data(GroupNameRole).toString().toStdString());
    }
    saved_scroll_position_ = view->verticalScrollBar()->value();
}

void QXC_MainWindow::RestoreListViewState() {
    if (source_model_ && proxy_model_) {
        QTreeView* view = ui_->treeView;
        for (int row = 0; row < source_model_->rowCount(); ++row) {
            const QModelIndex source = source_model_->index(row, 0);
            const std::string name = source.data(GroupNameRole).toString().toStdString();
            // The match is by name alone, so two groups of the same name are both opened if either
            // was.
            if (std::find(saved_expanded_groups_.begin(), saved_expanded_groups_.end(), name) !=
                saved_expanded_groups_.end())
                view->expand(proxy_model_->mapFromSource(source));
        }
        // The scroll range follows the expanded rows only once they are laid
        // out; without this the saved position is cut to the old range.
        view->doItemsLayout();
        // The scroll bar limits the value to its range, so a list that has become shorter ends up
        // at its bottom.
        view->verticalScrollBar()->setValue(saved_scroll_position_);
    }
    // The state serves one rebuild only; ShowMainPage_slot, for one, rebuilds without saving
    // first.
    saved_expanded_groups_.clear();
    saved_scroll_position_ = 0;
}

void QXC_MainWindow::ReapplySearchText() {
    const QString text = ui_->lineEdit_search->text();
    if (text.isEmpty())
        return;
    // Setting the text the field already holds emits no textChanged. Clearing it first makes the
    // new proxy receive the empty text and then the real one.
    ui_->lineEdit_search->clear();
    ui_->lineEdit_search->setText(text);
}

void QXC_MainWindow::ClearSearchBar() {
    ui_->lineEdit_search->clear();
}

// ---- Sign-out ----

void QXC_MainWindow::ClearListRecord() {
    // The models go together with the record and the saved view state, so the next sign-in starts
    // with no rows, groups or scroll position of this one. The menu counts are updated last, once
    // the record is gone.
    ReleaseListModels();
    list_record_.reset();
    saved_expanded_groups_.clear();
    saved_scroll_position_ = 0;
    UpdateListMenuCounts();
}

// ---- Empty list ----

void QXC_MainWindow::ShowEmptyListPage() {
    ui_->treeView->hide();
    QWidget* contents = ui_->scrollAreaWidgetContents;
    auto* page = new QWidget(contents);
    page->setObjectName(QString::fromLatin1(kEmptyListName));
    auto* layout = new QVBoxLayout(page);
    layout->setSpacing(16);
    layout->addStretch(1);
    layout->addWidget(CentredLabel(tr("Your computer list is empty"),
                                   "font-size: 13pt; font-weight: bold;", page),
                      0, Qt::AlignHCenter);
    auto* image = new QLabel(page);
    image->setPixmap(QPixmap(QStringLiteral(":/png/ZNB_no_computer(add).png")));
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image, 0, Qt::AlignHCenter);
    auto* text = CentredLabel(tr("Currently you have no remote computer to access. Your team "
                                 "admin will configure which computers you can connect to."),
                              "font-size: 10pt; color: rgb(63, 63, 63);", page);
    text->setObjectName(QStringLiteral("emptyQxsListText"));
    text->setWordWrap(true);
    text->setMaximumWidth(600);
    text->setMinimumWidth(420);
    // A wrapped label given an alignment in the layout loses its height
    // for its width (the text is cut after one line); centre it with
    // stretches instead.
    auto* textRow = new QHBoxLayout;
    textRow->addStretch(1);
    textRow->addWidget(text);
    textRow->addStretch(1);
    layout->addLayout(textRow);

    std::string role;
    if (auto data = GetClientData().lock())
        if (const auto team = data->GetTeam(1))
            role = team->role;
    const std::shared_ptr<const QxsListInfo> list = list_record_;
    // Both conditions are needed: the role has to be admin or owner, and the list has to carry a
    // link for the dialog to show. Otherwise the text set above stays and there is no button.
    if ((role == "admin" || role == "owner") && list && !list->oobe_link.empty()) {
        text->setText(tr("Click Add Remote Computer to install Streamer on the computers you "
                         "wish to connect to"));
        CreateAddComputerButton();
        if (QPushButton* button = findChild<QPushButton*>(QStringLiteral("btn_add_remote"))) {
            // The button is created as a child of the window; under the page it is deleted along
            // with it, and the next empty page makes its own.
            button->setParent(page);
            layout->addWidget(button, 0, Qt::AlignHCenter);
        }
    }
    // With 1 part of stretch above and 2 below, 300 spare pixels are split into 100 over the
    // content and 200 under it.
    layout->addStretch(2);
    if (QLayout* contentsLayout = contents->layout())
        contentsLayout->addWidget(page);
}

void QXC_MainWindow::RemoveEmptyListPage() {
    QWidget* contents = ui_->scrollAreaWidgetContents;
    if (auto* page = contents->findChild<QWidget*>(QString::fromLatin1(kEmptyListName))) {
        if (QLayout* layout = contents->layout())
            layout->removeWidget(page);
        // Hidden at once because the deletion waits for the event loop, and the page would stay
        // visible until then.
        page->hide();
        page->deleteLater();
        // Found again by name before the deletion runs otherwise.
        page->setObjectName(QString());
    }
    // Undoes the hiding done by ShowEmptyListPage; if the new list is empty as well, that method
    // hides the tree again.
    ui_->treeView->show();
}

void QXC_MainWindow::CreateAddComputerButton() {
    auto* button = new QPushButton(tr("Add Remote Computer"), this);
    button->setObjectName(QStringLiteral("btn_add_remote"));
    button->setFlat(true);
    button->setStyleSheet(QString::fromLatin1(kAddComputerStyle));
    button->setFixedSize(222, 38);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::clicked, this, &QXC_MainWindow::onAddRemtote);
}

void QXC_MainWindow::onAddRemtote() {
    // With no list the dialog still opens, with an empty link field.
    const std::shared_ptr<const QxsListInfo> list = list_record_;
    const QString link = list ? QString::fromStdString(list->oobe_link) : QString();
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("dialog_add_remote"));
    // Closing deletes the dialog with all its children, so no pointer to it is kept and each click
    // builds a new one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));
    dialog->setWindowTitle(tr("Add Remote Computer"));
    dialog->setFixedWidth(368);
    auto* layout = new QVBoxLayout(dialog);
    layout->setAlignment(Qt::AlignHCenter);
    layout->addWidget(
        CentredLabel(tr("Add Remote Computer"), "font-size: 12pt; font-weight: bold;", dialog));
    auto* image = new QLabel(dialog);
    image->setPixmap(QPixmap(QStringLiteral(":/png/image_368x208_send-link.png")));
    image->setAlignment(Qt::AlignCenter);
    layout->addWidget(image);

    auto* panel = new QWidget(dialog);
    panel->setObjectName(QStringLiteral("link_panel"));
    panel->setStyleSheet(QStringLiteral("background-color: rgb(235, 242, 252);"));
    auto* panelLayout = new QVBoxLayout(panel);
    auto* title = new QLabel(tr("Streamer Download Link"), panel);
    title->setStyleSheet(QStringLiteral("font-size: 11pt; font-weight: bold;"));
    panelLayout->addWidget(title);
    auto* hint =
        new QLabel(tr("Copy the link below and send it to the computer you want to access."), panel);
    hint->setWordWrap(true);
    panelLayout->addWidget(hint);
    auto* row = new QHBoxLayout;
    auto* edit = new QLineEdit(link, panel);
    edit->setObjectName(QStringLiteral("link_edit"));
    // The link can be selected but not changed, so the copy button, which reads this field, takes
    // the text as it was set.
    edit->setReadOnly(true);
    edit->setStyleSheet(QStringLiteral("background-color: rgb(255, 255, 255);"));
    row->addWidget(edit);
    QPushButton* copy = MakeCopyLinkButton(panel);
    row->addWidget(copy);
    panelLayout->addLayout(row);
    auto* status = new QLabel(panel);
    status->setObjectName(QStringLiteral("copy_status"));
    panelLayout->addWidget(status);
    layout->addWidget(panel);

    QPushButton* close = MakeCloseButton(dialog);
    close->setText(tr("Close"));
    layout->addWidget(close, 0, Qt::AlignHCenter);
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    // With the dialog as context the connection ends together with it; the captured field and
    // label are its descendants and live as long.
    connect(copy, &QPushButton::clicked, dialog, [edit, status] {
        status->setStyleSheet(QStringLiteral("color: rgb(10, 181, 60); font-size: 9pt;"));
        status->setText(tr("Link Copied"));
        if (auto clipboard = GetClipboard().lock())
            clipboard->SetText(edit->text().toStdString());
    });
    // Shown without a loop of its own: the function returns at once and the main window stays
    // usable.
    dialog->show();
    dialog->activateWindow();
    dialog->raise();
}
