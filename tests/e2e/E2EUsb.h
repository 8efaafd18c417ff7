#pragma once
// Helpers of the USB step of the end-to-end test: the scene's options for
// its two USB services, what the scene says of them, the stand-in for the
// system's service manager the program asks whether its USB service runs,
// and the redirection records of the agent's capture.
#include <QJsonObject>
#include <string>
#include <vector>

namespace e2e {

// The demo scene's options that start this computer's stub-mode USB service
// (on the simulated bus with its flash drive) listening on `socketName`,
// and the remote computer's vhci-mode service for the first agent.
std::vector<std::string> UsbSceneArgs(const std::string& socketName);

struct UsbScene {
    std::string socket, computer, vendor, product, serial;
    std::string stubLog, vhciLog, transcript;
};
// The "usb" part of the scene's scene.json in `sceneDir`; false without one.
bool ReadUsbScene(const std::string& sceneDir, UsbScene* out);

// While it lives, "systemctl" on PATH is the test stand-in (state mode,
// QXUsb.service active) and nothing else of the stand-in folder is: the
// program's other helpers stay the system's own.
class FakeServiceManager {
public:
    explicit FakeServiceManager(const std::string& dir);
    ~FakeServiceManager();
    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

private:
    std::string savedPath_;
    bool hadState_ = false;
    std::string savedState_;
};

// The agent's capture lines of its vhci side ("usbvhci" records) of one kind.
std::vector<QJsonObject> UsbRecords(const std::string& capture, const std::string& kind);

}  // namespace e2e
