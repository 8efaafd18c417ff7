/*
 * Walks the tree of one transfer as a state machine. GetReqTransferFile hands out the next item
 * and advances its status, and the response handlers find the waiting node by its path and advance
 * it again when an answer comes. With a manager the source is remote and folders are listed by
 * request and answer; without one Expand reads the local subtree at once. Since paths identify the
 * nodes, both ends have to build them with the same separators.
 */
#include "filemanager/TransFileList.h"

#include <dirent.h>
#include <sys/stat.h>

#include "common/Logger.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"

namespace {

void TrimTrailing(std::string& text, char sep) {
    while (!text.empty() && text.back() == sep)
        text.pop_back();
}

void TrimLeading(std::string& text, char sep) {
    size_t n = 0;
    while (n < text.size() && text[n] == sep)
        ++n;
    text.erase(0, n);
}

// A stored folder loses its trailing separators unless it is the separator alone.
std::string StoredFolder(const std::string& folder, char sep) {
    if (folder.size() == 1 && folder[0] == sep)
        return folder;
    std::string out = folder;
    TrimTrailing(out, sep);
    return out;
}

// A plain text prefix, so "/a/bc" also begins with "/a/b". The response handlers use it to skip
// subtrees that cannot hold the answer; the exact comparison at the waiting node then decides.
bool BeginsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The folder relative to the base: both lose their leading separators, the
// folder then loses as many characters as the base has, then its leading
// separators again.
std::string Relative(const std::string& folder, const std::string& base, char sep) {
    // Only the base's length is used, so the base has to be a prefix of the folder: "/home/a/docs"
    // and "/home/a" become "home/a/docs" and "home/a", six characters go, and "/docs" ends as
    // "docs". A base longer than the folder gives an empty result.
    std::string rel = folder;
    TrimLeading(rel, sep);
    std::string b = base;
    TrimLeading(b, sep);
    rel.erase(0, std::min(rel.size(), b.size()));
    TrimLeading(rel, sep);
    return rel;
}

}  // namespace

bool IsLocalDirEntryFolder(const std::string& path, unsigned char dirType) {
    if (dirType == DT_UNKNOWN) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Only a real directory: sockets and block devices share bits with
    // DT_DIR in the type number but are no folders to descend into.
    return dirType == DT_DIR;
}

TransFileList::TransFileList(FileManager* manager, const std::string& sourceFolder,
                             const std::string& destFolder, char destSep, int id,
                             const STFILEINFO& record)
    : STFILEINFO(record), nodeId_(static_cast<uint32_t>(id)), manager_(manager),
      m_csDestFolder(destFolder), destSep_(destSep) {
    m_csFolderPath = StoredFolder(sourceFolder, SourceSeparator());
}

// Makes the root, whose name stays empty, so its own source path is just the source folder. kRoot
// lies above kListed, so the root counts as listed and ExpandAll goes straight to its children.
// The records are copied into the children; the vector and what it points to are not freed here.
TransFileList::TransFileList(FileManager* manager, const std::string& sourceFolder,
                             const std::string& destFolder, char destSep,
                             std::vector<std::pair<int, STFILEINFO*>>* items)
    : manager_(manager), m_csDestFolder(destFolder), m_nFTStatus(kRoot), destSep_(destSep) {
    attributes = 0x10;
    m_csFolderPath = StoredFolder(sourceFolder, SourceSeparator());
    if (items) {
        children_ = new std::vector<TransFileList*>();
        children_->reserve(items->size());
        for (auto& item : *items) {
            if (!item.second)
                continue;
            children_->push_back(new TransFileList(manager_, m_csFolderPath, m_csDestFolder,
                                                   destSep_, item.first, *item.second));
        }
    }
}

TransFileList::~TransFileList() { DeleteChildren(); }

void TransFileList::DeleteChildren() {
    if (!children_)
        return;
    for (TransFileList* child : *children_)
        delete child;
    delete children_;
    children_ = nullptr;
}

char TransFileList::SourceSeparator() const {
    return manager_ ? manager_->GetRemoteSeparator() : '/';
}

std::string TransFileList::OwnSourcePath() const {
    const char sep = SourceSeparator();
    std::string path = m_csFolderPath.empty() ? name : m_csFolderPath + sep + name;
    TrimTrailing(path, sep);
    return path;
}

std::string TransFileList::OwnDestPath() const {
    std::string path = m_csDestFolder + destSep_ + name;
    TrimTrailing(path, destSep_);
    return path;
}

// Returns true when the content is already there, false when it was only asked for and will arrive
// through OnListResp. The status changes before the request, so that the answer finds this node
// waiting.
bool TransFileList::Expand() {
    if (manager_) {
        m_nFTStatus = kListRequested;
        manager_->RequestListFolder(m_csFolderPath, name);
        return false;
    }
    // Set before the folder is opened: one that cannot be read counts as listed and has no
    // children.
    m_nFTStatus = kListed;
    DeleteChildren();
    std::string folder = m_csFolderPath + "/" + name;
    TrimTrailing(folder, '/');
    // At the file-system root trimming leaves an empty string; the slash added here restores "/",
    // and entry paths still come out as "/etc" rather than "//etc".
    DIR* dir = ::opendir((folder + "/").c_str());
    if (!dir)
        return true;
    children_ = new std::vector<TransFileList*>();
    int nextId = 1;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName == "." || entryName == "..")
            continue;
        const std::string path = folder + "/" + entryName;
        STFILEINFO record;
        record.id = nextId++;
        record.name = entryName;
        record.attributes = IsLocalDirEntryFolder(path, entry->d_type) ? 0x10 : 0;
        // stat follows a symbolic link while the folder test does not, so a link becomes a file
        // node with the size of its target. When stat fails the size keeps its default.
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0)
            record.size = static_cast<uint64_t>(st.st_size);
        // The children go into this folder's own destination.
        std::string dest = m_csDestFolder + destSep_ + name;
        // The leading separator goes as well: "/in" and "docs" give "in/docs". Relative trims both
        // of its paths the same way, so the difference does not show there.
        TrimLeading(dest, destSep_);
        TrimTrailing(dest, destSep_);
        auto* child = new TransFileList(nullptr, folder, dest, destSep_, record.id, record);
        children_->push_back(child);
        if (record.attributes == 0x10)
            child->Expand();
    }
    ::closedir(dir);
    return true;
}

bool TransFileList::IsListed(bool recursive) const {
    if (!IsFolder())
        return true;
    // Children are made when a listing arrives, or with the root, so their presence already proves
    // this level and just they are asked.
    if (recursive && children_) {
        for (const TransFileList* child : *children_)
            if (!child->IsListed(true))
                return false;
        return true;
    }
    return m_nFTStatus > kListRequested;
}

// Stops at the first remote folder that still needs listing, so one request goes out per call:
// call it again after each answer until it returns true. A folder still at kListRequested would be
// requested again.
bool TransFileList::ExpandAll(bool recursive) {
    if (!IsFolder())
        return true;
    if (m_nFTStatus < kListed)
        return Expand();
    if (recursive && children_) {
        for (TransFileList* child : *children_)
            if (!child->ExpandAll(true))
                return false;
    }
    return true;
}

bool TransFileList::OnListResp(FM_ParamFiles* response) {
    if (!response || response->m_nType != kFMFiles)
        return false;
    const char sep = SourceSeparator();
    std::string answered =
        response->m_csRoot.empty() ? response->m_csFolder
                                   : response->m_csRoot + sep + response->m_csFolder;
    TrimTrailing(answered, sep);
    const std::string own = OwnSourcePath();
    // A node that is listed, or is a file, cannot be the one waiting, so the answer goes on to the
    // children. A repeated answer finds no waiting node and returns false.
    if (!IsFolder() || IsListed(false)) {
        if (children_ && BeginsWith(answered, own)) {
            for (TransFileList* child : *children_)
                if (child->OnListResp(response))
                    return true;
        }
        return false;
    }
    if (m_nFTStatus != kListRequested || answered != own)
        return false;
    m_nFTStatus = kListed;
    DeleteChildren();
    children_ = new std::vector<TransFileList*>();
    for (const FM_File& entry : response->m_lstFiles) {
        if (!IsSafeRemoteName(entry.m_csFileName)) {
            // Nothing of this listing becomes a node: the run ends on it.
            DeleteChildren();
            children_ = new std::vector<TransFileList*>();
            // An empty name is stored as two quote characters, because GetInvalidName takes an
            // empty string to mean that no name was refused.
            invalidName_ = entry.m_csFileName.empty() ? std::string("\"\"") : entry.m_csFileName;
            return true;
        }
        STFILEINFO record;
        record.id = entry.m_nIndex;
        record.name = entry.m_csFileName;
        record.attributes = entry.m_nAttributes;
        record.size = entry.m_nSize;
        record.modifyTime = entry.m_nTime;
        children_->push_back(
            new TransFileList(manager_, own, OwnDestPath(), destSep_, record.id, record));
    }
    return true;
}

// A null response fails the cast and returns false. A node waiting for its own folder compares and
// stops there; other nodes pass the answer down.
bool TransFileList::OnNewFolderResp(FM_ParamBase* response) {
    auto* r = dynamic_cast<FM_ParamBaseFile*>(response);
    if (!r || r->m_nType != kFMNewFolder)
        return false;
    const char sep = SourceSeparator();
    std::string answered = r->m_csParent + sep + r->m_csName;
    TrimTrailing(answered, sep);
    const std::string own = OwnSourcePath();
    if (m_nFTStatus == kCreateRequested) {
        if (answered != own)
            return false;
        m_nFTStatus = kCreated;
        return true;
    }
    if (children_ && BeginsWith(answered, own)) {
        for (TransFileList* child : *children_)
            if (child->OnNewFolderResp(response))
                return true;
    }
    return false;
}

bool TransFileList::OnPathChangeResp(FM_ParamBase* response, bool useSource) {
    auto* r = dynamic_cast<FM_ParamPathChg*>(response);
    if (!r || r->m_nType != kFMPathChg)
        return false;
    const std::string own = useSource ? OwnSourcePath() : OwnDestPath();
    if (m_nFTStatus == kChangeRequested) {
        if (r->m_csPath != own)
            return false;
        m_nFTStatus = kChanged;
        return true;
    }
    if (children_ && BeginsWith(r->m_csPath, own)) {
        for (TransFileList* child : *children_)
            if (child->OnPathChangeResp(response, useSource))
                return true;
    }
    return false;
}

bool TransFileList::OnFileDoneResp(FM_ParamBase* response) {
    if (!response)
        return false;
    std::string local;
    if (response->m_nType == kFMDownload) {
        auto* r = dynamic_cast<FM_ParamDownload*>(response);
        if (!r)
            return false;
        local = r->m_csLocalPath;
    } else if (response->m_nType == kFMUpload) {
        auto* r = dynamic_cast<FM_ParamUpload*>(response);
        if (!r)
            return false;
        local = r->m_csLocalPath;
    } else {
        return false;
    }
    const char sep = SourceSeparator();
    TrimTrailing(local, sep);
    const std::string own = OwnSourcePath();
    if (m_nFTStatus == kTransferStarted) {
        if (local != own)
            return false;
        m_nFTStatus = kDone;
        return true;
    }
    if (children_ && BeginsWith(local, own)) {
        for (TransFileList* child : *children_)
            if (child->OnFileDoneResp(response))
                return true;
    }
    return false;
}

void TransFileList::CountItems(unsigned& files, unsigned& folders) const {
    // The root clears both counters and does not count itself: a root with one file and a folder
    // of two files gives 3 files and 1 folder. Another starting node adds to what the caller
    // passed.
    if (m_nFTStatus == kRoot) {
        files = 0;
        folders = 0;
    } else if (IsFolder()) {
        ++folders;
    } else {
        ++files;
    }
    if (children_)
        for (const TransFileList* child : *children_)
            child->CountItems(files, folders);
}

bool TransFileList::GetReqTransferFile(std::string& csSrcBaseFolder, std::string& relSource,
                                       std::string& csDestBaseFolder, std::string& relDest,
                                       stFileInfo& record, int& id, int& status) {
    // Cleared at each node visited, so after false the relative paths, record and id are blank and
    // status is that of the last node visited.
    relSource.clear();
    relDest.clear();
    record = STFILEINFO();
    id = 0;
    status = m_nFTStatus;
    LOG_DEBUG("[{}] GetReqTransferFile stInfo({}) m_nFTStatus({})", __func__, name, m_nFTStatus);
    // A folder at kListRequested gives nothing, and its parent goes on to the next sibling. An
    // item still waiting at kCreateRequested, kChangeRequested or kTransferStarted is handed out
    // again with the same status.
    if (m_nFTStatus == kNew || (m_nFTStatus >= kListed && m_nFTStatus <= kTransferStarted)) {
        LOG_DEBUG("[{}] Trimming csSrcBaseFolder({}) m_csFolderPath({}) csDestBaseFolder({}) "
                  "m_csDestFolder({})",
                  __func__, csSrcBaseFolder, m_csFolderPath, csDestBaseFolder, m_csDestFolder);
        relSource = Relative(m_csFolderPath, csSrcBaseFolder, SourceSeparator());
        relDest = Relative(m_csDestFolder, csDestBaseFolder, destSep_);
        record = *this;
        id = static_cast<int>(nodeId_);
        // The status returned is the one after the step. A folder comes out as kNew until Expand
        // is called, then as kCreateRequested, kChangeRequested and finally kDone, once it has
        // been moved to kListed, kCreated and kChanged in turn. After kDone the next call goes to
        // its children, so a folder is created and entered before its content is handed out.
        if (IsFolder()) {
            if (m_nFTStatus == kListed)
                m_nFTStatus = kCreateRequested;
            else if (m_nFTStatus == kCreated)
                m_nFTStatus = kChangeRequested;
            else if (m_nFTStatus == kChanged)
                m_nFTStatus = kDone;
        } else {
            m_nFTStatus = kTransferStarted;
        }
        status = m_nFTStatus;
        return true;
    }
    // The children's relative paths are measured from the root's two folders, whatever bases the
    // caller passed.
    if (m_nFTStatus == kRoot) {
        csSrcBaseFolder = m_csFolderPath;
        csDestBaseFolder = m_csDestFolder;
    }
    if (m_nFTStatus > kTransferStarted && children_) {
        for (TransFileList* child : *children_)
            if (child->GetReqTransferFile(csSrcBaseFolder, relSource, csDestBaseFolder, relDest,
                                          record, id, status))
                return true;
    }
    return false;
}

bool TransFileList::GetInvalidName(std::string& out) const {
    if (!invalidName_.empty()) {
        out = invalidName_;
        return true;
    }
    if (children_)
        for (const TransFileList* child : *children_)
            if (child->GetInvalidName(out))
                return true;
    return false;
}
