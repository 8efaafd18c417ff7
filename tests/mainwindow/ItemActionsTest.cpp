// The computer row's buttons: a self-deleting stand-in file window that
// counts its session starts, the real settings window (without a service:
// it asks nothing while the tests run no event loop) whose detail callback
// the test calls, and list models that are rebuilt under it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardItemModel>
#include <QTreeView>
#include <map>
#include <memory>

#include "OffGui.h"
#include "MainWindowTestSupport.h"
#include "dialogs/SettingWindow.h"
#include "mainwindow/ComputerItemActions.h"
#include "Wait.h"

using namespace mwtest;

namespace {

// Stands in for the real file window. The counters are static because a closed window deletes
// itself, and the tests still need the totals after the object has gone.
class StandInFileWindow : public QWidget, public IFileSessionWindow {
public:
    explicit StandInFileWindow(const QxsInstanceInfo& computer) : uuid(computer.dev_uuid) {
        // close() destroys the window through a deferred delete, so a pointer to a closed window
        // must not be used once events have run.
        setAttribute(Qt::WA_DeleteOnClose);
        ++made;
    }
    void InitFileSession() override { ++inits; }
    std::string uuid;
    static int made;
    static int inits;
};
int StandInFileWindow::made = 0;
int StandInFileWindow::inits = 0;

// Builds one list row with its computer record stored under the role that the item actions read.
// The caller owns the item until it is appended to a model.
QStandardItem* Row(const std::string& uuid, bool online, bool connected = false,
                   uint8_t os = 4) {
    QxsInstanceInfo computer;
    computer.dev_uuid = uuid;
    computer.name = "Computer " + uuid;
    computer.online = online;
    computer.connected = connected;
    computer.os = os;
    auto* item = new QStandardItem(QString::fromStdString(computer.name));
    item->setData(QVariant::fromValue(computer), itemactions::kQxsInstanceInfoRole);
    return item;
}

// A grouped list: one group holding the given rows.
QStandardItemModel* MakeModel(const std::vector<QStandardItem*>& rows) {
    // The model has no parent, so whoever calls this must delete it. Deleting it also frees the
    // group and the rows below it.
    auto* model = new QStandardItemModel;
    auto* group = new QStandardItem(QStringLiteral("Group"));
    for (QStandardItem* row : rows)
        group->appendRow(row);
    model->appendRow(group);
    return model;
}

// Computers sit one level down, under the group at top-level row 0, so row 1 here means the second
// computer. An index dies with its model, which is why the tests fetch a new one for each use.
QModelIndex Child(QAbstractItemModel* model, int row) {
    return model->index(row, 0, model->index(0, 0));
}

class ItemActions : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        StandInFileWindow::made = 0;
        StandInFileWindow::inits = 0;
        // The three registry callbacks work on windows_ through this, so the test can watch what
        // the code under test registers and removes. An unknown uuid gives null, which stands for
        // no open window.
        registry_.find = [this](const std::string& uuid) -> StandInFileWindow* {
            const auto it = windows_.find(uuid);
            return it == windows_.end() ? nullptr : it->second;
        };
        registry_.add = [this](const std::string& uuid, StandInFileWindow* w) {
            windows_[uuid] = w;
        };
        registry_.remove = [this](const std::string& uuid) { windows_.erase(uuid); };
        view_ = std::make_unique<QTreeView>();
        // Row 0 is D-1, online, and row 1 is D-2, offline; the tests rely on this order.
        model_ = MakeModel({Row("D-1", true), Row("D-2", false)});
        view_->setModel(model_);
    }
    void TearDown() override {
        // The view does not own its model, so it goes first and never refers to a deleted one.
        // Resetting is harmless when a test has already dropped the view.
        view_.reset();
        delete model_;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* settings = qobject_cast<SettingWindow*>(w)) {
                // As the main window lets one go: its jobs end off the GUI
                // thread first.
                testsupport::OffGui(settings->StopWorkers());
                delete settings;
            } else if (dynamic_cast<StandInFileWindow*>(w)) {
                delete w;
            }
        }
    }
    StandInFileWindow* OpenFile(const QModelIndex& index) {
        return itemactions::OpenFileWindow<StandInFileWindow>(
            index, registry_,
            [](const QxsInstanceInfo& c) { return new StandInFileWindow(c); });
    }
    SettingWindow* OpenSettings(const QModelIndex& index) {
        return itemactions::OpenSettingWindow<SettingWindow>(
            index, view_.get(),
            [](const QxsInstanceInfo& c) { return new SettingWindow(&c, nullptr, nullptr); });
    }

    // Holds plain pointers without owning them; the windows delete themselves or are deleted in
    // TearDown.
    std::map<std::string, StandInFileWindow*> windows_;
    itemactions::FileWindowRegistry<StandInFileWindow> registry_;
    std::unique_ptr<QTreeView> view_;
    // Owned by the fixture. A test that swaps the model must delete the old one and store the new
    // one here.
    QStandardItemModel* model_ = nullptr;
};

}  // namespace

TEST_F(ItemActions, FileButtonOpensOneWindowPerComputerAndANewOneAfterClose) {
    StandInFileWindow* first = OpenFile(Child(model_, 0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(OpenFile(Child(model_, 0)), first);
    EXPECT_EQ(StandInFileWindow::made, 1);
    EXPECT_TRUE(first->isVisible());
    // Opening only schedules the session start; it happens once events are pumped, as the wait
    // below shows.
    EXPECT_EQ(StandInFileWindow::inits, 0);
    ASSERT_TRUE(WaitFor([] { return StandInFileWindow::inits == 1; }, testsupport::kWaitLimitMs));
    first->close();
    // The registry entry vanishing is the sign that the closed window is really gone.
    ASSERT_TRUE(WaitFor([&] { return windows_.empty(); }, testsupport::kWaitLimitMs));
    StandInFileWindow* second = OpenFile(Child(model_, 0));
    ASSERT_NE(second, nullptr);
    // The count proves that a new window was built. Comparing pointers would not, since the
    // allocator may reuse the first one's address.
    EXPECT_EQ(StandInFileWindow::made, 2);
    EXPECT_EQ(windows_.at("D-1"), second);
}

TEST_F(ItemActions, FileWindowClosedWithinTheDelayStartsNoSession) {
    StandInFileWindow* window = OpenFile(Child(model_, 0));
    ASSERT_NE(window, nullptr);
    window->close();
    // The event loop deletes a closed window at once; these tests pump
    // without it.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // This pump must last longer than the start delay, or the zero count below would prove
    // nothing.
    Pump(300);
    EXPECT_EQ(StandInFileWindow::inits, 0);
    EXPECT_TRUE(windows_.empty());
}

TEST_F(ItemActions, OfflineRowsNeitherConnectNorOpenFilesButShowSettings) {
    int connects = 0;
    // The callback receives ownership of the record, so each handler here deletes it.
    itemactions::Connect(Child(model_, 1), [&](const QxsInstanceInfo* c) {
        ++connects;
        delete c;
    });
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(OpenFile(Child(model_, 1)), nullptr);
    EXPECT_EQ(OpenFile(QModelIndex()), nullptr);
    EXPECT_EQ(StandInFileWindow::made, 0);

    std::string connected;
    itemactions::Connect(Child(model_, 0), [&](const QxsInstanceInfo* c) {
        connected = c->dev_uuid;
        delete c;
    });
    EXPECT_EQ(connected, "D-1");

    SettingWindow* settings = OpenSettings(Child(model_, 1));
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->DeviceId(), "D-2");
    EXPECT_EQ(settings->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_TRUE(static_cast<bool>(settings->detailCallback));
}

TEST_F(ItemActions, DetailUpdatesTheRowsStateButNotItsOs) {
    SettingWindow* settings = OpenSettings(Child(model_, 0));
    ST_QXSDETAILINFO detail;
    detail.online = true;
    // Any session bit set here makes the row connected; the zero further down clears it again.
    detail.session_kinds = 0x4;
    // The first argument, 9 here and 2 later, differs from the row's os of 4, so an overwrite
    // would show up in the checks.
    settings->detailCallback(9, detail);
    QxsInstanceInfo row = itemactions::RowRecord(Child(model_, 0));
    EXPECT_TRUE(row.online);
    EXPECT_TRUE(row.connected);
    EXPECT_EQ(row.os, 4);
    // The other computer's row keeps its own state.
    const QxsInstanceInfo other = itemactions::RowRecord(Child(model_, 1));
    EXPECT_EQ(other.dev_uuid, "D-2");
    EXPECT_FALSE(other.online);
    EXPECT_FALSE(other.connected);

    detail.online = false;
    detail.session_kinds = 0;
    settings->detailCallback(2, detail);
    // The record is a copy taken at the time of the call, so it has to be read again after each
    // callback.
    row = itemactions::RowRecord(Child(model_, 0));
    EXPECT_FALSE(row.online);
    EXPECT_FALSE(row.connected);
    EXPECT_EQ(row.os, 4);
}

TEST_F(ItemActions, DetailAfterAListRefreshFindsTheRowByUuidOrDoesNothing) {
    SettingWindow* settings = OpenSettings(Child(model_, 0));
    // The list is rebuilt: a new model, the computer now second in it.
    QStandardItemModel* refreshed = MakeModel({Row("D-9", true), Row("D-1", true)});
    // The view switches to the new model before the old one is deleted.
    view_->setModel(refreshed);
    delete model_;
    model_ = refreshed;
    ST_QXSDETAILINFO detail;
    detail.online = false;
    settings->detailCallback(0, detail);
    // The window was opened from row 0, but D-1 is now at row 1. Writing by the old position would
    // have turned D-9 offline instead.
    EXPECT_FALSE(itemactions::RowRecord(Child(model_, 1)).online);
    EXPECT_TRUE(itemactions::RowRecord(Child(model_, 0)).online);

    // Rebuilt again without that computer: nothing is written anywhere.
    QStandardItemModel* without = MakeModel({Row("D-9", true)});
    view_->setModel(without);
    delete model_;
    model_ = without;
    // The detail still says offline, so a stray write would show on D-9, which starts online.
    settings->detailCallback(0, detail);
    EXPECT_TRUE(itemactions::RowRecord(Child(model_, 0)).online);

    // The view itself gone: still nothing.
    view_.reset();
    // There is nothing left to inspect; the test passes if the call returns without touching the
    // destroyed view.
    settings->detailCallback(0, detail);
}
