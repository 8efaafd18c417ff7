// USB redirection as a user meets it, in process, against the demo scene:
// this computer's USB service runs in stub mode on a simulated bus holding
// one flash drive; the remote computer's agent drives its own vhci-mode
// service. Sign in, connect, open "Device Redirection" from the session
// window's menu, press Redirect on the drive: the remote computer's side
// reads the drive's device descriptor, which the agent notes in its
// capture. Detach gives the drive back. The agent's record is written from
// the wire it received, never by the program's code.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>

#include "OffGui.h"
#include "CoreTestSupport.h"
#include "E2EProgram.h"
#include "E2ESupport.h"
#include "E2EUsb.h"
#include "cloud/QxsListInfo.h"
#include "cloud/ZNBService.h"
#include "common/AppDir.h"
#include "common/UserSettings.h"
#include "core/ClientData.h"
#include "core/GlobalObjects.h"
#include "mainwindow/ComputerListRoles.h"
#include "mainwindow/QXC_MainWindow.h"
#include "session/SessionReaper.h"
#include "ui_QXC_MainWindow.h"
#include "usb/DeviceRowInfo.h"
#include "usb/RemoteUSBMgr.h"
#include "window/VideoPresenter.h"
#include "Wait.h"

using namespace e2e;

namespace {

// A mouse move over a view's viewport, as the window system delivers it
// when the pointer rests on a row.
void HoverAt(QAbstractItemView* view, QPoint pos) {
    QMouseEvent move(QEvent::MouseMove, pos, view->viewport()->mapToGlobal(pos), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view->viewport(), &move);
}

// The visible overlay button of a view's rows that a user picks by its
// text or its tooltip.
QPushButton* VisibleButton(QAbstractItemView* view, const QString& textOrTip) {
    for (QPushButton* b : view->viewport()->findChildren<QPushButton*>())
        if (b->isVisible() && (b->text() == textOrTip || b->toolTip() == textOrTip))
            return b;
    return nullptr;
}

std::string RowId(const QModelIndex& index) {
    return index.data(kRoleRecord).value<STITEMINFO>().strID;
}

class UsbRedirectEndToEnd : public ProgramTest {};

TEST_F(UsbRedirectEndToEnd, RedirectedDriveReachesTheAgentAndDetachGivesItBack) {
    // The program looks for its USB service under its own folder's name and
    // asks the service manager whether it runs. A folder of this test's own
    // keeps the name apart from any other run of the same build.
    FakeServiceManager services(dir_.path() + "/services");
    struct RestoreExeDir {
        std::string dir = GetExeDir();
        ~RestoreExeDir() { SetExeDir(dir); }
    } restoreExeDir;
    SetExeDir(dir_.path() + "/app");
    const std::string socketName = RemoteUSBMgr::ServiceSocketName();
    ASSERT_EQ(socketName.rfind(dir_.path(), 0), 0u) << socketName;
    Scene scene(dir_.path() + "/scene", UsbSceneArgs(socketName));
    ASSERT_TRUE(scene.Ready()) << scene.Output();
    UsbScene usb;
    ASSERT_TRUE(ReadUsbScene(dir_.path() + "/scene", &usb)) << scene.Output();
    scene.TrustForThisProcess();
    const Scene::Computer& agent = scene.computers[0];
    ASSERT_EQ(agent.uuid, usb.computer);
    {
        auto settings = GetUserSettings().lock();
        // Mass storage is not among the classes offered by default: the
        // user's class rule allows it (a setting Options does not show).
        settings->SetValue(QStringLiteral("StubClassAllow"), QStringLiteral("08"));
        settings->Sync();
    }
    auto diagnostics = [&] {
        return Prompts() + "\n--- agent capture (tail) ---\n" + TailOf(agent.capture) +
               "\n--- stub service log (tail) ---\n" + TailOf(usb.stubLog) +
               "\n--- vhci service log (tail) ---\n" + TailOf(usb.vhciLog) +
               "\n--- remote host transcript ---\n" + TailOf(usb.transcript) +
               "\n--- program log (tail) ---\n" + LogTail();
    };

    // ---- Sign in and connect to the first computer, as a user does.
    PointAt(scene);
    ASSERT_TRUE(SignIn(scene));
    // The account that is offered redirection may also start and enable its
    // service in Options: its team has the feature Options reads.
    EXPECT_TRUE(WaitFor([] {
        auto data = GetClientData().lock();
        return data && data->GetTeamFeatureBool(4, 18);
    }, testsupport::kWaitLimitMs)) << "the team's \"device_redirect\" feature is off";
    std::string why;
    VideoPresenter* session = Connect(agent, &why);
    ASSERT_NE(session, nullptr) << why << diagnostics();
    // The agent announces redirection ready once the session talks to it.
    ASSERT_TRUE(WaitFor([&] { return !UsbRecords(agent.capture, "status").empty(); }, testsupport::kWaitLimitMs))
        << diagnostics();

    // ---- "Device Redirection" from the session window's menu.
    // The window's menus come with its first picture.
    QAction* action = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            return (action = session->findChild<QAction*>(QStringLiteral("remoteUSBAction"))) !=
                   nullptr;
        },
        20000))
        << "the session window offers no device redirection" << diagnostics();
    EXPECT_EQ(action->text(), QStringLiteral("Device Redirection"));
    action->trigger();
    QDialog* dialog = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            dialog = session->findChild<QDialog*>(QStringLiteral("DeviceRedirectionDialog"));
            return dialog && dialog->isVisible();
        },
        10000))
        << diagnostics();
    auto* local = dialog->findChild<QListView*>(QStringLiteral("listView_local"));
    auto* remote = dialog->findChild<QTreeView*>(QStringLiteral("treeView_remote"));
    auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("pushButton_OK"));
    ASSERT_TRUE(local && remote && ok);

    // The drive in the local list, by its vendor and product id (the
    // hardware id starts with both). Rows are looked up afresh each time:
    // a list that arrives rebuilds the model.
    const QString idPrefix = QString::fromStdString(usb.vendor + usb.product);
    auto localRow = [&](const std::function<bool(const std::string&)>& match) {
        QAbstractItemModel* m = local->model();
        for (int r = 0; m && r < m->rowCount(); ++r)
            if (match(RowId(m->index(r, 0))))
                return m->index(r, 0);
        return QModelIndex();
    };
    auto isDrive = [&](const std::string& id) {
        return QString::fromStdString(id).startsWith(idPrefix, Qt::CaseInsensitive);
    };
    ASSERT_TRUE(WaitFor([&] { return localRow(isDrive).isValid(); }, 30000))
        << "the drive " << idPrefix.toStdString() << " is not in the local list" << diagnostics();
    const std::string driveId = RowId(localRow(isDrive));
    EXPECT_EQ(localRow(isDrive).data(kRoleRecord).value<STITEMINFO>().strName, "USB Flash Drive");
    QWidget* shown = dialog;
    shown->grab().save(QString::fromStdString(testsupport::ArtifactPath("e2e_usb_local.png")));

    // ---- Redirect: hover the row, press its button.
    QPushButton* redirect = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            const QModelIndex driveRow = localRow(isDrive);
            if (!driveRow.isValid())
                return false;
            HoverAt(local, local->visualRect(driveRow).center());
            return (redirect = VisibleButton(local, QStringLiteral("Redirect"))) != nullptr;
        },
        5000));
    QTest::mouseClick(redirect, Qt::LeftButton);

    // The remote computer's side reads the drive's device descriptor.
    ASSERT_TRUE(WaitFor([&] { return !UsbRecords(agent.capture, "device_descriptor").empty(); },
                        45000))
        << diagnostics();
    const QJsonObject descriptor = UsbRecords(agent.capture, "device_descriptor").front();
    EXPECT_EQ(descriptor.value("vendor").toString().toStdString(), usb.vendor);
    EXPECT_EQ(descriptor.value("product").toString().toStdString(), usb.product);
    EXPECT_EQ(descriptor.value("hardware_id").toString().toStdString(), driveId);
    EXPECT_EQ(descriptor.value("hex").toString().left(4), QStringLiteral("1201"));
    // The attach's answer settles the row under the session's computer.
    auto remoteIds = [&] {
        std::vector<std::pair<std::string, std::string>> rows;
        QAbstractItemModel* m = remote->model();
        for (int g = 0; m && g < m->rowCount(); ++g) {
            const QModelIndex group = m->index(g, 0);
            for (int r = 0; r < m->rowCount(group); ++r)
                rows.emplace_back(group.data(kRoleGroupUuid).toString().toStdString(),
                                  RowId(m->index(r, 0, group)));
        }
        return rows;
    };
    const std::vector<std::pair<std::string, std::string>> redirected{{agent.uuid, driveId}};
    ASSERT_TRUE(WaitFor([&] { return ok->isEnabled() && remoteIds() == redirected; }, 30000))
        << diagnostics();
    shown->grab().save(QString::fromStdString(testsupport::ArtifactPath("e2e_usb_redirected.png")));

    // ---- Detach from the row of the session's computer: the drive leaves
    // the remote tree, the remote computer's service is told, and the drive
    // is offered here again.
    QPushButton* detach = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            QAbstractItemModel* rm = remote->model();
            const QModelIndex held = rm->index(0, 0, rm->index(0, 0));
            if (!held.isValid())
                return false;
            remote->expandAll();
            HoverAt(remote, remote->visualRect(held).center());
            return (detach = VisibleButton(remote, QStringLiteral("Detach Device"))) != nullptr;
        },
        5000));
    QTest::mouseClick(detach, Qt::LeftButton);
    EXPECT_TRUE(WaitFor([&] { return remoteIds().empty(); }, testsupport::kWaitLimitMs)) << diagnostics();
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const QJsonObject& c : UsbRecords(agent.capture, "command"))
                if (c.value("json").toObject().value("cmd").toInt() == 513)
                    return true;
            return false;
        },
        30000))
        << "the remote computer's service was not told to let the drive go" << diagnostics();
    EXPECT_TRUE(WaitFor(
        [&] {
            return ok->isEnabled() &&
                   localRow([&](const std::string& id) { return id == driveId; }).isValid();
        },
        30000))
        << diagnostics();

    // ---- Closing: the session ends, every stand-in and service stops.
    dialog->close();
    window_->Form()->action_Log_out->trigger();
    EXPECT_TRUE(WaitFor([&] { return SessionWindow() == nullptr; }, testsupport::kWaitLimitMs));
    EndWindow();
    testsupport::OffGui([] { SessionReaper::WaitIdle(); });
    const std::vector<int> pids = scene.ChildPids();
    scene.Stop();
    for (int pid : pids)
        EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still runs";
}

}  // namespace
