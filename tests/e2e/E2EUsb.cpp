/*
 * Prepares the USB part of the demo scene and reads its traces. UsbSceneArgs gives the extra
 * options for Scene's constructor, ReadUsbScene then picks the result out of scene.json, and
 * UsbRecords filters an agent's capture. FakeServiceManager changes the process environment for as
 * long as it lives.
 */
#include "E2EUsb.h"

#include <QJsonDocument>
#include <cstdlib>
#include <filesystem>

#include "E2ESupport.h"
#include "TestSupport.h"

namespace e2e {

std::vector<std::string> UsbSceneArgs(const std::string& socketName) {
    return {"--usb-service", QXUSB_BINARY, "--usb-sim", SIMLIB_LIBRARY, "--usb-vhci-lib",
            FAKEVHCI_LIBRARY, "--usb-socket", socketName};
}

bool ReadUsbScene(const std::string& sceneDir, UsbScene* out) {
    const QJsonObject scene =
        QJsonDocument::fromJson(QByteArray::fromStdString(testsupport::ReadFile(sceneDir + "/scene.json")))
            .object();
    const QJsonObject usb = scene.value("usb").toObject();
    if (usb.isEmpty())
        return false;
    // The values are assigned by position and must follow the field order of UsbScene. A missing
    // key gives an empty string, which is a failure only for `socket` and `computer`.
    auto text = [&](const char* key) { return usb.value(key).toString().toStdString(); };
    *out = {text("socket"),  text("computer"), text("vendor"),    text("product"),
            text("serial"),  text("stub_log"), text("vhci_log"), text("transcript")};
    return !out->socket.empty() && !out->computer.empty();
}

FakeServiceManager::FakeServiceManager(const std::string& dir) {
    namespace fs = std::filesystem;
    const std::string bin = dir + "/bin";
    const std::string state = dir + "/units";
    fs::create_directories(bin);
    fs::create_directories(state);
    // Throws if the link already exists, so each instance needs a fresh `dir`.
    fs::create_symlink(std::string(FAKEBIN_DIR) + "/systemctl", bin + "/systemctl");
    testsupport::WriteFile(state + "/QXUsb.service.active", "active");
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    if (const char* old = std::getenv("FAKE_SYSTEMCTL_STATE")) {
        hadState_ = true;
        savedState_ = old;
    }
    setenv("PATH", (bin + ":" + savedPath_).c_str(), 1);
    setenv("FAKE_SYSTEMCTL_STATE", state.c_str(), 1);
}

FakeServiceManager::~FakeServiceManager() {
    setenv("PATH", savedPath_.c_str(), 1);
    // An unset variable is removed again, not left empty, because a program can tell the two
    // apart.
    if (hadState_)
        setenv("FAKE_SYSTEMCTL_STATE", savedState_.c_str(), 1);
    else
        unsetenv("FAKE_SYSTEMCTL_STATE");
}

std::vector<QJsonObject> UsbRecords(const std::string& capture, const std::string& kind) {
    std::vector<QJsonObject> out;
    for (const QJsonObject& line : CaptureLines(capture))
        if (line.value("usbvhci").toString().toStdString() == kind)
            out.push_back(line);
    return out;
}

}  // namespace e2e
