/*
 * Asks a FileManager for the remote computer's drives or for one folder, and turns the replies
 * into listing records. ChangePath clears the old entries, works out root and folder, marks the
 * listing as asked and sends the request; FillShares or FillFolder later adds the records and
 * marks it as filled. Root, folder, state and lists are shared under the base's mutex. That mutex
 * is not recursive, so it has to be released before calling a method that locks it again. Attach
 * has to come first, or no request is sent.
 */
#include "filemanager/FileList.h"

#include <QtGlobal>
#include <algorithm>
#include <cctype>

#include "common/LogLimiter.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/IconCache.h"

namespace {

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// above 0x7F become where char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A path made of separators alone comes back empty, "/" included; ChangePath handles that case
// itself.
std::string TrimTrailing(std::string s, char sep) {
    while (!s.empty() && s.back() == sep)
        s.pop_back();
    return s;
}

}  // namespace

FileList::~FileList() {
    Clear(0);
}

// Neither pointer is owned here, so both objects have to outlive their use by the listing. Until a
// manager is set, ChangePath returns false and the separator is '/'.
void FileList::Attach(IconCache* cache, FileManager* manager) {
    SetIconCache(cache);
    manager_ = manager;
}

char FileList::GetSeparator() {
    return manager_ ? manager_->GetRemoteSeparator() : '/';
}

void FileList::Clear(uint8_t kinds) {
    ClearList(kinds == 0 ? 0 : static_cast<uint8_t>(kinds & (kListDrives | kListAll)));
}

bool FileList::ChangePath(const std::string& path) {
    if (!manager_)
        return false;
    const char sep = GetSeparator();
    // An empty path asks for the drives. With root_ empty afterwards, the next path chosen becomes
    // the root.
    if (path.empty()) {
        Clear(0);
        manager_->RequestShares();
        std::lock_guard<std::mutex> lock(mutex_);
        root_.clear();
        folder_.clear();
        state_ = 1;
        return true;
    }
    // Drops the folder's entries but keeps the drives and root_, which the comparison below needs.
    Clear(kListAll);
    std::string p = TrimTrailing(path, sep);
    // The path "/" trims to nothing, so it is kept whole and can serve as a root.
    if (p.empty())
        p = path;
    std::string root;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (root_.empty() || p.find(root_) == std::string::npos) {
            root_ = p;
            folder_.clear();
        } else {
            if (p.compare(0, root_.size(), root_) != 0)
                root_ = p.substr(0, root_.size());
            // The folder is what follows the root and the one separator
            // after it; a root that already ends in the separator ("/")
            // is not followed by another.
            size_t start = root_.size();
            // With root "C:" and path "C:/Users", start moves from 2 to 3 and the folder is
            // "Users". With root "/" and path "/home", start stays at 1 and the folder is "home".
            if (start < path.size() && path[start] == sep)
                ++start;
            folder_ = start < path.size() ? path.substr(start) : std::string();
        }
        // Copies are taken under the mutex so that the request can go out after it is released.
        root = root_;
        folder = folder_;
        state_ = 1;
    }
    manager_->RequestListFolder(root, folder);
    return true;
}

int FileList::RefreshShares() {
    // Clearing the drives empties root_ as well, and happens even when there is no manager to ask
    // for new ones.
    Clear(kListDrives);
    if (manager_)
        manager_->RequestShares();
    return 0;
}

// Cuts at the first and last separators: "C:/a/b.txt" gives root "C:", folder "a" and name
// "b.txt", while "C:/a/" gives folder "a" and no name. A path that starts with the separator or
// has none goes whole into name. An empty path leaves the three outputs untouched.
int FileList::SplitPath(const std::string& path, std::string& root, std::string& folder,
                        std::string& name) {
    if (path.empty())
        return 0;
    const char sep = GetSeparator();
    const size_t first = path.find(sep);
    if (first == 0 || first == std::string::npos) {
        root.clear();
        folder.clear();
        name = path;
        return 0;
    }
    root = path.substr(0, first);
    if (path.back() == sep) {
        folder = TrimTrailing(path.substr(first + 1), sep);
        name.clear();
        return 0;
    }
    const size_t last = path.rfind(sep);
    // In "C:/x" the first and last separators are the same one, so the folder is empty.
    folder = last > first ? path.substr(first + 1, last - first - 1) : std::string();
    name = path.substr(last + 1);
    return 0;
}

// A null parent means the folder now shown. times has to point to a FolderTimes, since the cast
// cannot check it.
bool FileList::CreateFolder(uint8_t, const std::string& name, const char* parent, void* times) {
    Q_ASSERT(manager_);
    if (!manager_)
        return false;
    std::string folder;
    if (parent) {
        folder = parent;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        folder = CurrentFolderLocked(GetSeparator(), true);
    }
    // Only an empty parent string can end here: CurrentFolderLocked, called with true, gives at
    // least the separator.
    if (folder.empty())
        return false;
    return manager_->Cmd_NewFolder(folder, name, static_cast<const FolderTimes*>(times));
}

// The ids are remote indexes, as GetFileId returns them, not positions in a list. The result is 0
// whether or not a request was sent.
uint16_t FileList::RemoveFile(uint8_t, const std::vector<unsigned>& ids) {
    Q_ASSERT(manager_);
    if (!manager_)
        return 0;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path = CurrentFolderLocked(GetSeparator(), true);
    }
    manager_->Cmd_DeleteFiles(path, std::vector<uint32_t>(ids.begin(), ids.end()));
    return 0;
}

std::string FileList::GetFilePath(uint8_t kind, int index, std::string* root, std::string* folder,
                                  std::string* name, bool foldersOnly) {
    return FilePathWith(GetSeparator(), kind, index, root, folder, name, foldersOnly);
}

void FileList::CutPath(std::string& path, int count) {
    CutPathAt(GetSeparator(), path, count);
}

// The ".." record is put into files_ by hand and into folders_ and all_ by AddFileInfo. It thus
// appears in both subsets, while all_ alone owns it.
bool FileList::AddParentEntry(const uint8_t&) {
    auto* parent = new STFILEINFO;
    parent->name = "..";
    parent->attributes = 0x10;
    parent->id = -1;
    parent->iconIndex = manager_ ? manager_->GetParentIconIndex() : -1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_.push_back(parent);
    }
    // AddFileInfo locks the mutex itself, so the block above has to end first.
    uint8_t kind = kListFolders;
    return AddFileInfo(parent, kind) >= 0;
}

// Returns index plus one after a folder, and index unchanged after a file or a null entry. The new
// record belongs to the list once AddFileInfo has stored it.
int FileList::AddRemoteFile(const FM_File* entry, int index, uint8_t) {
    if (!entry)
        return index;
    auto* r = new STFILEINFO;
    r->id = entry->m_nIndex;
    r->name = entry->m_csFileName;
    r->attributes = entry->m_nAttributes;
    r->modifyTime = entry->m_nTime;
    r->size = entry->m_nSize;
    r->iconIndex = iconCache_ ? iconCache_->GetIconIndex(entry->m_nIconId) : -1;
    const bool folder = (entry->m_nAttributes & 0x10) != 0;
    uint8_t kind = folder ? kListFolders : kListFiles;
    AddFileInfo(r, kind);
    return folder ? index + 1 : index;
}

bool FileList::FillShares(FM_ParamShares* response) {
    if (!response || response->m_nType != kFMShares)
        return false;
    // The list is cleared when the window asks for the drives; one reply
    // holds at most 255 shares and 255 drives. Replies the agent sends
    // unasked add to it, so beyond what one reply can hold nothing is added.
    constexpr unsigned kMaxDrives = 510;
    // GetCount and AddDrive each lock the mutex, so the loop runs without it and only the state
    // change below takes it.
    for (const FM_Share& share : response->m_lstShares) {
        if (GetCount(kListDrives) >= kMaxDrives) {
            LOG_LIMITED_WARN("drive list full at {} entries: the rest of a share reply left out",
                             kMaxDrives);
            break;
        }
        std::string path;
        // A drive is opened by its letter, taken from the low byte: 0x43 gives "C:". Type 0 is a
        // share and is opened by its own path.
        if (share.m_nDriveType != 0)
            path = std::string(1, static_cast<char>(share.m_nDriveLetter & 0xFF)) + ":";
        else
            path = share.m_csSharePath;
        const char type = static_cast<char>(share.m_nDriveType);
        const int icon = static_cast<int>(share.m_nIconId);
        AddDrive(path, share.m_csFileName, &type, &icon);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = 2;
    return true;
}

bool FileList::FillFolder(FM_ParamFiles* response) {
    if (!response || response->m_nType != kFMFiles)
        return false;
    // Once per listing: a late answer for another folder has already added
    // it when the right answer comes.
    bool haveParent = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const STFILEINFO* f : files_)
            haveParent |= f && f->id == -1 && f->name == "..";
    }
    if (!haveParent)
        AddParentEntry(kListAuto);
    const char sep = GetSeparator();
    std::string current;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both sides are built and trimmed alike, so root "C:" with folder "Users/" gives
        // "C:/Users" and matches an answer for "c:" and "users".
        current = TrimTrailing(root_.empty() ? folder_ : root_ + sep + folder_, sep);
    }
    const std::string answered = TrimTrailing(
        response->m_csRoot.empty() ? response->m_csFolder
                                   : response->m_csRoot + sep + response->m_csFolder,
        sep);
    if (Lower(current) == Lower(answered)) {
        int i = 1;
        for (const FM_File& entry : response->m_lstFiles)
            i = AddRemoteFile(&entry, i, kListFiles);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = 2;
    return true;
}
