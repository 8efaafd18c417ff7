// Figures for the device redirection dialog (offscreen):
//  1. one list rebuild with 64 devices in 4 computer groups, rows and tips
//     included, against a plain QStandardItemModel fill of the same 64 rows
//     with the same item data (target <= 3x);
//  2. the time from a Redirect click to the row settled after an immediate
//     answer, beside a bare queued-call round trip on the same event loop;
//  3. resident memory after 100 open and close cycles against its value
//     after the first cycle (target <= 1 MiB more), measured once.
// The rebuild row is the median of five rounds (40 rebuilds and 40 plain
// fills each, alternating); its baseline fills the same records without the
// groups, tips and selection the dialog keeps.
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QStandardItemModel>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "usb/DeviceRedirectionDialog.h"
#include "usb/DeviceRowInfo.h"
#include "usb/RemoteUSBInfo.h"

namespace {

// A session whose list holds 64 devices: 16 local, 48 held by 3 computers
// (one of them this session's); the RemoteOP connection is ready and every
// attach is answered at once on the event loop.
class BenchSession : public IRemoteUSBSessionOps {
public:
    BenchSession() {
        std::string list = R"({"device_array":[)";
        std::string att = R"({"attached_list":[)";
        const char* holders[] = {"PC-OWN", "PC-TWO", "PC-THREE"};
        for (int i = 0; i < 64; ++i) {
            char id[17];
            std::snprintf(id, sizeof(id), "%016X", 0x1000 + i);
            const bool attached = i >= 16;
            list += std::string(i ? "," : "") + R"({"hardware_id":")" + id +
                    R"(","product_name":"Device )" + std::to_string(i) +
                    R"(","manufacturer":"Maker","class":3,"support":true,"attached":)" +
                    (attached ? "true" : "false") + "}";
            if (attached)
                att += std::string(i > 16 ? "," : "") + R"({"hardware_id":")" + id +
                       R"(","attachedUUID":")" + holders[i % 3] + R"("})";
        }
        info.UpdateUSBList(list + "]}", att + "]}");
    }
    bool IsRemoteUSBSessionReady() override { return true; }
    bool IsRemoteUSBSessionStarting() override { return false; }
    void StartRemoteUSBSession() override {}
    void InqueryRemoteUSBList() override {}
    void CreateAutoRedirectHelperWhenDialogReady() override {}
    int AttachRemoteUSB(const std::string& id, bool detach) override {
        if (!detach && listener)
            listener->OnRemoteUSBAttachResponse(id, 0, false);
        return 0;
    }
    void SendDeviceRedirectionReport(std::shared_ptr<DeviceRecord>, int) override {}
    RemoteUSBInfo::USBInfoMap GetUSBInfoList() override { return info.GetUSBInfoList(); }
    std::shared_ptr<DeviceRecord> GetUSBInfo(const std::string& id) override {
        return info.GetUSBInfo(id);
    }
    bool IsAutoRedirect(const std::string& id) override { return info.IsAutoRedirect(id); }
    bool SwitchAutoRedirect(const std::string& id) override { return info.SwitchAutoRedirect(id); }
    std::string GetRequestAutoRedirectID() override { return {}; }
    void SetRemoteUSBUIListener(ISessionRemoteUSBUIListener* l) override { listener = l; }
    void ResetRemoteUSBUIListener() override { listener = nullptr; }
    uint32_t DeviceRedirectionStatus() override { return 8; }
    std::string RemoteComputerUuid() override { return "PC-OWN"; }
    bool IsAutoRedirectPending() override { return false; }
    void ClearAutoRedirectPending() override {}

    RemoteUSBInfo info;
    ISessionRemoteUSBUIListener* listener = nullptr;
};

long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, rss = 0;
    statm >> pages >> rss;
    return rss * 4;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    auto session = std::make_shared<BenchSession>();
    std::weak_ptr<BenchSession> weak = session;
    RemoteUSBSessionLock lock = [weak]() -> std::shared_ptr<IRemoteUSBSessionOps> {
        return weak.lock();
    };

    // 1. Rebuild against a plain fill.
    auto* dlg = new DeviceRedirectionDialog(lock, nullptr);
    dlg->show();
    app.processEvents();
    const auto records = session->GetUSBInfoList();
    const auto rebuild = [&] {
        std::vector<double> us;
        for (int i = 0; i < 40; ++i) {
            QElapsedTimer t;
            t.start();
            QMetaObject::invokeMethod(dlg, "UpdateList", Qt::DirectConnection);
            us.push_back(t.nsecsElapsed() / 1000.0);
        }
        return Median(us);
    };
    const auto plain = [&] {
        std::vector<double> us;
        for (int i = 0; i < 40; ++i) {
            QStandardItemModel model;
            QElapsedTimer t;
            t.start();
            for (const auto& entry : session->GetUSBInfoList()) {
                STITEMINFO row;
                row.strID = entry.second->hardwareId;
                row.strName = entry.second->productName;
                row.strManufacturer = entry.second->manufacturer;
                row.nClass = entry.second->deviceClass;
                row.strAttachedUUID = entry.second->attachedUUID;
                auto* item = new QStandardItem();
                item->setData(QVariant::fromValue(row), kRoleRecord);
                model.appendRow(item);
            }
            us.push_back(t.nsecsElapsed() / 1000.0);
        }
        return Median(us);
    };
    bool met = bench::RatioRow("list rebuild, 64 devices in 4 groups",
                               bench::Alternate(bench::kMinRounds, rebuild, plain), "us",
                               bench::AtMost(3, "<= 3x"), "plain fill");

    // 2. Redirect click to settled row, beside a bare queued round trip.
    std::vector<double> click, hop;
    for (int round = 0; round < 50; ++round) {
        QMetaObject::invokeMethod(dlg, "UpdateList", Qt::DirectConnection);
        QElapsedTimer t;
        t.start();
        dlg->ProcessAttachUSBDevice("0000000000001000", false);
        while (!dlg->findChild<QPushButton*>(QStringLiteral("pushButton_OK"))->isEnabled())
            app.processEvents();
        click.push_back(t.nsecsElapsed() / 1000.0);
        bool done = false;
        t.restart();
        QMetaObject::invokeMethod(&app, [&] { done = true; }, Qt::QueuedConnection);
        while (!done)
            app.processEvents();
        hop.push_back(t.nsecsElapsed() / 1000.0);
    }
    std::printf("redirect click to settled row: %.1f us (bare queued round trip %.1f us)\n",
                Median(click), Median(hop));
    delete dlg;

    // 3. Memory over open and close cycles.
    long first = 0;
    for (int cycle = 0; cycle < 100; ++cycle) {
        auto* d = new DeviceRedirectionDialog(lock, nullptr);
        d->show();
        app.processEvents();
        d->close();
        for (int i = 0; i < 3; ++i)
            app.processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (cycle == 0)
            first = RssKiB();
    }
    const long last = RssKiB();
    met &= bench::Row("resident memory after 100 dialog cycles", bench::Figure(last, "KiB"),
                      bench::Figure(first, "KiB"), first ? double(last) / first : 0,
                      "<= +1024 KiB", last - first <= 1024);
    return bench::ExitStatus(met);
}
