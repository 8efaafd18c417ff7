// The transfer tree: local folders read to full depth, remote folders
// listed through the file manager, the walk order and the refusal of
// names that would leave the target folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "FileManagerTestSupport.h"
#include "TestSupport.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/TransFileList.h"

namespace {

using testsupport::WriteFile;

const TransFileList* Child(const TransFileList& node, const std::string& name) {
    if (!node.Children())
        return nullptr;
    for (const TransFileList* c : *node.Children())
        if (c->Name() == name)
            return c;
    return nullptr;
}

struct Walk {
    std::string srcBase, relSrc, destBase, relDest;
    STFILEINFO record;
    int id = 0, status = 0;
    bool Next(TransFileList& root) {
        return root.GetReqTransferFile(srcBase, relSrc, destBase, relDest, record, id, status);
    }
};

using fmtest::Entry;

}  // namespace

TEST(TransFileListLocal, CountsReadsFullDepthAndKeepsLinksAsFiles) {
    testsupport::TempDir dir;
    const std::string top = dir / "top";
    ::mkdir(top.c_str(), 0755);
    WriteFile(top + "/a.txt", "aaaa");
    WriteFile(top + "/b.txt", "bb");
    ::mkdir((top + "/empty").c_str(), 0755);
    // A link to a folder with content: it must count as one file and its
    // target must not be read.
    const std::string elsewhere = dir / "elsewhere";
    ::mkdir(elsewhere.c_str(), 0755);
    WriteFile(elsewhere + "/hidden.txt", "x");
    const std::string linkFolder = dir / "withlink";
    ::mkdir(linkFolder.c_str(), 0755);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (linkFolder + "/link").c_str()), 0);

    STFILEINFO topEntry = Entry("top", 0x10, 7);
    std::vector<std::pair<int, STFILEINFO*>> items{{7, &topEntry}};
    // A trailing '/' on the source folder is dropped for the children.
    TransFileList root(nullptr, dir.path() + "/", "/remote/base", '/', &items);
    EXPECT_EQ(root.Status(), TransFileList::kRoot);
    EXPECT_EQ(root.SourceFolder(), dir.path());
    ASSERT_TRUE(root.ExpandAll(true));
    unsigned files = 99, folders = 99;
    root.CountItems(files, folders);
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(folders, 2u);
    const TransFileList* topNode = Child(root, "top");
    ASSERT_NE(topNode, nullptr);
    EXPECT_EQ(topNode->SourceFolder(), dir.path());
    ASSERT_NE(Child(*topNode, "a.txt"), nullptr);
    EXPECT_EQ(Child(*topNode, "a.txt")->Record().size, 4u);
    EXPECT_EQ(Child(*topNode, "a.txt")->SourceFolder(), top);
    // Children of a read folder go into that folder's own destination.
    EXPECT_EQ(Child(*topNode, "a.txt")->DestFolder(), "remote/base/top");
    EXPECT_TRUE(Child(*topNode, "empty")->IsFolder());
    EXPECT_EQ(Child(*topNode, ".."), nullptr);
    EXPECT_EQ(Child(*topNode, "."), nullptr);

    STFILEINFO linkEntry = Entry("withlink", 0x10);
    std::vector<std::pair<int, STFILEINFO*>> linkItems{{1, &linkEntry}};
    TransFileList linkRoot(nullptr, dir.path(), "/r", '/', &linkItems);
    ASSERT_TRUE(linkRoot.ExpandAll(true));
    linkRoot.CountItems(files, folders);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(folders, 1u);
    const TransFileList* link = Child(*Child(linkRoot, "withlink"), "link");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->IsFolder());
    EXPECT_EQ(link->Children(), nullptr);
}

TEST(TransFileListLocal, RootSeparatorStaysAlone) {
    TransFileList root(nullptr, "/", "/d", '/', nullptr);
    EXPECT_EQ(root.SourceFolder(), "/");
    TransFileList root2(nullptr, "/home/u///", "/d", '/', nullptr);
    EXPECT_EQ(root2.SourceFolder(), "/home/u");
}

TEST(TransFileListLocal, DirectoryTypeIsSettledWithLstatWhenUnknown) {
    testsupport::TempDir dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    WriteFile(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "link").c_str()), 0);
    struct Row {
        std::string name;
        unsigned char type;
        bool folder;
    } rows[] = {
        {"folder", DT_UNKNOWN, true},  {"file", DT_UNKNOWN, false},
        {"link", DT_UNKNOWN, false},   {"missing", DT_UNKNOWN, false},
        {"folder", DT_DIR, true},      {"link", DT_LNK, false},
        {"sock", DT_SOCK, false},      {"blk", DT_BLK, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsLocalDirEntryFolder(dir / row.name, row.type), row.folder)
            << row.name << " type " << int(row.type);
}

TEST(TransFileListNames, RemoteNamesThatLeaveTheFolderAreRefused) {
    struct Row {
        std::string name;
        bool safe;
    } rows[] = {
        {"../x", false}, {"a/b", false},     {".", false},
        {"..", false},   {"", false},        {std::string("a\0b", 3), false},
        {"a", true},     {"..hidden", true}, {"a\\b", true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsSafeRemoteName(row.name), row.safe) << row.name;
}

namespace {

struct RemoteTree : ::testing::Test {
    void SetUp() override {
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // Platform code 0: the remote computer separates with '/'.
        session->onSend = [this](const DATAPACKET&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++sent;
            return 0;
        };
        manager = std::make_unique<FileManager>(session, 0);
    }
    static FM_ParamFiles Listing(const std::string& root, const std::string& folder,
                                 std::vector<std::pair<std::string, uint32_t>> entries) {
        FM_ParamFiles files;
        files.m_nResult = 0;
        files.m_csRoot = root;
        files.m_csFolder = folder;
        int index = 10;
        for (auto& e : entries) {
            FM_File f;
            f.m_nIndex = index++;
            f.m_csFileName = e.first;
            f.m_nAttributes = e.second;
            f.m_nSize = 5;
            files.m_lstFiles.push_back(f);
        }
        return files;
    }
    testsupport::TempDir dir;
    std::shared_ptr<fmtest::RecordingFileSession> session =
        std::make_shared<fmtest::RecordingFileSession>();
    std::mutex mutex;
    int sent = 0;
    std::unique_ptr<FileManager> manager;
};

}  // namespace

TEST_F(RemoteTree, ListedFolderIsWalkedDepthFirst) {
    STFILEINFO docs = Entry("Docs", 0x10, 3);
    std::vector<std::pair<int, STFILEINFO*>> items{{3, &docs}};
    TransFileList root(manager.get(), "/home/u", "/tmp/dest", '/', &items);

    // Counting asks for the folder's listing; nothing can be handed out
    // while the listing is outstanding.
    EXPECT_FALSE(root.ExpandAll(true));
    EXPECT_EQ(sent, 1);
    Walk walk;
    EXPECT_FALSE(walk.Next(root));
    EXPECT_EQ(walk.status, TransFileList::kListRequested);

    // Another letter case is another folder.
    FM_ParamFiles wrongCase = Listing("/home", "U/Docs", {{"x", 0}});
    EXPECT_FALSE(root.OnListResp(&wrongCase));
    EXPECT_EQ(Child(root, "Docs")->Status(), TransFileList::kListRequested);

    FM_ParamFiles listing = Listing("/home", "u/Docs/", {{"inner.txt", 0}, {"Sub", 0x10}});
    EXPECT_TRUE(root.OnListResp(&listing));
    const TransFileList* docsNode = Child(root, "Docs");
    ASSERT_EQ(docsNode->Status(), TransFileList::kListed);
    EXPECT_EQ(Child(*docsNode, "inner.txt")->SourceFolder(), "/home/u/Docs");
    EXPECT_EQ(Child(*docsNode, "inner.txt")->DestFolder(), "/tmp/dest/Docs");
    EXPECT_FALSE(root.ExpandAll(true));  // Sub still to list
    FM_ParamFiles sub = Listing("/home/u/Docs", "Sub", {});
    EXPECT_TRUE(root.OnListResp(&sub));
    EXPECT_TRUE(root.ExpandAll(true));
    unsigned files = 0, folders = 0;
    root.CountItems(files, folders);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(folders, 2u);

    // Docs: create, enter, done.
    ASSERT_TRUE(walk.Next(root));
    EXPECT_EQ(walk.record.name, "Docs");
    EXPECT_EQ(walk.status, TransFileList::kCreateRequested);
    EXPECT_EQ(walk.srcBase, "/home/u");
    EXPECT_EQ(walk.relSrc, "");
    ASSERT_TRUE(walk.Next(root));  // still waiting for the creation
    EXPECT_EQ(walk.status, TransFileList::kCreateRequested);
    FM_ParamNewFolder created;
    created.m_csParent = "/home/u";
    created.m_csName = "Docs";
    EXPECT_TRUE(root.OnNewFolderResp(&created));
    ASSERT_TRUE(walk.Next(root));
    EXPECT_EQ(walk.status, TransFileList::kChangeRequested);
    FM_ParamPathChg changed;
    changed.m_csPath = "/home/u/Docs";
    EXPECT_TRUE(root.OnPathChangeResp(&changed, true));
    ASSERT_TRUE(walk.Next(root));
    EXPECT_EQ(walk.status, TransFileList::kDone);

    // Then its content, with paths relative to the bases.
    ASSERT_TRUE(walk.Next(root));
    EXPECT_EQ(walk.record.name, "inner.txt");
    EXPECT_EQ(walk.status, TransFileList::kTransferStarted);
    EXPECT_EQ(walk.relSrc, "Docs");
    EXPECT_EQ(walk.relDest, "Docs");
    EXPECT_EQ(walk.id, 10);
    ASSERT_TRUE(walk.Next(root));  // the file stays the answer until it is done
    EXPECT_EQ(walk.record.name, "inner.txt");
    FM_ParamDownload done;
    done.m_csLocalPath = "/home/u/Docs/inner.txt";
    EXPECT_TRUE(root.OnFileDoneResp(&done));

    // Drive the rest to the end.
    int guard = 0;
    while (walk.Next(root) && ++guard < 20) {
        const std::string path =
            walk.srcBase + (walk.relSrc.empty() ? "" : "/" + walk.relSrc) + "/" + walk.record.name;
        if (walk.status == TransFileList::kCreateRequested) {
            FM_ParamNewFolder r;
            r.m_csParent = path.substr(0, path.rfind('/'));
            r.m_csName = walk.record.name;
            root.OnNewFolderResp(&r);
        } else if (walk.status == TransFileList::kChangeRequested) {
            FM_ParamPathChg r;
            r.m_csPath = path;
            root.OnPathChangeResp(&r, true);
        } else if (walk.status == TransFileList::kTransferStarted) {
            FM_ParamDownload r;
            r.m_csLocalPath = path;
            EXPECT_TRUE(root.OnFileDoneResp(&r)) << path;
        }
    }
    EXPECT_LT(guard, 20);
    EXPECT_FALSE(walk.Next(root));
    EXPECT_EQ(Child(root, "Docs")->Status(), TransFileList::kDone);
    EXPECT_EQ(Child(*Child(root, "Docs"), "Sub")->Status(), TransFileList::kDone);
}

TEST_F(RemoteTree, HostileListingNamesBecomeNoNode) {
    for (const std::string bad : {"../x", "a/b", ".", "..", ""}) {
        STFILEINFO docs = Entry("Docs", 0x10, 3);
        std::vector<std::pair<int, STFILEINFO*>> items{{3, &docs}};
        TransFileList root(manager.get(), "/home/u", "/tmp/dest", '/', &items);
        EXPECT_FALSE(root.ExpandAll(true));
        FM_ParamFiles listing = Listing("/home/u", "Docs", {{"fine.txt", 0}, {bad, 0x10}});
        EXPECT_TRUE(root.OnListResp(&listing));
        std::string name;
        EXPECT_TRUE(root.GetInvalidName(name)) << bad;
        const TransFileList* docsNode = Child(root, "Docs");
        ASSERT_NE(docsNode->Children(), nullptr);
        EXPECT_TRUE(docsNode->Children()->empty()) << bad;
    }
}
