#pragma once
// Parsed file-manager replies and their entries. The receiver of a reply
// owns the object and deletes it through the base class.
#include <QMetaType>
#include <QImage>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

class FM_FileBase {
public:
    virtual ~FM_FileBase() = default;
    int32_t m_nIndex = 0;  // the entry's index on the remote computer; 0 for shares and drives
    std::string m_csFileName;
};

class FM_File : public FM_FileBase {
public:
    uint32_t m_nIconId = 0;
    uint32_t m_nAttributes = 0;  // 0x10 folder, 0x02 hidden
    uint64_t m_nSize = 0;
    uint64_t m_nTime = 0;  // modification time, 100-ns units since 1601
};

class FM_FileSearch : public FM_File {
public:
    std::string m_csFolderName;
};

class FM_Share : public FM_FileBase {
public:
    uint32_t m_nIconId = 0;
    uint8_t m_nDriveType = 0;     // 0 for a share
    uint32_t m_nDriveLetter = 0;  // a drive's letter in the low byte, or a share's number
    std::string m_csSharePath;    // empty for a drive
};

// m_nType of each reply class.
enum FMParamType : uint32_t {
    kFMShares = 0,
    kFMFiles = 1,
    kFMDownload = 2,
    kFMDeleteFile = 4,
    kFMRenameFile = 5,
    kFMNewFolder = 6,
    kFMSearch = 7,
    kFMUpload = 9,
    kFMIcon = 10,
    kFMPathChg = 11,
};

// m_nResult values.
enum FMResult : uint32_t {
    kFMOk = 0,
    kFMFailed = 1600,
    kFMStatus9 = 1601,
    kFMTransferStatus = 1602,
    kFMUploadStatus7 = 1603,
    kFMNoLocalFile = 1604,
    kFMListFailed = 1605,
    kFMStatus3 = 1606,
    kFMIconDecode = 1607,
    kFMInitial = 1609,
};

class FM_ParamBase {
public:
    explicit FM_ParamBase(uint32_t type = 0) : m_nType(type) {}
    virtual ~FM_ParamBase() = default;
    uint32_t m_nType;
    uint32_t m_nResult = kFMInitial;
    uint32_t m_nReserved = 0;
    uint64_t m_nReserved2 = 0;
};

class FM_ParamBaseFolder : public FM_ParamBase {
public:
    using FM_ParamBase::FM_ParamBase;
    std::string m_csRoot;
    std::string m_csFolder;
};

class FM_ParamBaseFile : public FM_ParamBase {
public:
    using FM_ParamBase::FM_ParamBase;
    std::string m_csParent;
    std::string m_csName;
};

class FM_ParamFiles : public FM_ParamBaseFolder {
public:
    FM_ParamFiles() : FM_ParamBaseFolder(kFMFiles) {}
    std::list<FM_File> m_lstFiles;
};

class FM_ParamSearch : public FM_ParamBaseFolder {
public:
    FM_ParamSearch() : FM_ParamBaseFolder(kFMSearch) {}
    std::string m_csSearchName;
    std::list<FM_FileSearch> m_lstHits;
};

class FM_ParamDownload : public FM_ParamBaseFile {
public:
    FM_ParamDownload() : FM_ParamBaseFile(kFMDownload) {}
    std::string m_csLocalPath;
    std::string m_csTargetPath;
    int64_t m_nValue1 = 0;
    int64_t m_nValue2 = INT64_MAX;
    int64_t m_nValue3 = 0;
    int64_t m_nValue4 = 0;
    int64_t m_nValue5 = 0;
};

class FM_ParamDeleteFile : public FM_ParamBaseFile {
public:
    FM_ParamDeleteFile() : FM_ParamBaseFile(kFMDeleteFile) {}
};

class FM_ParamRenameFile : public FM_ParamBaseFile {
public:
    FM_ParamRenameFile() : FM_ParamBaseFile(kFMRenameFile) {}
};

class FM_ParamNewFolder : public FM_ParamBaseFile {
public:
    FM_ParamNewFolder() : FM_ParamBaseFile(kFMNewFolder) {}
};

class FM_ParamUpload : public FM_ParamBase {
public:
    FM_ParamUpload() : FM_ParamBase(kFMUpload) {}
    std::string m_csFirst;
    std::string m_csLocalPath;
    std::string m_csThird;
};

class FM_ParamShares : public FM_ParamBase {
public:
    FM_ParamShares() : FM_ParamBase(kFMShares) {}
    std::list<FM_Share> m_lstShares;
};

class FM_ParamIcon : public FM_ParamBase {
public:
    FM_ParamIcon() : FM_ParamBase(kFMIcon) {}
    // Decoded off the GUI thread; the cache takes the pictures and leaves
    // null images behind.
    std::vector<std::pair<int32_t, QImage>> m_vecIcons;
};

class FM_ParamPathChg : public FM_ParamBase {
public:
    FM_ParamPathChg() : FM_ParamBase(kFMPathChg) {}
    std::string m_csPath;
};

Q_DECLARE_METATYPE(FM_ParamBase*)
