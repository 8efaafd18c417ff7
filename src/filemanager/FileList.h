/*
 * Declares the listing as two halves: the overrides send requests, and FillShares and FillFolder
 * take the replies that bring the entries. Attach joins it to its manager before either half is of
 * use.
 */
#pragma once
// The remote pane's listing, bound to a FileManager: it uses the remote
// computer's separator and sends the listing, delete and new-folder
// requests through the manager.
#include "filemanager/FileListBase.h"

class FM_File;
class FM_ParamFiles;
class FM_ParamShares;
class FileManager;

class FileList : public FileListBase {
public:
    FileList() = default;
    // The base's destructor is protected and not virtual, so a listing is destroyed as a FileList,
    // not through a base pointer.
    ~FileList();

    bool ChangePath(const std::string& path) override;
    int RefreshShares() override;
    int SplitPath(const std::string& path, std::string& root, std::string& folder,
                  std::string& name) override;
    bool CreateFolder(uint8_t kind, const std::string& name, const char* parent,
                      void* times) override;
    uint16_t RemoveFile(uint8_t kind, const std::vector<unsigned>& ids) override;
    char GetSeparator() override;
    std::string GetFilePath(uint8_t kind, int index, std::string* root, std::string* folder,
                            std::string* name, bool foldersOnly) override;
    void CutPath(std::string& path, int count) override;

    void Attach(IconCache* cache, FileManager* manager);
    bool AddParentEntry(const uint8_t& kind);
    bool FillShares(FM_ParamShares* response);
    bool FillFolder(FM_ParamFiles* response);
    void Clear(uint8_t kinds);
    int AddRemoteFile(const FM_File* entry, int index, uint8_t kind);

private:
    // Not owned; null until Attach, and the methods that send requests test it first.
    FileManager* manager_ = nullptr;
};
