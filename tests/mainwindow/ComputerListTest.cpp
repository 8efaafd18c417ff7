// The computer list page against the cloud stand-in with real curl: grouping
// and order, the search and favourites filter, the empty-list page and its
// Add Remote Computer dialog, refreshes that keep the view state, refreshes
// that overlap, failed refreshes and the list-mode counts.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <fstream>
#include <sstream>
#include <thread>

#include "MainWindowTestSupport.h"
#include "OffGui.h"
#include "PrivateDisplay.h"
#include "TestSupport.h"
#include "Wait.h"
#include "WidgetChecks.h"
#include "cloud/QxsListInfo.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerListRoles.h"

using namespace mwtest;
using namespace computerlist;

namespace {

std::string Fixture(const std::string& name) {
    std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/cloud/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A list reply of `count` computers named "<prefix>-<n>" spread over `tags`
// tags ("Tag <id>"), for lists longer than the fixtures.
std::string GeneratedList(int count, int tags, const std::string& prefix,
                          const std::string& renameTag2 = std::string()) {
    QJsonArray tagArray;
    for (int t = 1; t <= tags; ++t) {
        const std::string name =
            t == 2 && !renameTag2.empty() ? renameTag2 : "Tag " + std::to_string(t);
        tagArray.append(QJsonObject{{"tag_id", t}, {"tag_name", QString::fromStdString(name)}});
    }
    QJsonArray servers;
    for (int i = 0; i < count; ++i) {
        char uuid[32];
        std::snprintf(uuid, sizeof uuid, "%s-%05d", prefix.c_str(), i);
        servers.append(QJsonObject{{"name", QString::fromLatin1(uuid)},
                                   {"dev_uuid", QString::fromLatin1(uuid)},
                                   {"os", 3},
                                   {"online", i % 2 == 0},
                                   {"tag_ids", QJsonArray{tags ? i % tags + 1 : 0}}});
    }
    // The service's replies open with {"result":.
    const QJsonObject data{{"tags", tagArray}, {"servers", servers}};
    return "{\"result\":20200,\"data\":" +
           QJsonDocument(data).toJson(QJsonDocument::Compact).toStdString() + "}";
}

// A window whose connect entry only records what it was handed.
class ListWindow : public QXC_MainWindow {
public:
    using QXC_MainWindow::QXC_MainWindow;
    std::vector<std::string> connected;
    void ConnectToQxs(const QxsInstanceInfo* computer) override {
        connected.push_back(computer->dev_uuid);
        delete computer;
    }
};

struct GroupView {
    std::string title;                  // the proxy's display text
    std::vector<std::string> computers;  // names, in proxy order
    bool operator==(const GroupView& o) const {
        return title == o.title && computers == o.computers;
    }
};

std::ostream& operator<<(std::ostream& out, const GroupView& g) {
    out << g.title << " {";
    for (const std::string& c : g.computers)
        out << c << ";";
    return out << "}";
}

class ComputerList : public MainWindowTest {
protected:
    void SetUp() override {
        MainWindowTest::SetUp();
        if (auto data = GetClientData().lock())
            data->ClearUriParams();
    }
    void TearDown() override {
        MainWindowTest::TearDown();
        if (auto data = GetClientData().lock())
            data->ClearUriParams();
    }
    ListWindow& MakeListWindow() {
        auto* w = new ListWindow(nullptr, false);
        window_.reset(w);
        w->resize(700, 700);
        w->show();
        return *w;
    }
    ListWindow& lw() { return static_cast<ListWindow&>(*window_); }
    // A reply with a hold name waits until the test releases it.
    void QueueReply(const std::string& path, const std::string& body, const std::string& hold = "") {
        cloudtest::QueuedReply r;
        r.method = "GET";
        r.path = kApi + path;
        r.body = body;
        r.hold = hold;
        cloud_->Queue(r);
    }
    void QueueList(const std::string& body, const std::string& hold = "") {
        QueueReply("/servers", body, hold);
    }
    void Favourites(const std::vector<std::string>& uuids) {
        QJsonArray list;
        for (const std::string& u : uuids)
            list.append(QString::fromStdString(u));
        const QJsonObject data{{"version", 1}, {"favor_computers", list}};
        QueueReply("/user/preference", "{\"result\":20200,\"data\":" +
                                           QJsonDocument(data)
                                               .toJson(QJsonDocument::Compact)
                                               .toStdString() +
                                           "}");
    }
    // Signs in on the self-hosted edition; the team reply decides the role.
    void SignIn(const char* features = "features_owner.json") {
        QueueReply("/features", Fixture(features));
        if (!window_)
            MakeListWindow();
        TypeAccount("user@example.com", "secret1");
        window_->CurrentLoginButton()->click();
        ASSERT_TRUE(WaitFor([&] { return window_->IsSignedIn() && ui().action_Log_out->isEnabled(); }))
            << ErrorTexts();
    }
    bool WaitShown(int ms = testsupport::kWaitLimitMs) {
        return WaitFor([&] { return window_->ListShown(); }, ms);
    }
    // The refresh animation stops once the last list request has ended. That
    // end reaches the window by a queued call from the request's thread,
    // which may come after the list it delivered is already shown.
    bool SpinnerStops() {
        return WaitFor([&] { return !window_->RefreshSpinnerTimer().isActive(); });
    }
    void SignInAndShow(const char* features = "features_owner.json") {
        Hostline();
        SignIn(features);
        ASSERT_TRUE(WaitShown()) << ErrorTexts();
    }
    // Refreshes and waits for the next rebuild to finish.
    bool Refresh() {
        const size_t rebuilds = Rebuilds();
        ui().btn_refresh->click();
        return WaitFor(
            [&] {
                return Requests() > requests_before_ && Rebuilds() > rebuilds &&
                       (window_->ListShown() || EmptyPage());
            });
    }
    size_t Requests() { return cloud_->LogOf(kApi + "/servers").size(); }
    // The list rebuilds started so far, as each logs its start.
    size_t Rebuilds() { return testsupport::Occurrences(LogText(), "[ShowQxsList] ShowQxsList"); }

    // The groups the view shows, in order, with their visible computers.
    std::vector<GroupView> Visible() {
        std::vector<GroupView> groups;
        QAbstractItemModel* model = ui().treeView->model();
        if (!model)
            return groups;
        for (int row = 0; row < model->rowCount(); ++row) {
            if (ui().treeView->isRowHidden(row, QModelIndex()))
                continue;
            const QModelIndex group = model->index(row, 0);
            GroupView g{group.data().toString().toStdString(), {}};
            for (int c = 0; c < model->rowCount(group); ++c)
                g.computers.push_back(
                    model->index(c, 0, group).data(ItemNameRole).toString().toStdString());
            groups.push_back(g);
        }
        return groups;
    }
    // Every computer of the source model, as "<group key>/<uuid>".
    std::vector<std::string> SourceRows() {
        std::vector<std::string> rows;
        QStandardItemModel* model = window_->ListSourceModel();
        if (!model)
            return rows;
        for (int g = 0; g < model->rowCount(); ++g) {
            QStandardItem* group = model->item(g);
            for (int c = 0; c < group->rowCount(); ++c)
                rows.push_back(group->data(GroupIdRole).toString().toStdString() + "/" +
                               group->child(c)->data(QxsInstanceInfoRole)
                                   .value<QxsInstanceInfo>()
                                   .dev_uuid);
        }
        return rows;
    }
    QList<QAction*> ListMenu() { return ui().toolButton_listFilter->menu()->actions(); }
    QWidget* EmptyPage() {
        return ui().scrollAreaWidgetContents->findChild<QWidget*>(QStringLiteral("emptyQxsList"));
    }
    QModelIndex ProxyGroup(const QString& name) {
        QAbstractItemModel* model = ui().treeView->model();
        for (int row = model->rowCount() - 1; row >= 0; --row)
            if (model->index(row, 0).data(GroupNameRole).toString() == name)
                return model->index(row, 0);
        return {};
    }

    size_t requests_before_ = 0;
};

TEST_F(ComputerList, GroupsInTagOrderDefaultLastComputersByNameNothingSelected) {
    Hostline();
    MakeListWindow();
    QSignalSpy pages(ui().mainUiPage, &QStackedWidget::currentChanged);
    SignIn();
    ASSERT_TRUE(WaitShown()) << ErrorTexts();
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 4);
    const QMargins margins = ui().gridLayout_2->contentsMargins();
    EXPECT_EQ(margins, QMargins(0, 0, 0, 0));
    EXPECT_EQ(ui().gridLayout_2->spacing(), 0);

    // The source model keeps tag-id order; the tag named "Default Group"
    // (id 3) gets no computers, the real default group is last.
    QStandardItemModel* source = window_->ListSourceModel();
    ASSERT_NE(source, nullptr);
    std::vector<std::string> keys;
    for (int row = 0; row < source->rowCount(); ++row) {
        QStandardItem* group = source->item(row);
        keys.push_back(group->data(GroupIdRole).toString().toStdString() + ":" +
                       group->data(ItemNameRole).toString().toStdString());
        EXPECT_EQ(group->sizeHint(), QSize(40, 40));
        EXPECT_EQ(group->data(GroupNameRole), group->data(ItemNameRole));
        EXPECT_FALSE(group->data(QxsInstanceInfoRole).isValid());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"1:Lab", "2:Office", "3:Default Group",
                                              "Default Group:Default Group"}));
    // Only the first tag counts; unknown tag 99, no tags and the tag called
    // "Default Group" all land in the default group.
    std::vector<std::string> rows = SourceRows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "1/D-0001", "1/D-0003", "2/D-0002", "2/D-0007", "2/D-0101",
                        "Default Group/D-0004", "Default Group/D-0005", "Default Group/D-0006",
                        "Default Group/D-0102"}));

    // The view: groups by name, but the default group last although
    // "Default Group" sorts before "Lab"; computers by name, ignoring case.
    EXPECT_EQ(Visible(), (std::vector<GroupView>{
                             {"Default Group (0)", {}},
                             {"Lab (2)", {"Alpha", "beta"}},
                             {"Office (3)", {"charlie", "PALOMA", "Shared One"}},
                             {"Default Group (4)", {"delta", "Echo", "Gamma", "Shared Two"}}}));
    EXPECT_TRUE(ui().treeView->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_TRUE(SpinnerStops());
    EXPECT_TRUE(ui().treeView->isHeaderHidden());
    EXPECT_TRUE(ui().treeView->hasMouseTracking());
    EXPECT_EQ(ui().treeView->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_NE(LogText().find("[ShowQxsList] ShowQxsList"), std::string::npos);
    // Every computer row carries its record, its name and its favourite flag.
    const QModelIndex alpha = ui().treeView->model()->index(0, 0, ProxyGroup("Lab"));
    EXPECT_EQ(alpha.data(QxsInstanceInfoRole).value<QxsInstanceInfo>().host_name, "alpha-host");
    EXPECT_FALSE(alpha.data(GroupIdRole).isValid());
    EXPECT_EQ(alpha.data(FavoriteRole), QVariant(false));
}

TEST_F(ComputerList, SearchAndFavouritesFilterTable) {
    Hostline();
    Favourites({"D-0001", "D-0007", "D-GONE"});
    SignInAndShow();
    struct Row {
        const char* text;
        bool favouritesOnly;
        std::vector<GroupView> groups;
    } rows[] = {
        // An empty text shows every group, also those at 0.
        {"", false,
         {{"Default Group (0)", {}},
          {"Lab (2)", {"Alpha", "beta"}},
          {"Office (3)", {"charlie", "PALOMA", "Shared One"}},
          {"Default Group (4)", {"delta", "Echo", "Gamma", "Shared Two"}}}},
        {"", true,
         {{"Default Group (0)", {}},
          {"Lab (1)", {"Alpha"}},
          {"Office (1)", {"charlie"}},
          {"Default Group (0)", {}}}},
        // Names only, any case, anywhere: "beta" whose host name holds "al"
        // does not match.
        {"al", false, {{"Lab (1)", {"Alpha"}}, {"Office (1)", {"PALOMA"}}}},
        {"AL", true, {{"Lab (1)", {"Alpha"}}}},
        {"sh", false, {{"Office (1)", {"Shared One"}}, {"Default Group (1)", {"Shared Two"}}}},
        {"zzz", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("text '") + row.text + "' favourites " +
                     (row.favouritesOnly ? "only" : "and all"));
        ListMenu()[row.favouritesOnly ? 1 : 0]->trigger();
        ui().lineEdit_search->setText(QString::fromLatin1(row.text));
        EXPECT_EQ(Visible(), row.groups);
    }
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (9)");
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (2)");

    // Expand and collapse act on the group rows.
    ui().lineEdit_search->clear();
    ListMenu()[0]->trigger();
    ui().actionExpand_All_Groups->trigger();
    QAbstractItemModel* model = ui().treeView->model();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_TRUE(ui().treeView->isExpanded(model->index(row, 0))) << row;
    ui().actionCollapse_All_Groups->trigger();
    for (int row = 0; row < model->rowCount(); ++row)
        EXPECT_FALSE(ui().treeView->isExpanded(model->index(row, 0))) << row;
}

TEST_F(ComputerList, MemberDoesNotSeeEmptyTagGroupsOwnerDoes) {
    for (const char* features : {"features_member.json", "features_owner.json"}) {
        SCOPED_TRACE(features);
        cloud_->Reset();
        SignInAndShow(features);
        const bool member = std::string(features) == "features_member.json";
        std::vector<std::string> titles;
        for (const GroupView& g : Visible())
            titles.push_back(g.title);
        if (member)
            EXPECT_EQ(titles, (std::vector<std::string>{"Lab (2)", "Office (3)",
                                                        "Default Group (4)"}));
        else
            EXPECT_EQ(titles.size(), 4u);
        window_.reset();
    }
}

TEST_F(ComputerList, EmptyListPageByRoleAndLinkThenTheNextListReplacesIt) {
    const std::string withLink = Fixture("computer_list_empty_link.json");
    const std::string noLink = Fixture("computer_list_empty.json");
    const char kAdminText[] =
        "Click Add Remote Computer to install Streamer on the computers you wish to connect to";
    const char kMemberText[] =
        "Currently you have no remote computer to access. Your team admin will configure which "
        "computers you can connect to.";
    struct Row {
        const char* features;
        const std::string* list;
        const char* text;
        bool button;
    } rows[] = {
        {"features_owner.json", &withLink, kAdminText, true},
        {"features_admin.json", &withLink, kAdminText, true},
        {"features_member.json", &withLink, kMemberText, false},
        {"features_owner.json", &noLink, kMemberText, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.features) + (row.list == &withLink ? " link" : " no link"));
        cloud_->Reset();
        QueueList(*row.list);
        Hostline();
        SignIn(row.features);
        ASSERT_TRUE(WaitFor([&] { return EmptyPage() != nullptr; }, testsupport::kWaitLimitMs)) << ErrorTexts();
        Pump(50);
        EXPECT_TRUE(SpinnerStops());
        EXPECT_FALSE(ui().treeView->isVisible());
        QWidget* page = EmptyPage();
        EXPECT_TRUE(page->isVisible());
        std::vector<QString> texts;
        for (QLabel* label : page->findChildren<QLabel*>())
            if (!label->text().isEmpty())
                texts.push_back(label->text());
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Your computer list is empty");
        EXPECT_EQ(texts[1], row.text);
        auto* button = page->findChild<QPushButton*>(QStringLiteral("btn_add_remote"));
        EXPECT_EQ(button != nullptr, row.button);
        if (button) {
            EXPECT_EQ(button->text(), "Add Remote Computer");
            EXPECT_EQ(button->size(), QSize(222, 38));
        }
        window_.reset();
    }
}

// The dialog copies its link to the X clipboard.
class CopyingComputerList : public ComputerList {
protected:
    static void SetUpTestSuite() {
        testsupport::UsePrivateDisplayForTheClipboard(QCoreApplication::instance() != nullptr);
    }
};

TEST_F(CopyingComputerList, AddRemoteComputerDialogCopiesTheLinkAndTheNextListShowsTheTree) {
    QueueList(Fixture("computer_list_empty_link.json"));
    Hostline();
    SignIn();
    ASSERT_TRUE(WaitFor([&] { return EmptyPage() != nullptr; }, testsupport::kWaitLimitMs)) << ErrorTexts();
    auto* button = EmptyPage()->findChild<QPushButton*>(QStringLiteral("btn_add_remote"));
    ASSERT_NE(button, nullptr);
    button->click();
    QDialog* dialog = window_->findChild<QDialog*>(QStringLiteral("dialog_add_remote"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), "Add Remote Computer");
    EXPECT_EQ(dialog->width(), 368);
    bool titled = false;
    for (QLabel* label : dialog->findChildren<QLabel*>())
        titled = titled || label->text() == "Streamer Download Link";
    EXPECT_TRUE(titled);
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("link_edit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "https://get.example.invalid/streamer");
    EXPECT_TRUE(edit->isReadOnly());
    QApplication::clipboard()->setText(QStringLiteral("before"));
    auto* status = dialog->findChild<QLabel*>(QStringLiteral("copy_status"));
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(status->text().isEmpty());
    // Both panel buttons are drawn by their pictures, flat, and say what
    // they do; nothing in the dialog is cut.
    for (const char* name : {"btn_copy_link", "btn_close"}) {
        auto* b = dialog->findChild<QPushButton*>(QLatin1String(name));
        ASSERT_NE(b, nullptr) << name;
        EXPECT_TRUE(b->isFlat()) << name;
        EXPECT_EQ(b->height(), 32) << name;
        EXPECT_TRUE(b->styleSheet().contains("border-image:url(:/png/QAP/button_")) << name;
    }
    EXPECT_EQ(widgetchecks::Report(dialog), std::string());
    dialog->findChild<QPushButton*>(QStringLiteral("btn_copy_link"))->click();
    EXPECT_EQ(status->text(), "Link Copied");
    EXPECT_EQ(status->styleSheet(), "color: rgb(10, 181, 60); font-size: 9pt;");
    EXPECT_TRUE(WaitFor([] {
        return QApplication::clipboard()->text() == "https://get.example.invalid/streamer";
    })) << QApplication::clipboard()->text().toStdString();
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        Pump(100);
        widgetchecks::SaveShot(dialog, QStringLiteral("add_remote_computer"));
        window_->grab().save(QString::fromStdString(testsupport::ArtifactPath("computer_list_empty.png")));
    }
    QPushButton* close = dialog->findChild<QPushButton*>(QStringLiteral("btn_close"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Close");
    close->click();
    EXPECT_TRUE(WaitFor([&] { return window_->findChild<QDialog*>(QStringLiteral("dialog_add_remote")) == nullptr; }));

    // The next list with computers removes the page and shows the tree.
    requests_before_ = Requests();
    ASSERT_TRUE(Refresh()) << ErrorTexts();
    Pump(20);
    EXPECT_EQ(EmptyPage(), nullptr);
    EXPECT_TRUE(ui().treeView->isVisible());
    EXPECT_EQ(Visible().size(), 4u);
}

TEST_F(ComputerList, RefreshKeepsExpandedGroupsByNameAndTheScrollPosition) {
    QueueList(GeneratedList(120, 3, "R"));
    SignInAndShow();
    window_->resize(600, 400);
    Pump(50);
    ui().treeView->expand(ProxyGroup("Tag 1"));
    ui().treeView->expand(ProxyGroup("Tag 2"));
    Pump(50);
    QScrollBar* bar = ui().treeView->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 20);
    const int position = bar->maximum() / 2;
    bar->setValue(position);
    // Tag 2 comes back under another name: it is not the same group.
    QueueList(GeneratedList(120, 3, "R", "Renamed"));
    requests_before_ = Requests();
    ASSERT_TRUE(Refresh()) << ErrorTexts();
    Pump(50);
    EXPECT_TRUE(ui().treeView->isExpanded(ProxyGroup("Tag 1")));
    EXPECT_FALSE(ui().treeView->isExpanded(ProxyGroup("Renamed")));
    EXPECT_FALSE(ui().treeView->isExpanded(ProxyGroup("Tag 3")));
    EXPECT_EQ(bar->value(), position);
    EXPECT_TRUE(ui().treeView->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(ComputerList, RefreshReappliesTheSearchAndTheListMode) {
    Favourites({"D-0001"});
    SignInAndShow();
    ui().lineEdit_search->setText(QStringLiteral("al"));
    ListMenu()[1]->trigger();
    // Gone, or at least no longer the view's, once the refresh is shown.
    QPointer<QAbstractItemModel> before = ui().treeView->model();
    requests_before_ = Requests();
    ASSERT_TRUE(Refresh()) << ErrorTexts();
    ASSERT_TRUE(before.isNull() || ui().treeView->model() != before.data());
    EXPECT_EQ(Visible(), (std::vector<GroupView>{{"Lab (1)", {"Alpha"}}}));
    // Every computer again: the new proxy still applies the search.
    ListMenu()[0]->trigger();
    EXPECT_EQ(Visible(),
              (std::vector<GroupView>{{"Lab (1)", {"Alpha"}}, {"Office (1)", {"PALOMA"}}}));
    // The search field drives the new proxy only.
    ui().lineEdit_search->setText(QStringLiteral("PAL"));
    ListMenu()[0]->trigger();
    EXPECT_EQ(Visible(), (std::vector<GroupView>{{"Office (1)", {"PALOMA"}}}));
}

// A refresh that fails shows its text and keeps the list; the animation
// stops with the last request, or the list would look as if still loading.
TEST_F(ComputerList, AFailedRefreshKeepsTheListStopsTheAnimationAndShowsItsText) {
    SignInAndShow();
    QStandardItemModel* model = window_->ListSourceModel();
    const std::vector<std::string> rows = SourceRows();
    QueueList(R"({"result":40400,"messages":["The list is not available"]})");
    requests_before_ = Requests();
    ui().btn_refresh->click();
    ASSERT_TRUE(WaitFor([&] { return !ErrorBoxes().empty(); }, testsupport::kWaitLimitMs));
    EXPECT_EQ(ErrorTexts(), "The list is not available(40400)\n");
    EXPECT_TRUE(WaitFor([&] {
        return LogText().find("[RequestNewQxsList] RequestNewQxsList error: The list is not "
                              "available(40400)") != std::string::npos;
    }));
    EXPECT_EQ(window_->ListSourceModel(), model);
    EXPECT_EQ(SourceRows(), rows);
    EXPECT_TRUE(SpinnerStops());
    // The next good list is shown as ever.
    requests_before_ = Requests();
    ASSERT_TRUE(Refresh());
    EXPECT_TRUE(SpinnerStops());
}

TEST_F(ComputerList, OverlappingRefreshesLeaveOnlyTheNewestListAndCheckTheLaunchOnce) {
    // A launch link waiting from start-up connects after the first list only.
    if (auto data = GetClientData().lock())
        data->SetUriParam("uuid", "D-0001");
    SignInAndShow();
    EXPECT_EQ(lw().connected, std::vector<std::string>{"D-0001"});

    // The first reply is long and held until both refreshes were asked for;
    // the second short and at once. The service runs them one after the
    // other, so the long list's feed is still running when the short one
    // arrives.
    QueueList(GeneratedList(3000, 10, "OLD"), "old");
    QueueList(GeneratedList(5, 2, "NEW"));
    const size_t rebuilds = Rebuilds();
    requests_before_ = Requests();
    ui().btn_refresh->click();
    ui().actionRefresh_Computer_List->trigger();
    cloud_->Release("old");
    bool stoppedEarly = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            // The animation stops only when the newest list is complete.
            if (!window_->RefreshSpinnerTimer().isActive() && Requests() >= requests_before_ + 2 &&
                SourceRows().size() != 5)
                stoppedEarly = true;
            return Requests() >= requests_before_ + 2 && window_->ListShown() &&
                   ListMenu()[0]->text() == "Computer List (5)";
        },
        30000))
        << ErrorTexts();
    Pump(200);
    EXPECT_FALSE(stoppedEarly);
    std::vector<std::string> rows = SourceRows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"1/NEW-00000", "1/NEW-00002", "1/NEW-00004",
                                              "2/NEW-00001", "2/NEW-00003"}));
    // Both lists were rebuilt: the long one's feed was overtaken.
    EXPECT_GE(Rebuilds(), rebuilds + 2);
    EXPECT_TRUE(SpinnerStops());
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (5)");
    EXPECT_EQ(lw().connected, std::vector<std::string>{"D-0001"});
    EXPECT_TRUE(ErrorBoxes().empty()) << ErrorTexts();
}

TEST_F(ComputerList, ASecondListArrivingMidFeedReplacesTheFirst) {
    SignInAndShow();
    auto first = std::make_shared<QxsListInfo>();
    for (int i = 0; i < 4000; ++i) {
        QxsInstanceInfo c;
        c.name = c.dev_uuid = "A-" + std::to_string(i);
        first->instances.push_back(c);
    }
    auto second = std::make_shared<QxsListInfo>();
    second->tags.emplace(5, TagInfo{5, "Five", false});
    for (const char* uuid : {"B-1", "B-2"}) {
        QxsInstanceInfo c;
        c.name = c.dev_uuid = uuid;
        c.tag_ids = {5};
        second->instances.push_back(c);
    }
    // Emitted on a worker thread, as the service does.
    std::thread([&] { window_->EmitRefreshQxsListDone(first); }).join();
    ASSERT_TRUE(WaitFor([&] { return SourceRows().size() > 10; }));
    EXPECT_FALSE(window_->ListShown());
    std::thread([&] { window_->EmitRefreshQxsListDone(second); }).join();
    ASSERT_TRUE(WaitFor([&] { return window_->ListShown(); }));
    Pump(100);
    EXPECT_EQ(SourceRows(), (std::vector<std::string>{"5/B-1", "5/B-2"}));
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (2)");
    // The old models go away once the event loop has run; the view shows
    // the new ones.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    auto* proxy = qobject_cast<QSortFilterProxyModel*>(ui().treeView->model());
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->sourceModel(), window_->ListSourceModel());
}

// List after list arrives on worker threads while the previous one is still
// being fed: each feed reads only its own list, and the last list is the one
// shown, whole and alone.
TEST_F(ComputerList, ManyListsArrivingMidFeedLeaveOnlyTheLast) {
    SignInAndShow();
    constexpr int kLists = 12;
    std::shared_ptr<QxsListInfo> last;
    for (int n = 0; n < kLists; ++n) {
        auto list = std::make_shared<QxsListInfo>();
        const std::string key = std::to_string(n + 1);
        list->tags.emplace(n + 1, TagInfo{static_cast<uint32_t>(n + 1), "Tag " + key, false});
        const int count = n + 1 == kLists ? 3 : 400;
        for (int i = 0; i < count; ++i) {
            QxsInstanceInfo c;
            c.name = c.dev_uuid = "L" + std::to_string(n) + "-" + std::to_string(i);
            c.tag_ids = {n + 1};
            list->instances.push_back(c);
        }
        std::thread([&] { window_->EmitRefreshQxsListDone(list); }).join();
        last = list;
        // The next list comes once this one's feed has begun.
        if (n + 1 < kLists) {
            ASSERT_TRUE(WaitFor([&] {
                const std::vector<std::string> rows = SourceRows();
                return !rows.empty() && rows.front().rfind(key + "/", 0) == 0;
            }));
        }
    }
    ASSERT_TRUE(WaitFor([&] {
        return window_->ListShown() && ListMenu()[0]->text() == "Computer List (3)";
    }));
    const std::string key = std::to_string(kLists);
    EXPECT_EQ(SourceRows(), (std::vector<std::string>{key + "/L11-0", key + "/L11-1", key + "/L11-2"}));
}

TEST_F(ComputerList, CountsListedComputersAndAModeChosenBeforeTheFirstList) {
    Hostline();
    MakeListWindow();
    // Chosen before any list: stored, then applied by the first rebuild.
    ListMenu()[1]->trigger();
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (0)");
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (0)");
    Favourites({"D-0002", "D-0102", "D-ELSEWHERE"});
    SignIn();
    ASSERT_TRUE(WaitShown()) << ErrorTexts();
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (9)");
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (2)");
    EXPECT_EQ(Visible(), (std::vector<GroupView>{{"Default Group (0)", {}},
                                                 {"Lab (0)", {}},
                                                 {"Office (1)", {"PALOMA"}},
                                                 {"Default Group (1)", {"Shared Two"}}}));
}

TEST_F(ComputerList, SignOutDropsTheListTheModelsAndTheSearch) {
    SignInAndShow();
    ui().lineEdit_search->setText(QStringLiteral("al"));
    ASSERT_EQ(ListMenu()[0]->text(), "Computer List (9)");
    window_->Logout(false);
    EXPECT_EQ(window_->ListSourceModel(), nullptr);
    EXPECT_EQ(ui().treeView->model(), nullptr);
    EXPECT_TRUE(ui().lineEdit_search->text().isEmpty());
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (0)");
    Pump(50);
}

TEST_F(ComputerList, AListReplyThatCrossesASignOutNeverReachesTheNextAccount) {
    SignInAndShow();
    // A slow refresh is under way when the user signs out: its reply is
    // held until then.
    QueueList(GeneratedList(3, 1, "OLD"), "old");
    const size_t before = Requests();
    ui().btn_refresh->click();
    ASSERT_TRUE(WaitFor([&] { return Requests() > before; }));
    window_->Logout(false);
    cloud_->Release("old");
    // The service runs one request at a time: once a request of this thread
    // gets its turn, the slow reply has been handled, and whatever it sent
    // to the window is queued before this thread's sentinel.
    std::atomic<bool> replied{false};
    ZNBService* service = window_->Service();
    std::thread turn([&] {
        try {
            service->SessionLogAPI();
        } catch (const std::string&) {
        }
        replied = true;
    });
    ASSERT_TRUE(WaitFor([&] { return replied.load(); }));
    turn.join();
    bool sentinel = false;
    QMetaObject::invokeMethod(window_.get(), [&] { sentinel = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(WaitFor([&] { return sentinel; }));
    EXPECT_EQ(window_->ListSourceModel(), nullptr);
    EXPECT_EQ(window_->Service()->GetServerList(), nullptr);
    EXPECT_EQ(ui().mainUiPage->currentIndex(), 1);
    EXPECT_FALSE(ui().action_Invite_User->isEnabled());
    EXPECT_EQ(ListMenu()[0]->text(), "Computer List (0)");

    // The next account sees its own computers only.
    QueueList(GeneratedList(2, 1, "NEW"));
    SignIn();
    ASSERT_TRUE(WaitFor([&] { return window_->ListShown() && SourceRows().size() == 2; }))
        << ErrorTexts();
    for (const std::string& row : SourceRows())
        EXPECT_NE(row.find("/NEW-"), std::string::npos) << row;
}

TEST_F(ComputerList, GroupTitlesShowTagNamesAsTheyAre) {
    // Tag names are the users' own text: place markers in them are text.
    QueueList(GeneratedList(4, 2, "P", "Lab %1 %2"));
    SignInAndShow();
    std::vector<std::string> titles;
    for (const GroupView& g : Visible())
        titles.push_back(g.title);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Lab %1 %2 (2)"), titles.end())
        << ::testing::PrintToString(titles);
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Tag 1 (2)"), titles.end())
        << ::testing::PrintToString(titles);
}

// ---- Favourites ----

class ComputerListFavourites : public ComputerList {
protected:
    // The row of a computer in the view, found by its device UUID.
    QModelIndex ProxyComputer(const std::string& uuid) {
        QAbstractItemModel* model = ui().treeView->model();
        for (int g = 0; model && g < model->rowCount(); ++g) {
            const QModelIndex group = model->index(g, 0);
            for (int c = 0; c < model->rowCount(group); ++c) {
                const QModelIndex row = model->index(c, 0, group);
                if (row.data(QxsInstanceInfoRole).value<QxsInstanceInfo>().dev_uuid == uuid)
                    return row;
            }
        }
        return {};
    }
    // The FavoriteRole of the computer's row in the source model.
    bool RowFavourite(const std::string& uuid) {
        QStandardItemModel* model = window_->ListSourceModel();
        for (int g = 0; model && g < model->rowCount(); ++g)
            for (int c = 0; c < model->item(g)->rowCount(); ++c) {
                QStandardItem* row = model->item(g)->child(c);
                if (row->data(QxsInstanceInfoRole).value<QxsInstanceInfo>().dev_uuid == uuid)
                    return row->data(FavoriteRole).toBool();
            }
        ADD_FAILURE() << uuid << " not listed";
        return false;
    }
    // A click on the star of the computer's row, as the user makes it.
    void ClickStar(const std::string& uuid) {
        const QModelIndex row = ProxyComputer(uuid);
        ASSERT_TRUE(row.isValid()) << uuid;
        ui().treeView->expand(row.parent());
        ui().treeView->scrollTo(row);
        const QRect r = ui().treeView->visualRect(row);
        QTest::mouseClick(ui().treeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                          QPoint(r.left() + 16 + 70 + 4, (r.top() + r.bottom()) / 2));
    }
    void RefuseNextStarChange() {
        cloudtest::QueuedReply refused;
        refused.method = "PUT";
        refused.path = kApi + "/user/preference";
        refused.status = 500;
        refused.body = R"({"result":50000,"messages":["no"]})";
        cloud_->Queue(refused);
    }
    size_t StarRequests() {
        size_t n = 0;
        for (const QJsonObject& e : cloud_->LogOf(kApi + "/user/preference"))
            n += e.value("method").toString() == "PUT" ? 1 : 0;
        return n;
    }
    void CloseErrorBoxes() {
        for (ErrorDialog* box : ErrorBoxes())
            box->close();
    }
};

TEST_F(ComputerListFavourites, ARefusedStarChangeGoesBackInTheStarAndTheFavouritesList) {
    Favourites({"D-0001"});
    SignInAndShow();
    ASSERT_TRUE(window_->ViewFavorites());
    ASSERT_TRUE(WaitFor([&] { return window_->Favorites().size() == 1; }));
    ASSERT_EQ(window_->Favorites(), (std::unordered_set<std::string>{"D-0001"}));
    ListMenu()[1]->trigger();
    ASSERT_TRUE(WaitFor([&] { return ProxyComputer("D-0001").isValid(); }));

    // Removing Alpha from the favourites list is refused: it comes back.
    RefuseNextStarChange();
    ClickStar("D-0001");
    EXPECT_EQ(window_->Favorites().count("D-0001"), 0u);
    ASSERT_TRUE(WaitFor([&] { return StarRequests() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return window_->Favorites().count("D-0001") == 1; }));
    EXPECT_TRUE(RowFavourite("D-0001"));
    EXPECT_TRUE(WaitFor([&] { return ProxyComputer("D-0001").isValid(); }));
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (1)");
    CloseErrorBoxes();

    // Adding Gamma in the full list is refused: it never joins the
    // favourites list.
    ListMenu()[0]->trigger();
    RefuseNextStarChange();
    ClickStar("D-0004");
    EXPECT_EQ(window_->Favorites().count("D-0004"), 1u);
    ASSERT_TRUE(WaitFor([&] { return StarRequests() == 2; }));
    ASSERT_TRUE(WaitFor([&] { return window_->Favorites().count("D-0004") == 0; }));
    EXPECT_FALSE(RowFavourite("D-0004"));
    ListMenu()[1]->trigger();
    EXPECT_FALSE(ProxyComputer("D-0004").isValid());
    EXPECT_TRUE(ProxyComputer("D-0001").isValid());
    CloseErrorBoxes();
}

TEST_F(ComputerListFavourites, TheStarsAreTheSignedInAccountsOnly) {
    Favourites({"D-0001", "D-0004"});
    SignInAndShow();
    ASSERT_TRUE(WaitFor([&] { return window_->Favorites().size() == 2; }));
    // The last favourites were removed on another computer: the account's
    // empty list replaces the stars.
    QueueReply("/user/preference", R"({"result":20200,"data":{"version":2,"favor_computers":[]}})");
    ZNBService* service = window_->Service();
    testsupport::OffGui([service] { service->UserPreferenceAPI(); });
    ASSERT_TRUE(WaitFor([&] { return window_->Favorites().empty(); }));
    EXPECT_FALSE(RowFavourite("D-0001"));
    EXPECT_EQ(ListMenu()[1]->text(), "Favorites List (0)");

    // Stars held at sign-out do not reach the next account.
    window_->UpdateFavoriteComputers({"D-0001"}, true, false);
    window_->Logout(false);
    EXPECT_TRUE(window_->Favorites().empty());
    SignIn();
    ASSERT_TRUE(WaitFor([&] { return SourceRows().size() == 9; })) << ErrorTexts();
    EXPECT_TRUE(window_->Favorites().empty());
    EXPECT_FALSE(RowFavourite("D-0001"));
}

TEST_F(ComputerList, SearchOpensMatchingGroupsSaysWhenNothingMatchesAndClearingRestoresThem) {
    SignInAndShow();
    ui().treeView->expand(ProxyGroup("Lab"));
    Pump(20);
    auto* notice = ui().treeView->viewport()->findChild<QLabel*>(QStringLiteral("label_searchNoMatch"));
    ASSERT_NE(notice, nullptr);
    EXPECT_FALSE(notice->isVisible());

    // Every group holding a match is open while the search runs.
    ui().lineEdit_search->setText(QStringLiteral("al"));
    EXPECT_TRUE(WaitFor([&] {
        return ui().treeView->isExpanded(ProxyGroup("Lab")) &&
               ui().treeView->isExpanded(ProxyGroup("Office"));
    }));
    EXPECT_FALSE(notice->isVisible());

    // Nothing matches: the list says so instead of staying blank.
    ui().lineEdit_search->setText(QStringLiteral("zzz"));
    EXPECT_TRUE(WaitFor([&] { return notice->isVisible(); }));
    EXPECT_TRUE(notice->text().contains("zzz")) << notice->text().toStdString();
    EXPECT_TRUE(Visible().empty());
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        widgetchecks::SaveShot(window_.get(), QStringLiteral("computer_list_no_match"));

    // Cleared: the groups open and closed as before the search.
    ui().lineEdit_search->clear();
    EXPECT_TRUE(WaitFor([&] { return !notice->isVisible(); }));
    EXPECT_TRUE(WaitFor([&] {
        return ui().treeView->isExpanded(ProxyGroup("Lab")) &&
               !ui().treeView->isExpanded(ProxyGroup("Office"));
    }));
}

TEST_F(ComputerList, ListModeMenuMarksTheModeInUse) {
    SignInAndShow();
    ASSERT_EQ(ListMenu().size(), 2);
    EXPECT_TRUE(ListMenu()[0]->isChecked());
    EXPECT_FALSE(ListMenu()[1]->isChecked());
    ListMenu()[1]->trigger();
    EXPECT_FALSE(ListMenu()[0]->isChecked());
    EXPECT_TRUE(ListMenu()[1]->isChecked());
    ListMenu()[0]->trigger();
    EXPECT_TRUE(ListMenu()[0]->isChecked());
    EXPECT_FALSE(ListMenu()[1]->isChecked());
}

// Connecting to an offline computer does nothing, and says why, where the
// user clicked; an online one connects.
TEST_F(ComputerList, AnOfflineComputersConnectSaysWhyItDoesNothing) {
    SignInAndShow();
    ui().actionExpand_All_Groups->trigger();
    Pump(50);
    auto row = [&](const char* name) {
        QAbstractItemModel* model = ui().treeView->model();
        for (int g = 0; g < model->rowCount(); ++g)
            for (int c = 0; c < model->rowCount(model->index(g, 0)); ++c) {
                const QModelIndex i = model->index(c, 0, model->index(g, 0));
                if (i.data(ItemNameRole).toString() == QLatin1String(name))
                    return i;
            }
        return QModelIndex();
    };
    const QModelIndex offline = row("beta");
    ASSERT_TRUE(offline.isValid());
    ASSERT_FALSE(offline.data(QxsInstanceInfoRole).value<QxsInstanceInfo>().online);
    ui().treeView->scrollTo(offline);
    Pump(50);
    // As a user double-clicks: a press and release, then the second press.
    QTest::mouseClick(ui().treeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                      ui().treeView->visualRect(offline).center());
    QTest::mouseDClick(ui().treeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                       ui().treeView->visualRect(offline).center());
    QLabel* notice = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        notice = ui().treeView->viewport()->findChild<QLabel*>(QStringLiteral("label_listNotice"));
        return notice && notice->isVisible();
    }));
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->text().contains("beta is offline")) << notice->text().toStdString();
    EXPECT_TRUE(ui().treeView->viewport()->rect().contains(notice->geometry()));
    EXPECT_TRUE(lw().connected.empty());
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        widgetchecks::SaveShot(window_.get(), QStringLiteral("computer_list_offline_notice"));
    notice->hide();

    const QModelIndex online = row("Alpha");
    ASSERT_TRUE(online.isValid());
    QTest::mouseClick(ui().treeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                      ui().treeView->visualRect(online).center());
    QTest::mouseDClick(ui().treeView->viewport(), Qt::LeftButton, Qt::NoModifier,
                       ui().treeView->visualRect(online).center());
    EXPECT_TRUE(WaitFor([&] { return lw().connected.size() == 1; }));
    EXPECT_EQ(lw().connected, (std::vector<std::string>{"D-0001"}));
}

TEST_F(ComputerList, ThePageShowsEverythingWholeAtItsSize) {
    SignInAndShow();
    ui().actionExpand_All_Groups->trigger();
    Pump(50);
    widgetchecks::SaveShot(window_.get(), QStringLiteral("computer_list_page"));
    EXPECT_EQ(widgetchecks::Problems(window_.get()), QString());
}

TEST_F(ComputerList, ScreenshotsOfTheListInNormalAndCompactView) {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        GTEST_SKIP() << "screenshots need the test run's X server";
    Favourites({"D-0001", "D-0007"});
    SignInAndShow();
    window_->resize(720, 760);
    if (!ui().actionShow_Device_Name->isChecked())
        ui().actionShow_Device_Name->trigger();
    if (!ui().actionShow_Notes->isChecked())
        ui().actionShow_Notes->trigger();
    window_->UserDisplayAction(2)->trigger();
    ui().actionExpand_All_Groups->trigger();
    const QModelIndex office = ProxyGroup("Office");
    const QModelIndex charlie = ui().treeView->model()->index(0, 0, office);
    ASSERT_EQ(charlie.data(ItemNameRole).toString(), "charlie");
    ui().treeView->selectionModel()->select(charlie, QItemSelectionModel::ClearAndSelect);
    for (bool compact : {false, true}) {
        if (ui().actionShow_Compact_View->isChecked() != compact)
            ui().actionShow_Compact_View->trigger();
        Pump(200);
        const QString name = compact ? "computer_list_compact.png" : "computer_list_normal.png";
        EXPECT_TRUE(window_->grab().save(QString::fromStdString(testsupport::ArtifactPath(
            name.toStdString()))));
    }
    ui().actionShow_Compact_View->trigger();
}

}  // namespace
