/*
 * Keeps the records of one pane and answers questions about them by kind and index or by name.
 * AddFileInfo stores each record in an owning list, drives_ or all_, and entries of a folder also
 * in a subset that only borrows the pointer. Lookups resolve the kind through GetList and then
 * read the record, all under one mutex. GetList, RecordLocked and CurrentFolderLocked do not lock,
 * so their callers hold the mutex; the public methods that lock must not be called while it is
 * held.
 */
#include "filemanager/FileListBase.h"

#include <QtGlobal>
#include <algorithm>
#include <cctype>

#include "filemanager/IconCache.h"

namespace {

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void DeleteAll(std::vector<STFILEINFO*>& list) {
    for (STFILEINFO* r : list)
        delete r;
    list.clear();
}

}  // namespace

// folders_ and files_ hold pointers that all_ owns, so they are emptied without deleting; deleting
// through them too would free the records twice.
FileListBase::~FileListBase() {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.clear();
    files_.clear();
    DeleteAll(all_);
    DeleteAll(drives_);
}

void FileListBase::SetPaths(const std::string& root, const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    root_ = root;
    folder_ = folder;
}

void FileListBase::GetPaths(std::string& root, std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    root = root_;
    folder = folder_;
}


// Takes no lock itself. kListAuto is replaced in the caller's variable by the kind chosen, which
// later tests such as the drive check in FilePathWith rely on. An unknown kind gives null.
std::vector<STFILEINFO*>* FileListBase::GetList(uint8_t& kind) {
    if (kind == kListAuto)
        kind = (!files_.empty() || !folders_.empty()) ? kListAll : kListDrives;
    switch (kind) {
    case kListDrives: return &drives_;
    case kListFiles: return &files_;
    case kListFolders: return &folders_;
    case kListAll: return &all_;
    default: return nullptr;
    }
}

// A negative or too large index gives null, as does an unknown kind, so callers need only test the
// pointer.
STFILEINFO* FileListBase::RecordLocked(uint8_t& kind, long index) {
    std::vector<STFILEINFO*>* list = GetList(kind);
    if (!list || index < 0 || static_cast<size_t>(index) >= list->size())
        return nullptr;
    return (*list)[static_cast<size_t>(index)];
}

// The count, the state and the resolved kind are read under one lock and so belong together. An
// unknown kind counts as 0.
unsigned FileListBase::GetCount(uint8_t kind, int* state, uint8_t* resolvedKind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<STFILEINFO*>* list = GetList(kind);
    if (state)
        *state = static_cast<int>(state_);
    if (resolvedKind)
        *resolvedKind = kind;
    return list ? static_cast<unsigned>(list->size()) : 0;
}

bool FileListBase::GetFileInfo(int index, stFileInfo& out, uint8_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    Q_ASSERT(GetList(kind) != nullptr);
    const STFILEINFO* r = RecordLocked(kind, index);
    if (!r)
        return false;
    // Only the common fields: a drive's own fields stay with the drive.
    static_cast<STFILEINFO&>(out) = *r;
    return true;
}

bool FileListBase::FindDrive(const std::string& path, stFileInfo& out, uint8_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<STFILEINFO*>* list = GetList(kind);
    if (!list)
        return false;
    for (STFILEINFO* r : *list) {
        auto* drive = dynamic_cast<STDRIVEINFO*>(r);
        if (drive && EqualNoCase(drive->drivePath, path)) {
            // Assignment is not virtual, so the real type of out decides: a STDRIVEINFO also
            // receives the drive path and type, and a plain record only the common fields.
            if (auto* outDrive = dynamic_cast<STDRIVEINFO*>(&out))
                *outDrive = *drive;
            else
                out = *r;
            break;
        }
    }
    return true;
}

// Searches the folder's entries, or the drives when the folder lists are empty. The match is
// case-sensitive and the first one wins.
bool FileListBase::FindFileInfo(const std::string& name, stFileInfo& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t kind = kListAuto;
    std::vector<STFILEINFO*>* list = GetList(kind);
    if (!list)
        return false;
    for (STFILEINFO* r : *list) {
        if (r->name == name) {
            out = *r;
            return true;
        }
    }
    return false;
}

// Root "C:" with folder "a/" gives "C:/a". Root "/" with an empty folder first gives "//", which
// trims to nothing, and then "/" if separatorWhenEmpty is set.
std::string FileListBase::CurrentFolderLocked(char sep, bool separatorWhenEmpty) {
    std::string path = root_.empty() ? folder_ : root_ + sep + folder_;
    while (!path.empty() && path.back() == sep)
        path.pop_back();
    if (path.empty() && separatorWhenEmpty)
        path = std::string(1, sep);
    return path;
}

// Each step erases the last separator and what follows it: "C:/a/b" becomes "C:/a" after one step
// and "C:" after two. It stops early when no separator is left.
void FileListBase::CutPathAt(char sep, std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
        const size_t pos = path.rfind(sep);
        if (pos == std::string::npos)
            return;
        path.erase(pos);
    }
}

void FileListBase::CutPath(std::string& path, int count) {
    CutPathAt('/', path, count);
}

// Builds the full path of a record and, for outputs that are not null, its parts. A missing
// record, or a file when foldersOnly is set, gives an empty path and leaves the outputs untouched.
std::string FileListBase::FilePathWith(char sep, uint8_t kind, int index, std::string* root,
                                       std::string* folder, std::string* name, bool foldersOnly) {
    std::string result;
    std::lock_guard<std::mutex> lock(mutex_);
    Q_ASSERT(GetList(kind) != nullptr);
    const STFILEINFO* r = RecordLocked(kind, index);
    if (!r || (foldersOnly && !(r->attributes & 0x10) && kind != kListDrives))
        return result;
    // RecordLocked has already replaced kListAuto, so this also catches drives chosen
    // automatically. Only root is filled in for a drive; folder and name stay as they were.
    if (kind == kListDrives) {
        if (auto* drive = dynamic_cast<const STDRIVEINFO*>(r))
            result = drive->drivePath;
        if (root)
            *root = result;
        return result;
    }
    if (root)
        *root = root_;
    if (folder)
        *folder = folder_;
    if (name)
        *name = r->name;
    // For "..", the path is that of the parent: root "C:" and folder "a/b" give "C:/a". With an
    // empty folder the result stays empty, which ChangePath takes as a request for the drives.
    if (r->name != "..") {
        result = root_ + sep + (folder_.empty() ? std::string() : folder_ + sep) + r->name;
    } else if (!folder_.empty()) {
        result = root_ + sep + folder_;
        // A folder typed with a trailing separator still goes up one level.
        while (result.size() > root_.size() + 1 && result.back() == sep)
            result.pop_back();
        CutPathAt(sep, result, 1);
    }
    return result;
}

std::string FileListBase::GetFilePath(uint8_t kind, int index, std::string* root,
                                      std::string* folder, std::string* name, bool foldersOnly) {
    return FilePathWith('/', kind, index, root, folder, name, foldersOnly);
}

uint64_t FileListBase::GetFileSize(uint8_t kind, unsigned index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const STFILEINFO* r = RecordLocked(kind, index);
    return r ? r->size : 0;
}

bool FileListBase::IsFolder(uint8_t kind, int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    Q_ASSERT(GetList(kind) != nullptr);
    const STFILEINFO* r = RecordLocked(kind, index);
    return r && (r->attributes & 0x10);
}

// kListAuto resolves to an existing list, so the pointer needs no test. When that list is the
// drives, they count as folders, because AddDrive gives them attribute 0x10.
bool FileListBase::IsFolderName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t kind = kListAuto;
    for (STFILEINFO* r : *GetList(kind))
        if (r->name == name && (r->attributes & 0x10))
            return true;
    return false;
}

// Returns -1 for ".." and 0 when there is no such record.
int FileListBase::GetFileId(unsigned index, uint8_t kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    const STFILEINFO* r = RecordLocked(kind, index);
    return r ? r->id : 0;
}

bool FileListBase::Exists(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint8_t kind = kListAuto;
    for (STFILEINFO* r : *GetList(kind))
        if (r->name == name)
            return true;
    return false;
}

// Zero stands for everything. Clearing the drives also forgets the root, and clearing entries also
// forgets the folder. state_ is left alone.
void FileListBase::ClearList(const uint8_t& kinds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t k = kinds == 0 ? (kListDrives | kListAll) : kinds;
    if (k & kListDrives) {
        root_.clear();
        DeleteAll(drives_);
    }
    // Either bit drops both subsets and all_: the subsets point into all_, so they have to be
    // emptied before its records are deleted.
    if (k & (kListFiles | kListFolders)) {
        folder_.clear();
        files_.clear();
        folders_.clear();
        DeleteAll(all_);
    }
}

int FileListBase::AddDrive(const std::string& path, const std::string& name, const char* driveType,
                           const int* iconId) {
    auto* drive = new STDRIVEINFO;
    drive->drivePath = path;
    drive->name = name;
    drive->driveType = driveType ? static_cast<uint8_t>(*driveType) : 0;
    drive->attributes = 0x10;
    if (iconId && iconCache_)
        drive->iconIndex = iconCache_->GetIconIndex(static_cast<unsigned>(*iconId));
    uint8_t kind = kListDrives;
    return AddFileInfo(drive, kind);
}

// Takes ownership of the record when the result is 0 or more; after -1 or -2 it still belongs to
// the caller. kListAll and kListAuto are refused because they do not say which subset the record
// goes into.
int FileListBase::AddFileInfo(STFILEINFO* record, uint8_t& kind) {
    if (!record)
        return -1;
    if (kind != kListDrives && kind != kListFiles && kind != kListFolders)
        return -2;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == kListDrives) {
        const int index = static_cast<int>(drives_.size());
        record->kindIndex = index;
        record->listIndex = index;
        drives_.push_back(record);
        return index;
    }
    if (kind == kListFolders) {
        record->kindIndex = static_cast<int32_t>(folders_.size());
        folders_.push_back(record);
    } else {
        // After ".." and two folders, the first file gets foldersBefore 3, kindIndex 1 (".." is
        // already in files_) and listIndex 3.
        record->foldersBefore = static_cast<uint32_t>(folders_.size());
        record->kindIndex = static_cast<int32_t>(files_.size());
        files_.push_back(record);
    }
    const int index = static_cast<int>(all_.size());
    record->listIndex = index;
    all_.push_back(record);
    return index;
}
