#pragma once
// The records stored in the device views' models (Qt::UserRole). They travel
// by value inside QVariant, so they are registered as Qt meta types.
#include <QMetaType>
#include <cstdint>
#include <string>
#include <vector>

struct STBASEINFO {
    STBASEINFO() = default;
    STBASEINFO(const STBASEINFO&) = default;
    STBASEINFO& operator=(const STBASEINFO&) = default;
    virtual ~STBASEINFO() = default;
    virtual void Clear() {
        strID.clear();
        strName.clear();
        bIsGroup = false;
        bReserved = false;
    }

    std::string strID;    // device: hardware id; group: computer uuid
    std::string strName;  // device: product name; group: computer name
    bool bIsGroup = false;
    bool bReserved = false;
};

struct STITEMINFO : STBASEINFO {
    STITEMINFO() = default;
    STITEMINFO(const STITEMINFO&) = default;
    STITEMINFO& operator=(const STITEMINFO&) = default;
    ~STITEMINFO() override = default;
    void Clear() override {
        STBASEINFO::Clear();
        strManufacturer.clear();
        nClass = 0;
        bCurrentSession = true;
        strAttachedUUID.clear();
        nReserved = 0;
        bAutoRedirect = false;
    }

    std::string strManufacturer;
    int32_t nClass = 0;
    bool bCurrentSession = true;  // false when another computer holds it
    std::string strAttachedUUID;  // computer holding the device, else empty
    int32_t nReserved = 0;
    bool bAutoRedirect = false;
};

struct STGROUPINFO : STBASEINFO {
    STGROUPINFO() { bIsGroup = true; }
    STGROUPINFO(const STGROUPINFO&) = default;
    STGROUPINFO& operator=(const STGROUPINFO&) = default;
    ~STGROUPINFO() override = default;
    void Clear() override {
        STBASEINFO::Clear();
        vecMembers.clear();
    }

    std::vector<std::string> vecMembers;
};

Q_DECLARE_METATYPE(STBASEINFO)
Q_DECLARE_METATYPE(STITEMINFO)
Q_DECLARE_METATYPE(STGROUPINFO)

// Registers the three records under their own names; safe to repeat.
inline void RegisterDeviceRowTypes() {
    qRegisterMetaType<STBASEINFO>("STBASEINFO");
    qRegisterMetaType<STITEMINFO>("STITEMINFO");
    qRegisterMetaType<STGROUPINFO>("STGROUPINFO");
}

// Item data roles of the remote tree's group rows.
enum DeviceRowRole {
    kRoleRecord = 0x0100,        // Qt::UserRole: the row record
    kRoleGroupUuid = 0x0101,     // group: computer uuid (text)
    kRoleGroupTitle = 0x0102,    // group: computer name (text)
    kRoleIsGroup = 0x0103,       // group: true
};
