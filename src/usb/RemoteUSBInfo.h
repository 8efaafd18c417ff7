#pragma once
// One session's view of the local USB devices: the supported devices of the
// last list, which of them some session holds, and the session's
// automatic-redirection list. Parsing does no I/O.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RemoteUSBInfo {
public:
    struct ST_USB_UI_INFO {
        std::string hardwareId;
        std::string productName;
        std::string manufacturer;
        int32_t vendorId = 0;
        int32_t productId = 0;
        int32_t deviceClass = 0;
        int32_t deviceSubClass = 0;
        int32_t deviceVersion = 0;
        int32_t deviceProtocol = 0;
        int32_t usbVersion = 0;
        int32_t numInterfaces = 0;
        int32_t numConfigurations = 0;
        bool attached = false;
        std::string attachedUUID;
        // The only field that changes after the record is stored; the GUI
        // thread may read it from a record it holds.
        std::atomic<bool> autoRedirect{false};
    };
    struct AutoRedirectEntry {
        std::string hardwareId;
        int32_t state = 0;  // 0 still to be handled, else the last answer's code
    };
    using USBInfoMap = std::map<std::string, std::shared_ptr<ST_USB_UI_INFO>>;

    RemoteUSBInfo() = default;
    virtual ~RemoteUSBInfo();

    void Clear();
    int UpdateUSBList(const std::string& usbList, const std::string& attachedList);
    int ParseAttachedList(const std::string& text);
    int ParseUSBInfo(const std::string& text);
    bool AddUSBInfo(const std::shared_ptr<ST_USB_UI_INFO>& info);
    USBInfoMap GetUSBInfoList();
    std::shared_ptr<ST_USB_UI_INFO> GetUSBInfo(const std::string& hardwareId);
    bool GetAttachedUUID(const std::string& hardwareId, std::string& uuid);
    bool SetAttachedUUID(const std::string& hardwareId, const std::string& uuid);

    bool SetAutoRedirectList(const std::string& text);
    std::string GetAutoRedirectList();
    bool IsAutoRedirect(const std::string& hardwareId);
    bool SwitchAutoRedirect(const std::string& hardwareId);
    bool UpdateAutoRedirectResponse(const std::string& hardwareId, const int& errorCode);
    std::string GetRequestAutoRedirectID();

private:
    std::mutex mutex_;
    USBInfoMap devices_;
    std::map<std::string, std::string> attached_;
    std::vector<AutoRedirectEntry> autoRedirect_;
};
