#pragma once
// The tree of one transfer run: the root stands for the selection, its
// children for the selected entries, and a folder node gets children for
// its content once it has been listed (a remote folder through a listing
// request, a local one by reading the directory). Each node's status
// advances as its folder is listed, created and entered and its file is
// transferred; GetReqTransferFile names the next item to handle.
// The tree has no lock: it is used on the GUI thread only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "filemanager/FileListBase.h"
#include "filemanager/RemoteName.h"

class FileManager;
class FM_ParamBase;
class FM_ParamFiles;

// Whether a directory entry of `path` is a folder. An entry whose type the
// file system did not report (DT_UNKNOWN) is settled with lstat, so a
// symbolic link stays a file and is never followed.
bool IsLocalDirEntryFolder(const std::string& path, unsigned char dirType);

class TransFileList : private STFILEINFO {
public:
    enum Status : int32_t {
        kNew = 0,
        kListRequested = 1,
        kListed = 2,
        kCreateRequested = 3,
        kCreated = 4,
        kChangeRequested = 5,
        kChanged = 6,
        kTransferStarted = 7,
        kDone = 8,
        kRoot = 9,
    };

    TransFileList(FileManager* manager, const std::string& sourceFolder,
                  const std::string& destFolder, char destSep, int id, const STFILEINFO& record);
    TransFileList(FileManager* manager, const std::string& sourceFolder,
                  const std::string& destFolder, char destSep,
                  std::vector<std::pair<int, STFILEINFO*>>* items);
    ~TransFileList() override;
    TransFileList(const TransFileList&) = delete;
    TransFileList& operator=(const TransFileList&) = delete;

    virtual void DeleteChildren();
    virtual bool Expand();

    bool IsListed(bool recursive) const;
    bool ExpandAll(bool recursive);
    bool OnListResp(FM_ParamFiles* response);
    bool OnNewFolderResp(FM_ParamBase* response);
    bool OnPathChangeResp(FM_ParamBase* response, bool useSource);
    bool OnFileDoneResp(FM_ParamBase* response);
    void CountItems(unsigned& files, unsigned& folders) const;
    bool GetReqTransferFile(std::string& csSrcBaseFolder, std::string& relSource,
                            std::string& csDestBaseFolder, std::string& relDest,
                            stFileInfo& record, int& id, int& status);

    // The first name a listing of this tree brought that IsSafeRemoteName
    // refused; the run ends on it. False when there is none.
    bool GetInvalidName(std::string& name) const;

    // Read access for the caller.
    int32_t Status() const { return m_nFTStatus; }
    void SetStatus(int32_t status) { m_nFTStatus = status; }
    const std::string& Name() const { return name; }
    bool IsFolder() const { return (attributes & 0x10) != 0; }
    const STFILEINFO& Record() const { return *this; }

private:
    char SourceSeparator() const;
    std::string OwnSourcePath() const;
    std::string OwnDestPath() const;

    uint32_t nodeId_ = 0;
    FileManager* manager_ = nullptr;  // not owned; null when the source is local
    std::string m_csFolderPath;
    std::string m_csDestFolder;
    int32_t m_nFTStatus = kNew;
    std::vector<TransFileList*>* children_ = nullptr;  // owned
    char destSep_ = '/';
    std::string invalidName_;
};
