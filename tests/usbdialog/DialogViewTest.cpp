// The dialog's two device views: what the rows hold and where the overlay
// buttons appear, the auto-redirect mark, and the hover state across a
// rebuild.
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "UsbDialogTestSupport.h"
#include "Wait.h"
#include "common/ServerRecords.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "usb/CustomEventFilter.h"
#include "usb/DeviceDelegate.h"
#include "usb/DeviceRedirectionDialog.h"

using namespace usbdialogtest;

namespace {

// A device held under this uuid belongs to another computer, so it must get its own group in the
// remote tree and no overlay buttons.
const char kOther[] = "PC-OTHER-UUID";

// The first two devices are not attached and fill the local list; the other three go to the remote
// tree. Ids rise from entry to entry, so a device's place here also gives its place among the
// rows, which the tests address by number.
const std::vector<Dev> kDevices{
    {"1111000011110001", "Keyboard K120", "Logi Devices", 3, false},
    {"2222000022220002", "Flash Drive 64 GB", "Storage Works", 8, false},
    {"3333000033330003", "LaserJet 400", "Print Corp", 7, true},
    {"4444000044440004", "Card Reader", "Secure Inc", 11, true},
    {"5555000055550005", "Gamepad", "Play Co", 3, true},
};

// Registers the name that a remote group shows as its title. Call it before the dialog is opened,
// so the name is known when the groups are built.
void AddComputer(const std::string& uuid, const std::string& name) {
    ST_SERVERBASE c;
    c.dev_uuid = uuid;
    c.name = name;
    if (auto data = GetClientData().lock())
        data->AddOrUpdateServer(c);
}

// The row record of a model row.
STITEMINFO Row(const QModelIndex& index) { return index.data(kRoleRecord).value<STITEMINFO>(); }

// A click where the user would click: on the visible child there, if any.
void ClickAt(QWidget* viewport, QPoint pos) {
    // childAt passes over hidden children, so a click where an overlay button has been hidden
    // lands on the viewport, as a user's click would.
    QWidget* target = viewport->childAt(pos);
    if (!target)
        target = viewport;
    // mouseClick wants a position inside its target. The centre of a 70 by 29 button becomes (34,
    // 14) wherever the button stands in the viewport, and a position on the viewport itself stays
    // unchanged.
    QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->mapFrom(viewport, pos));
}

// Opens one dialog per test over a fake session that already holds the five devices. Tests change
// the session or move the mouse, then read the models and the buttons.
class DialogView : public UsbDialogTest {
protected:
    // The base goes first because it creates the application that widgets need. The attached list
    // names holders for two of the three attached devices, which leaves the gamepad without a
    // known one.
    void SetUp() override {
        UsbDialogTest::SetUp();
        session_ = std::make_shared<FakeSession>(kOwn);
        session_->info.SetAutoRedirectList("3333000033330003");
        session_->SetDevices(kDevices, {{"3333000033330003", kOwn}, {"4444000044440004", kOther}});
    }
    // The dialog goes while session_ is still alive, so it can reach the session during its own
    // destruction. If it is already gone, the QPointer is null and the delete does nothing.
    void TearDown() override {
        delete dlg_.data();
        UsbDialogTest::TearDown();
    }
    // Waits until the window is really exposed and then runs events for 50 ms, so layout has
    // settled before a test reads geometry. Call it once per test: TearDown deletes just the
    // dialog that dlg_ holds last.
    DeviceRedirectionDialog* Open() {
        dlg_ = new DeviceRedirectionDialog(LockOf(session_), nullptr);
        dlg_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg_.data(), testsupport::kWaitLimitMs));
        ProcessFor(50);
        return dlg_.data();
    }
    // Devices are children of group rows, so the group's index is the parent. Fetch the index
    // again after a rebuild instead of keeping it. A group number out of range gives an invalid
    // parent, and the result is then a top-level row, not a device.
    QModelIndex RemoteRow(int group, int row) {
        auto* m = dialogparts::RemoteModel(dlg_);
        return m->index(row, 0, m->index(group, 0));
    }
    // Centre of a row's rectangle in its view's viewport.
    static QPoint Centre(QAbstractItemView* view, const QModelIndex& index) {
        return view->visualRect(index).center();
    }

    // The dialog gets only a weak handle through LockOf, so this pointer is what keeps the session
    // alive during a test.
    std::shared_ptr<FakeSession> session_;
    QPointer<DeviceRedirectionDialog> dlg_;
};

TEST_F(DialogView, FormRowsGroupsAndPicture) {
    AddComputer(kOwn, "Office Desktop");
    AddComputer(kOther, "Lab Workstation");
    auto* d = Open();
    EXPECT_EQ(d->windowTitle(), "Device Redirection");
    EXPECT_EQ(d->size(), QSize(618, 392));
    EXPECT_EQ(d->findChild<QLabel*>("label_local")->text(), "Local Devices");
    EXPECT_EQ(d->findChild<QLabel*>("label_remote")->text(), "Remote Devices (maximum 4 devices)");
    EXPECT_FALSE(d->isModal());

    // Local list: the two devices not attached, in hardware id order.
    ASSERT_EQ(dialogparts::LocalModel(d)->rowCount(), 2);
    EXPECT_EQ(Row(dialogparts::LocalModel(d)->index(0, 0)).strID, "1111000011110001");
    EXPECT_EQ(Row(dialogparts::LocalModel(d)->index(1, 0)).nClass, 8);
    EXPECT_EQ(dialogparts::LocalView(d)->visualRect(dialogparts::LocalModel(d)->index(1, 0)).height(), 35);

    // Remote tree: own computer, the other one, and a group without uuid
    // for the device whose holder the attached list does not name.
    auto* rm = dialogparts::RemoteModel(d);
    // The groups are not in uuid order, since "PC-OTHER-UUID" sorts before "PC-OWN-UUID"; the own
    // computer is expected on top all the same.
    ASSERT_EQ(rm->rowCount(), 3);
    EXPECT_EQ(rm->index(0, 0).data(kRoleGroupUuid).toString(), kOwn);
    EXPECT_EQ(rm->index(0, 0).data(kRoleGroupTitle).toString(), "Office Desktop");
    EXPECT_EQ(rm->index(1, 0).data(kRoleGroupTitle).toString(), "Lab Workstation");
    EXPECT_EQ(rm->index(2, 0).data(kRoleGroupUuid).toString(), "");
    EXPECT_EQ(rm->index(2, 0).data(kRoleGroupTitle).toString(), "");
    EXPECT_TRUE(rm->index(2, 0).data(kRoleIsGroup).toBool());
    const STITEMINFO own = Row(RemoteRow(0, 0));
    // The mark comes from the auto-redirect list set in SetUp, which names this device alone.
    EXPECT_TRUE(own.bAutoRedirect);
    EXPECT_TRUE(own.bCurrentSession);
    const STITEMINFO other = Row(RemoteRow(1, 0));
    EXPECT_FALSE(other.bCurrentSession);
    EXPECT_FALSE(other.bAutoRedirect);
    EXPECT_EQ(Row(RemoteRow(2, 0)).strID, "5555000055550005");
    EXPECT_TRUE(dialogparts::RemoteView(d)->isExpanded(rm->index(1, 0)));
    EXPECT_EQ(dialogparts::RemoteView(d)->visualRect(RemoteRow(0, 0)).height(), 35);
    EXPECT_FALSE(dialogparts::LocalEmptyTip(d)->isVisible());
    EXPECT_FALSE(dialogparts::RemoteEmptyTip(d)->isVisible());

    // The picture with the remote buttons over the own computer's row.
    MoveMouse(dialogparts::RemoteView(d), Centre(dialogparts::RemoteView(d), RemoteRow(0, 0)));
    // The local view is hovered as well, without a leave event to the tree, so that the picture
    // can show the buttons of both views.
    MoveMouse(dialogparts::LocalView(d), Centre(dialogparts::LocalView(d), dialogparts::LocalModel(d)->index(0, 0)));
    ProcessFor(50);
    SavePicture(d, "usb_dialog_view.png");
}

TEST_F(DialogView, OverlayButtonsFollowTheHoveredRow) {
    auto* d = Open();
    QListView* local = dialogparts::LocalView(d);
    // Button places are counted from the viewport's right edge, so the checks hold for whatever
    // width the layout gives the view.
    const int lw = local->viewport()->width();
    MoveMouse(local, Centre(local, dialogparts::LocalModel(d)->index(1, 0)));
    QPushButton* redirect = dialogparts::RedirectButton(d);
    ASSERT_NE(redirect, nullptr);
    EXPECT_TRUE(redirect->isVisible());
    EXPECT_EQ(redirect->text(), "Redirect");
    // The second row starts at y = 35. The button leaves 3 pixels above and below it (3 + 29 + 3 =
    // 35) and 10 to its right (80 - 70).
    EXPECT_EQ(redirect->geometry(), QRect(QPoint(lw - 80, 35 + 3), QSize(70, 29)));

    QTreeView* remote = dialogparts::RemoteView(d);
    const int rw = remote->viewport()->width();
    // The row's top is read from the view because a group row stands above it. The rectangle can
    // be reused below since nothing in this test rebuilds the tree.
    const QRect ownRect = remote->visualRect(RemoteRow(0, 0));
    MoveMouse(remote, ownRect.center());
    QPushButton* detach = dialogparts::DetachButton(d);
    QPushButton* autoBtn = dialogparts::AutoRedirectButton(d);
    ASSERT_TRUE(detach && autoBtn);
    EXPECT_TRUE(detach->isVisible());
    EXPECT_TRUE(autoBtn->isVisible());
    // Both buttons are 24 pixels square. This one starts 34 from the right edge and so ends 10
    // before it; the other starts at 63, which leaves 63 - 24 - 34 = 5 between them.
    EXPECT_EQ(detach->geometry(), QRect(QPoint(rw - 34, ownRect.top() + 5), QSize(24, 24)));
    EXPECT_EQ(autoBtn->geometry(), QRect(QPoint(rw - 63, ownRect.top() + 5), QSize(24, 24)));
    // QRect::right() is left + width - 1, hence the extra 1 in both gap checks: (rw - 34) - (rw -
    // 40) - 1 = 5, and rw - 1 - (rw - 11) = 10.
    EXPECT_EQ(detach->geometry().left() - autoBtn->geometry().right() - 1, 5);
    EXPECT_EQ(rw - 1 - detach->geometry().right(), 10);
    EXPECT_EQ(detach->toolTip(), "Detach Device");
    // The tooltip names what a click would do, not the present state: this device is marked, so it
    // offers to disable.
    EXPECT_EQ(autoBtn->toolTip(), "Disable Auto-Redirect");

    // A group row, another computer's device and the holder-less device all
    // hide the buttons.
    for (const QModelIndex& idx : {dialogparts::RemoteModel(d)->index(1, 0), RemoteRow(1, 0), RemoteRow(2, 0)}) {
        // Going back to the own row before each case shows the buttons again. Without that, the
        // second and third case would pass on buttons hidden by the first.
        MoveMouse(remote, ownRect.center());
        ASSERT_TRUE(detach->isVisible());
        MoveMouse(remote, Centre(remote, idx));
        EXPECT_FALSE(detach->isVisible()) << idx.data(kRoleGroupUuid).toString().toStdString();
        EXPECT_FALSE(autoBtn->isVisible());
    }
    // The mouse leaving the view hides them too.
    MoveMouse(remote, ownRect.center());
    // No mouse move follows the pointer out of the view, so hiding has to come from the leave
    // event.
    LeaveView(remote);
    EXPECT_FALSE(detach->isVisible());
}

TEST_F(DialogView, OwnComputerUuidIsComparedExactlyForTheButtons) {
    // The rebuild files a device held under another letter case as this
    // session's, but the buttons stay off it.
    session_->SetDevices(kDevices, {{"3333000033330003", "pc-own-uuid"}});
    auto* d = Open();
    // The own group is still the first one, although the holder's uuid arrived in lower case; the
    // record keeps the spelling it was sent with.
    const STITEMINFO row = Row(RemoteRow(0, 0));
    EXPECT_EQ(row.strAttachedUUID, "pc-own-uuid");
    EXPECT_TRUE(row.bCurrentSession);
    MoveMouse(dialogparts::RemoteView(d), Centre(dialogparts::RemoteView(d), RemoteRow(0, 0)));
    ASSERT_NE(dialogparts::DetachButton(d), nullptr);
    // bCurrentSession is true for this row and the button is hidden nevertheless, so that flag
    // alone does not decide whether the buttons show.
    EXPECT_FALSE(dialogparts::DetachButton(d)->isVisible());
}

TEST_F(DialogView, AutoRedirectButtonSwitchesTheMark) {
    auto* d = Open();
    QTreeView* remote = dialogparts::RemoteView(d);
    MoveMouse(remote, Centre(remote, RemoteRow(0, 0)));
    QPushButton* autoBtn = dialogparts::AutoRedirectButton(d);
    ASSERT_NE(autoBtn, nullptr);
    // The two icon names differ right after "auto-redirect" ("ed_" against "_"), so neither search
    // can match the other state's file.
    EXPECT_NE(autoBtn->styleSheet().indexOf("auto-redirected_default.png"), -1);

    QTest::mouseClick(autoBtn, Qt::LeftButton);
    // The test runs no event loop between the click and these checks, so the session, the row
    // record and the button must all have changed within the click itself.
    EXPECT_EQ(session_->switches.load(), 1);
    EXPECT_FALSE(session_->info.IsAutoRedirect("3333000033330003"));
    EXPECT_FALSE(Row(RemoteRow(0, 0)).bAutoRedirect);
    EXPECT_EQ(autoBtn->toolTip(), "Enable Auto-Redirect");
    EXPECT_NE(autoBtn->styleSheet().indexOf("auto-redirect_default.png"), -1);
    EXPECT_NE(autoBtn->styleSheet().indexOf("auto-redirect_hover.png"), -1);

    // There is no mouse move before the second click: the button has to stay on the same row after
    // a switch and work again.
    QTest::mouseClick(autoBtn, Qt::LeftButton);
    EXPECT_TRUE(Row(RemoteRow(0, 0)).bAutoRedirect);
    EXPECT_EQ(autoBtn->toolTip(), "Disable Auto-Redirect");
    // Switching off and on must restore the list exactly, with no doubled id or leftover
    // separator.
    EXPECT_EQ(session_->info.GetAutoRedirectList(), "3333000033330003");
}

TEST_F(DialogView, RebuildUnderRestingMouseDropsTheStaleButtons) {
    auto* d = Open();
    QListView* local = dialogparts::LocalView(d);
    const QPoint over = Centre(local, dialogparts::LocalModel(d)->index(0, 0));
    MoveMouse(local, over);
    QPushButton* redirect = dialogparts::RedirectButton(d);
    ASSERT_TRUE(redirect->isVisible());
    // Taken while the button is visible, so that the later click aims at the spot where the user
    // last saw it.
    const QPoint buttonPos = redirect->geometry().center();

    // The keyboard goes away: the flash drive is now the first row, under
    // the resting mouse.
    std::vector<Dev> without(kDevices.begin() + 1, kDevices.end());
    session_->SetDevices(without, {{"3333000033330003", kOwn}});
    // The local count falling from 2 to 1 shows that the dialog has taken in the new list.
    ASSERT_TRUE(ProcessUntil([&] { return dialogparts::LocalModel(d)->rowCount() == 1; }));
    EXPECT_FALSE(redirect->isVisible());

    std::vector<std::string> clicked;
    // This listener is connected without a receiver of its own, so it survives the disconnect
    // further down, which cuts only the connections to the dialog.
    QObject::connect(dialogparts::LocalDelegate(d), &DeviceDelegate::onRedirectButtonClicked,
                     [&](std::string id, bool) { clicked.push_back(id); });
    ClickAt(local->viewport(), buttonPos);
    EXPECT_TRUE(clicked.empty());
    EXPECT_TRUE(session_->Requests().empty());

    // A new move over the same point must show the button again, now tied to the row that has
    // moved up there.
    MoveMouse(local, over);
    ASSERT_TRUE(redirect->isVisible());
    // Keep the request from going out: only the emitted id matters here.
    QObject::disconnect(dialogparts::LocalDelegate(d), &DeviceDelegate::onRedirectButtonClicked, d, nullptr);
    ClickAt(local->viewport(), redirect->geometry().center());
    // Stops the test on a missing signal, before clicked[0] would read from an empty vector.
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0], "2222000022220002");
}

// Redirect moves the row away at once; the rows below move up under the
// resting mouse. The Redirect button must not stay over the next device, where
// a click would do nothing.
TEST_F(DialogView, RedirectClickTakesTheButtonAwayWithTheRow) {
    auto* d = Open();
    QListView* local = dialogparts::LocalView(d);
    // One row is redirected away and another has to move up under the mouse, so a single device
    // would prove nothing.
    ASSERT_GE(dialogparts::LocalModel(d)->rowCount(), 2);
    // Copied before the click, because row 0 stands for another device afterwards.
    const std::string first = Row(dialogparts::LocalModel(d)->index(0, 0)).strID;
    MoveMouse(local, Centre(local, dialogparts::LocalModel(d)->index(0, 0)));
    QPushButton* redirect = dialogparts::RedirectButton(d);
    ASSERT_TRUE(redirect->isVisible());
    const QPoint buttonPos = redirect->geometry().center();
    ClickAt(local->viewport(), buttonPos);
    ASSERT_NE(Row(dialogparts::LocalModel(d)->index(0, 0)).strID, first);
    EXPECT_FALSE(redirect->isVisible());

    std::vector<std::string> clicked;
    // Connected after the first click, so the vector can hold only what the second one emits.
    QObject::connect(dialogparts::LocalDelegate(d), &DeviceDelegate::onRedirectButtonClicked,
                     [&](std::string id, bool) { clicked.push_back(id); });
    ClickAt(local->viewport(), buttonPos);
    EXPECT_TRUE(clicked.empty());
}

TEST_F(DialogView, LeavingRowsForEmptySpaceOrTheViewport) {
    auto* d = Open();
    QListView* local = dialogparts::LocalView(d);
    // A second filter beside whatever the dialog installs, used to count signals. It sits on the
    // viewport because that is the widget which receives an item view's mouse events.
    CustomEventFilter filter(local);
    local->viewport()->installEventFilter(&filter);
    int leaves = 0;
    QObject::connect(&filter, &CustomEventFilter::leaveViewport, [&] { ++leaves; });
    MoveMouse(local, Centre(local, dialogparts::LocalModel(d)->index(0, 0)));
    MoveMouse(local, Centre(local, dialogparts::LocalModel(d)->index(1, 0)));
    EXPECT_EQ(leaves, 0);
    // Two rows of 35 cover y = 0 to 69, so y = 90 is inside the viewport but on no row. This
    // counts as leaving, whereas the move from row to row did not.
    MoveMouse(local, QPoint(20, 2 * 35 + 20));  // below the last row
    EXPECT_EQ(leaves, 1);
    // A leave event counts again even though the mouse was already off the rows, which makes it 2.
    LeaveView(local);
    EXPECT_EQ(leaves, 2);
    EXPECT_FALSE(dialogparts::RedirectButton(d)->isVisible());
}

// The row painted alone into a white picture of one row.
QImage PaintRow(DeviceDelegate* delegate, QAbstractItemView* view, const STITEMINFO& row) {
    // The delegate reads its row from a model, so a model of one row is built around the record.
    // Calling paint directly gives a picture free of other rows and of overlay buttons.
    QStandardItemModel model;
    auto* item = new QStandardItem();
    item->setData(QVariant::fromValue(row), kRoleRecord);
    model.appendRow(item);
    QImage image(300, 35, QImage::Format_ARGB32);
    // Pixels the delegate leaves alone must be equal in every picture, or comparing two pictures
    // would tell nothing.
    image.fill(Qt::white);
    QPainter p(&image);
    QStyleOptionViewItem opt;
    opt.initFrom(view);
    opt.rect = QRect(0, 0, 300, 35);
    opt.widget = view;
    delegate->paint(&p, opt, model.index(0, 0));
    return image;
}

TEST_F(DialogView, ClassIconsAndTheirPlace) {
    auto* d = Open();
    STITEMINFO row;
    // The record is otherwise the same for every picture, so a difference can come only from the
    // class or the mark.
    row.strID = "1";
    const auto paint = [&](int cls, bool marked) {
        row.nClass = cls;
        row.bAutoRedirect = marked;
        return PaintRow(dialogparts::LocalDelegate(d), dialogparts::LocalView(d), row);
    };
    // Mass storage has no icon of its own.
    EXPECT_EQ(paint(8, false), paint(0, false));
    EXPECT_NE(paint(3, false), paint(0, false));
    EXPECT_NE(paint(3, true), paint(3, false));

    // The icon is 25 by 25 at (10, 5): two classes differ only there.
    const QImage hid = paint(3, false), other = paint(0, false);
    // The limits start inside out, beyond the 300 by 35 picture. If no pixel differs they stay so,
    // and the extent checks at the end fail (-1 - 1000 is below 15).
    int minX = 1000, minY = 1000, maxX = -1, maxY = -1;
    for (int y = 0; y < hid.height(); ++y)
        for (int x = 0; x < hid.width(); ++x)
            if (hid.pixel(x, y) != other.pixel(x, y)) {
                minX = std::min(minX, x), maxX = std::max(maxX, x);
                minY = std::min(minY, y), maxY = std::max(maxY, y);
            }
    // A 25 by 25 icon at (10, 5) covers x from 10 to 34 and y from 5 to 29.
    EXPECT_GE(minX, 10);
    EXPECT_GE(minY, 5);
    EXPECT_LE(maxX, 34);
    EXPECT_LE(maxY, 29);
    // The differing area must span at least 16 pixels each way, so a few stray pixels cannot pass
    // for an icon.
    EXPECT_GE(maxX - minX, 15);
    EXPECT_GE(maxY - minY, 15);
}

TEST_F(DialogView, EmptyListTipsAndAnEmptiedGroup) {
    // No dialog is registered yet, so this only replaces the stored list, which the dialog then
    // finds when it opens.
    session_->SetDevices({});
    auto* d = Open();
    QLabel* localTip = dialogparts::LocalEmptyTip(d);
    QWidget* remoteTip = dialogparts::RemoteEmptyTip(d);
    ASSERT_TRUE(localTip && remoteTip);
    EXPECT_TRUE(localTip->isVisible());
    EXPECT_EQ(localTip->text(), "No available device");
    EXPECT_EQ(localTip->pos(), QPoint(10, 0));
    ASSERT_TRUE(remoteTip->isVisible());
    const int vw = dialogparts::RemoteView(d)->viewport()->width();
    // The tip is 210 wide, and the centring formula below needs at least that much room; a
    // viewport of 290 would put it at x = 40.
    ASSERT_GE(vw, 210);
    EXPECT_EQ(remoteTip->pos(), QPoint((vw - 210) / 2, 40));
    EXPECT_EQ(remoteTip->width(), 210);
    bool textFound = false;
    for (auto* l : remoteTip->findChildren<QLabel*>())
        textFound |= l->text() == "Choose your local device and redirect it to the remote computer.";
    EXPECT_TRUE(textFound);
    SavePicture(d, "usb_dialog_empty.png");

    // Too narrow a tree changes neither tip in that call.
    const QPoint before = remoteTip->pos();
    dialogparts::RemoteView(d)->setFixedWidth(150);
    ASSERT_TRUE(ProcessUntil([&] { return dialogparts::RemoteView(d)->viewport()->width() < 210; }));
    // Called by name, and on the dialog's own thread, so the update has finished when the call
    // returns.
    QMetaObject::invokeMethod(d, "UpdateList");
    // Centring in a viewport of 150 would give x = (150 - 210) / 2 = -30, so an unchanged position
    // shows that the tip was left alone.
    EXPECT_EQ(remoteTip->pos(), before);
    // setFixedWidth set both limits. Both must be lifted before the layout can widen the tree
    // again for the rest of the test.
    dialogparts::RemoteView(d)->setMinimumWidth(0);
    dialogparts::RemoteView(d)->setMaximumWidth(QWIDGETSIZE_MAX);
    ProcessFor(30);

    // One device attached to this computer, then detached: the group stays.
    session_->SetDevices({{"7777000077770007", "Pad", "M", 3, true}}, {{"7777000077770007", kOwn}});
    ASSERT_TRUE(ProcessUntil([&] { return dialogparts::RemoteModel(d)->rowCount() == 1; }));
    EXPECT_FALSE(remoteTip->isVisible());
    EXPECT_TRUE(d->ProcessAttachUSBDevice("7777000077770007", true));
    // The OK button coming back marks the end of the request. No answer is sent here, since a
    // detach finishes without one.
    ASSERT_TRUE(ProcessUntil([&] { return dialogparts::OkButton(d)->isEnabled(); }));
    EXPECT_EQ(dialogparts::RemoteModel(d)->rowCount(), 1);
    // The emptied group keeps its row in the tree, so code that walks the groups must expect one
    // without children.
    EXPECT_EQ(dialogparts::RemoteModel(d)->item(0)->rowCount(), 0);
    EXPECT_EQ(dialogparts::LocalModel(d)->rowCount(), 1);
    EXPECT_FALSE(localTip->isVisible());
}

}  // namespace
