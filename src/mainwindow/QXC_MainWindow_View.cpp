// The View menu's row options, the logged-in user submenu, the list-mode
// button beside the search field and the favourites with their counts.
#include <QActionGroup>
#include <QMenu>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>

#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/UserSettings.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/DefaultSortModel.h"
#include "mainwindow/QXC_MainWindow.h"
#include "ui_QXC_MainWindow.h"

namespace {

// The single arg() call fills all three %1 markers, since QString replaces every occurrence of the
// lowest-numbered one. With "favorite" the idle image becomes
// :/png/menu_select_favorite(normal).png, so kind has to match the middle of the resource file
// names.
QString ListButtonStyle(const char* kind) {
    return QStringLiteral(
               "QToolButton{border-image:url(:/png/menu_select_%1(normal).png);}"
               "QToolButton:hover{border-image:url(:/png/menu_select_%1(hover).png);}"
               "QToolButton:pressed{border-image:url(:/png/menu_select_%1(click).png);}"
               "QToolButton::menu-indicator{image:none;}")
        .arg(QLatin1String(kind));
}

}  // namespace

// The account name is looked up on each call, so the same option resolves to another key once a
// different account is in use. Without a service the account part is empty.
QString QXC_MainWindow::ViewKey(const char* key) const {
    const QString account = service_ ? service_->AccountName() : QString();
    return UserSettings::AccountKey(account, QString::fromLatin1(key));
}

// The settings object is held weakly: if it is already gone the write is dropped, and the choice
// lives on only in the window's field.
void QXC_MainWindow::WriteViewSetting(const char* key, const QVariant& value) {
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(ViewKey(key), value);
}

// Fields are read first, then copied to the menu actions, so both agree afterwards. If the
// settings are gone, fields and actions keep what they had.
void QXC_MainWindow::LoadViewOptions() {
    auto settings = GetUserSettings().lock();
    if (!settings)
        return;
    view_compact_ = settings->Value(ViewKey("ViewCompactView"), false).toBool();
    view_device_name_ = settings->Value(ViewKey("ViewShowDeviceName"), false).toBool();
    view_user_display_mode_ = settings->Value(ViewKey("ViewUserDisplayMode"), 0).toInt();
    view_notes_ = settings->Value(ViewKey("ViewShowNotes"), false).toBool();
    view_favorites_ = settings->Value(ViewKey("ViewShowFavorites"), true).toBool();
    ui_->actionShow_Compact_View->setChecked(view_compact_);
    ui_->actionShow_Device_Name->setChecked(view_device_name_);
    // The parent action knows only on and off, so modes 1 and 2 both show as checked.
    ui_->actionShow_Logged_in_User->setChecked(view_user_display_mode_ != 0);
    ui_->actionShow_Notes->setChecked(view_notes_);
    ui_->actionShow_Favorites->setChecked(view_favorites_);
    // Before InitUserDisplayMenu has run there is no entry to mark, and that method marks the
    // current one itself. setChecked does not emit triggered, so the entry's slot does not run and
    // nothing is written back.
    if (QAction* action = UserDisplayAction(view_user_display_mode_))
        action->setChecked(true);
}

// Gives null for a mode without an entry. Using find instead of the index operator keeps a lookup
// from adding an empty entry that SetUserDisplayMode would later dereference.
QAction* QXC_MainWindow::UserDisplayAction(int mode) const {
    const auto it = user_display_actions_.find(mode);
    return it == user_display_actions_.end() ? nullptr : it->second;
}

// An attached submenu marks the work as done, so a second call adds no duplicate entries or
// connections.
void QXC_MainWindow::InitUserDisplayMenu() {
    if (ui_->actionShow_Logged_in_User->menu())
        return;
    auto* menu = new QMenu(tr("Show Logged-in User"), this);
    auto* group = new QActionGroup(this);
    group->setExclusive(true);
    struct Entry {
        const char* text;
        int mode;
        void (QXC_MainWindow::*slot)();
    } entries[] = {
        {QT_TR_NOOP("Not Show"), 0, &QXC_MainWindow::userDisplayDontShow_triggered},
        {QT_TR_NOOP("User Name Only"), 1, &QXC_MainWindow::userDisplayUsernameOnly_triggered},
        {QT_TR_NOOP("Domain + User Name"), 2,
         &QXC_MainWindow::userDisplayDomainAndUsername_triggered},
    };
    // QT_TR_NOOP only marks the texts for translation; the lookup happens here through tr().
    for (const Entry& e : entries) {
        auto* action = new QAction(tr(e.text), this);
        action->setCheckable(true);
        action->setData(e.mode);
        menu->addAction(action);
        group->addAction(action);
        connect(action, &QAction::triggered, this, e.slot);
        user_display_actions_[e.mode] = action;
    }
    ui_->actionShow_Logged_in_User->setMenu(menu);
    // A stored mode with no entry, say 5, finds nothing here and the mark falls on mode 0, which
    // the loop above has just added.
    QAction* current = UserDisplayAction(view_user_display_mode_);
    (current ? current : user_display_actions_[0])->setChecked(true);
}

void QXC_MainWindow::RepaintList(bool relayout) {
    // Nothing is drawn before the list exists.
    if (!ui_->treeView->model())
        return;
    // A plain repaint would reuse the row geometry the view has cached, so options that alter row
    // height must pass relayout as true.
    if (relayout)
        ui_->treeView->doItemsLayout();
    ui_->treeView->viewport()->update();
}

void QXC_MainWindow::OnShowCompactViewTriggered() {
    view_compact_ = ui_->actionShow_Compact_View->isChecked();
    WriteViewSetting("ViewCompactView", view_compact_);
    // Row heights change with the compact look.
    RepaintList(true);
}

void QXC_MainWindow::OnShowDeviceNameTriggered() {
    view_device_name_ = ui_->actionShow_Device_Name->isChecked();
    WriteViewSetting("ViewShowDeviceName", view_device_name_);
    RepaintList(false);
}

void QXC_MainWindow::OnShowNotesTriggered() {
    view_notes_ = ui_->actionShow_Notes->isChecked();
    WriteViewSetting("ViewShowNotes", view_notes_);
    RepaintList(false);
}

void QXC_MainWindow::OnShowFavoritesTriggered() {
    view_favorites_ = ui_->actionShow_Favorites->isChecked();
    WriteViewSetting("ViewShowFavorites", view_favorites_);
    RepaintList(false);
}

// Toggling the parent moves between modes 0 and 1 only: from mode 2, unchecking stores 0 and
// checking again stores 1.
void QXC_MainWindow::OnShowLoggedInUserTriggered() {
    view_user_display_mode_ = ui_->actionShow_Logged_in_User->isChecked() ? 1 : 0;
    WriteViewSetting("ViewUserDisplayMode", view_user_display_mode_);
    RepaintList(false);
}

void QXC_MainWindow::SetUserDisplayMode(int mode) {
    view_user_display_mode_ = mode;
    // setChecked does not emit triggered, so marking the entries here cannot call back into the
    // slots that led to this method.
    for (const auto& entry : user_display_actions_)
        entry.second->setChecked(entry.first == mode);
    WriteViewSetting("ViewUserDisplayMode", mode);
    RepaintList(false);
}

void QXC_MainWindow::userDisplayDontShow_triggered() {
    SetUserDisplayMode(0);
}

void QXC_MainWindow::userDisplayUsernameOnly_triggered() {
    SetUserDisplayMode(1);
}

void QXC_MainWindow::userDisplayDomainAndUsername_triggered() {
    SetUserDisplayMode(2);
}

// ---- List mode ----

void QXC_MainWindow::InitListModeButton() {
    QToolButton* button = ui_->toolButton_listFilter;
    auto* menu = new QMenu(button);
    QAction* computers = new QAction(tr("Computer List"), this);
    QAction* favorites = new QAction(tr("Favorites List"), this);
    // The menu marks the mode in use.
    auto* modes = new QActionGroup(this);
    modes->setExclusive(true);
    for (QAction* action : {computers, favorites}) {
        action->setCheckable(true);
        modes->addAction(action);
    }
    // The order matters: ApplyListMode and UpdateListMenuCounts find these actions by position,
    // computers at 0 and favourites at 1.
    menu->addAction(computers);
    menu->addAction(favorites);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    button->setToolTip(tr("List Mode"));
    button->setAccessibleName(tr("List Mode"));
    button->setFixedSize(36, 30);
    button->setArrowType(Qt::NoArrow);
    button->setAutoRaise(true);
    connect(computers, &QAction::triggered, this, &QXC_MainWindow::on_computerListAction);
    connect(favorites, &QAction::triggered, this, &QXC_MainWindow::on_favoriteListAction);
    // The stored mode is applied, not written back: without an account the
    // star option reads the same top-level key, and on a fresh install a
    // written "false" would hide the stars before they were ever shown.
    auto settings = GetUserSettings().lock();
    // Needs the menu already set on the button, because ApplyListMode fetches the actions from
    // there. With no settings object the mode falls back to the computer list.
    ApplyListMode(settings && settings->Value(QStringLiteral("ViewShowFavorites"), false).toBool(),
                  false);
    UpdateListMenuCounts();
}

void QXC_MainWindow::ApplyListMode(bool favoritesOnly, bool store) {
    // Each rebuild's filter model reads the mode from the setting again.
    favorites_list_mode_ = favoritesOnly;
    // The mode may be applied before a filter model exists; the field above then holds it.
    if (proxy_model_)
        proxy_model_->SetFavoritesOnly(favoritesOnly);
    ui_->toolButton_listFilter->setStyleSheet(ListButtonStyle(favoritesOnly ? "favorite" : "computer"));
    if (QMenu* menu = ui_->toolButton_listFilter->menu()) {
        const QList<QAction*> actions = menu->actions();
        // The action group is exclusive, so checking one mode clears the other.
        if (actions.size() >= 2)
            actions[favoritesOnly ? 1 : 0]->setChecked(true);
    }
    if (!store)
        return;
    // The key is used as it stands, without ViewKey, so one list mode serves all accounts.
    if (auto settings = GetUserSettings().lock())
        settings->SetValue(QStringLiteral("ViewShowFavorites"), favoritesOnly);
}

void QXC_MainWindow::on_computerListAction() {
    ApplyListMode(false, true);
}

void QXC_MainWindow::on_favoriteListAction() {
    ApplyListMode(true, true);
}

// ---- Favourites ----

void QXC_MainWindow::UpdateFavoriteComputers(std::unordered_set<std::string> uuids, bool add,
                                             bool clearFirst) {
    // Clearing comes before the loop, so a call can replace the whole set. Sign-out passes an
    // empty set with clearFirst: the loop does nothing, and the pass over the rows below then
    // takes off every star.
    if (clearFirst)
        favorites_.clear();
    for (const std::string& uuid : uuids) {
        if (add)
            favorites_.insert(uuid);
        else
            favorites_.erase(uuid);
    }
    // The favourites filter reads the rows' FavoriteRole and the star reads
    // the set: both must say the same (a refused star change goes back).
    if (source_model_) {
        // The model has two levels: top-level items are groups and their children are the
        // computers. A missing group item is skipped by the test in the inner loop's condition.
        for (int g = 0; g < source_model_->rowCount(); ++g) {
            QStandardItem* group = source_model_->item(g);
            for (int c = 0; group && c < group->rowCount(); ++c) {
                QStandardItem* row = group->child(c);
                const std::string uuid =
                    row->data(computerlist::QxsInstanceInfoRole).value<QxsInstanceInfo>().dev_uuid;
                const bool favorite = favorites_.count(uuid) != 0;
                // A row that never had the role reads as false. Writing only where the value
                // differs limits change signals, and the filtering and painting they cause, to
                // rows whose star really changed.
                if (row->data(computerlist::FavoriteRole).toBool() != favorite)
                    row->setData(favorite, computerlist::FavoriteRole);
            }
        }
    }
    UpdateListMenuCounts();
}

// Called from the favourites update as well, which can come before the button has its menu; there
// is nothing to label then.
void QXC_MainWindow::UpdateListMenuCounts() {
    QMenu* menu = ui_->toolButton_listFilter->menu();
    if (!menu || menu->actions().size() < 2)
        return;
    int all = 0;
    int favorites = 0;
    // The local shared pointer keeps this list alive through the loop even if the window's record
    // is replaced. Without a list both counts stay 0. With three computers listed and two
    // favourites, one of them unlisted, the labels show 3 and 1.
    if (const std::shared_ptr<const QxsListInfo> list = list_record_) {
        all = static_cast<int>(list->instances.size());
        // Only listed computers count: a favourite that is not listed does not.
        for (const QxsInstanceInfo& computer : list->instances)
            favorites += favorites_.count(computer.dev_uuid) ? 1 : 0;
    }
    // The whole label is rebuilt each time, so an old count never stays in the text.
    menu->actions()[0]->setText(tr("Computer List (%1)").arg(all));
    menu->actions()[1]->setText(tr("Favorites List (%1)").arg(favorites));
}
