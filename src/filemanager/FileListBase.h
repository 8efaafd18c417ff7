#pragma once
// A pane's listing of one remote computer: its drives and shares, and the
// entries of one folder with its folder and file subsets. Paths are joined
// and split at '/' here; FileList uses the remote computer's separator.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class IconCache;

// One entry of a listing (or of a transfer list).
class STFILEINFO {
public:
    virtual ~STFILEINFO() = default;
    int32_t id = 0;  // the remote index (what a delete names); -1 for ".."
    std::string name;
    std::string extra;
    uint32_t attributes = 0;  // 0x10 folder, 0x02 hidden
    uint64_t modifyTime = 0;  // 100-ns units since 1601
    uint64_t size = 0;
    int32_t iconIndex = -1;
    int32_t listIndex = -1;     // position in the full list
    uint32_t foldersBefore = 0; // folders in the folder subset when a file was added
    int32_t kindIndex = -1;     // position in its subset (or the drive list)
};
using stFileInfo = STFILEINFO;

class STDRIVEINFO : public STFILEINFO {
public:
    std::string drivePath;  // what opens the drive or share
    uint8_t driveType = 0;  // 0 for a share
};

// List kinds: 1 drives and shares, 6 every entry of the folder, 4 its
// folders, 2 its files (and ".."); 0 picks 6 when the folder holds
// anything, else 1.
enum FileListKind : uint8_t {
    kListAuto = 0,
    kListDrives = 1,
    kListFiles = 2,
    kListFolders = 4,
    kListAll = 6,
};

class FileListBase {
public:
    FileListBase() = default;
    FileListBase(const FileListBase&) = delete;
    FileListBase& operator=(const FileListBase&) = delete;

    virtual void SetIconCache(IconCache* cache) { iconCache_ = cache; }
    virtual void SetPaths(const std::string& root, const std::string& folder);
    virtual void GetPaths(std::string& root, std::string& folder);
    virtual bool ChangePath(const std::string& path) = 0;
    virtual int RefreshShares() = 0;
    virtual int SplitPath(const std::string& path, std::string& root, std::string& folder,
                          std::string& name) = 0;
    virtual bool CreateFolder(uint8_t kind, const std::string& name, const char* parent,
                              void* times) = 0;
    virtual uint16_t RemoveFile(uint8_t kind, const std::vector<unsigned>& ids) = 0;
    virtual unsigned GetCount(uint8_t kind, int* state = nullptr, uint8_t* resolvedKind = nullptr);
    virtual bool GetFileInfo(int index, stFileInfo& out, uint8_t kind);
    virtual bool FindDrive(const std::string& path, stFileInfo& out, uint8_t kind);
    virtual bool FindFileInfo(const std::string& name, stFileInfo& out);
    virtual std::string GetFilePath(uint8_t kind, int index, std::string* root,
                                    std::string* folder, std::string* name, bool foldersOnly);
    virtual uint64_t GetFileSize(uint8_t kind, unsigned index);
    virtual bool IsFolder(uint8_t kind, int index);
    virtual bool IsFolderName(const std::string& name);
    virtual int GetFileId(unsigned index, uint8_t kind);
    virtual bool Exists(const std::string& name);
    virtual char GetSeparator() = 0;
    virtual void ClearList(const uint8_t& kinds);
    virtual int AddDrive(const std::string& path, const std::string& name, const char* driveType,
                         const int* iconId);
    virtual int AddFileInfo(STFILEINFO* record, uint8_t& kind);
    virtual std::vector<STFILEINFO*>* GetList(uint8_t& kind);
    virtual void CutPath(std::string& path, int count);

protected:
    ~FileListBase();
    // The record at index of the resolved kind, or null; mutex held.
    STFILEINFO* RecordLocked(uint8_t& kind, long index);
    // Root, separator and folder with trailing separators removed; the
    // separator alone when that leaves nothing. Mutex held.
    std::string CurrentFolderLocked(char sep, bool separatorWhenEmpty);
    std::string FilePathWith(char sep, uint8_t kind, int index, std::string* root,
                             std::string* folder, std::string* name, bool foldersOnly);
    static void CutPathAt(char sep, std::string& path, int count);

    std::mutex mutex_;
    std::string root_;
    std::string folder_;
    std::vector<STFILEINFO*> drives_;   // owned
    std::vector<STFILEINFO*> all_;      // owned
    std::vector<STFILEINFO*> folders_;  // subset of all_
    std::vector<STFILEINFO*> files_;    // subset of all_
    uint32_t state_ = 0;                // 0 nothing asked, 1 asked, 2 filled
    IconCache* iconCache_ = nullptr;
};
