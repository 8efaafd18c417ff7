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
#include <set>

#include "FileManagerTestSupport.h"
#include "TestSupport.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManager.h"
#include "filemanager/TransFileList.h"

namespace {

using testsupport::WriteFile;

struct Walk {
    std::string srcBase, relSrc, destBase, relDest;
    STFILEINFO record;
    int id = 0, status = 0;
    bool Next(TransFileList& root) {
        return root.GetReqTransferFile(srcBase, relSrc, destBase, relDest, record, id, status);
    }
};

// One node as the transfer is handed it: its record and its folders
// relative to the walk's bases.
struct Handed {
    std::string name, relSrc, relDest;
    bool folder = false;
    uint64_t size = 0;
    int lastStatus = 0;
};

// Walks the tree as a transfer does, answering every folder creation, path
// change and file as done; each node once, in the order handed out, with the
// last status it was handed with. `walk` keeps the bases.
std::vector<Handed> DriveAll(TransFileList& root, Walk& walk) {
    std::vector<Handed> handed;
    int guard = 0;
    while (walk.Next(root) && ++guard < 100) {
        // A node stays the answer until its step is answered.
        if (handed.empty() || handed.back().name != walk.record.name ||
            handed.back().relSrc != walk.relSrc)
            handed.push_back({walk.record.name, walk.relSrc, walk.relDest,
                              (walk.record.attributes & 0x10) != 0, walk.record.size, 0});
        handed.back().lastStatus = walk.status;
        const std::string path =
            walk.srcBase + (walk.relSrc.empty() ? "" : "/" + walk.relSrc) + "/" + walk.record.name;
        if (walk.status == TransFileList::kCreateRequested) {
            FM_ParamNewFolder r;
            r.m_csParent = path.substr(0, path.rfind('/'));
            r.m_csName = walk.record.name;
            EXPECT_TRUE(root.OnNewFolderResp(&r)) << path;
        } else if (walk.status == TransFileList::kChangeRequested) {
            FM_ParamPathChg r;
            r.m_csPath = path;
            EXPECT_TRUE(root.OnPathChangeResp(&r, true)) << path;
        } else if (walk.status == TransFileList::kTransferStarted) {
            FM_ParamDownload r;
            r.m_csLocalPath = path;
            EXPECT_TRUE(root.OnFileDoneResp(&r)) << path;
        }
    }
    EXPECT_LT(guard, 100);
    return handed;
}

const Handed* Find(const std::vector<Handed>& handed, const std::string& name) {
    for (const Handed& h : handed)
        if (h.name == name)
            return &h;
    return nullptr;
}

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
    ASSERT_TRUE(root.ExpandAll(true));
    unsigned files = 99, folders = 99;
    root.CountItems(files, folders);
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(folders, 2u);
    Walk walk;
    const std::vector<Handed> handed = DriveAll(root, walk);
    EXPECT_EQ(walk.srcBase, dir.path());
    EXPECT_EQ(walk.destBase, "/remote/base");
    std::multiset<std::string> names;
    for (const Handed& h : handed)
        names.insert(h.name);
    // Every entry once; no "." or "..".
    EXPECT_EQ(names, (std::multiset<std::string>{"top", "a.txt", "b.txt", "empty"}));
    const Handed* topNode = Find(handed, "top");
    ASSERT_NE(topNode, nullptr);
    EXPECT_EQ(topNode->relSrc, "");
    const Handed* a = Find(handed, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->size, 4u);
    EXPECT_FALSE(a->folder);
    EXPECT_EQ(a->relSrc, "top");
    // Children of a read folder go into that folder's own destination.
    EXPECT_EQ(a->relDest, "top");
    EXPECT_TRUE(Find(handed, "empty")->folder);
    for (const Handed& h : handed)
        EXPECT_EQ(h.lastStatus, h.folder ? TransFileList::kDone : TransFileList::kTransferStarted)
            << h.name;

    STFILEINFO linkEntry = Entry("withlink", 0x10);
    std::vector<std::pair<int, STFILEINFO*>> linkItems{{1, &linkEntry}};
    TransFileList linkRoot(nullptr, dir.path(), "/r", '/', &linkItems);
    ASSERT_TRUE(linkRoot.ExpandAll(true));
    linkRoot.CountItems(files, folders);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(folders, 1u);
    // The link goes as a file; nothing of its target is read.
    Walk linkWalk;
    const std::vector<Handed> linkHanded = DriveAll(linkRoot, linkWalk);
    ASSERT_EQ(linkHanded.size(), 2u);
    EXPECT_EQ(linkHanded[0].name, "withlink");
    EXPECT_EQ(linkHanded[1].name, "link");
    EXPECT_EQ(linkHanded[1].relSrc, "withlink");
    EXPECT_FALSE(linkHanded[1].folder);
}

TEST(TransFileListLocal, RootSeparatorStaysAlone) {
    // The walk hands out nothing but the bases.
    TransFileList root(nullptr, "/", "/d", '/', nullptr);
    Walk walk;
    EXPECT_FALSE(walk.Next(root));
    EXPECT_EQ(walk.srcBase, "/");
    TransFileList root2(nullptr, "/home/u///", "/d", '/', nullptr);
    Walk walk2;
    EXPECT_FALSE(walk2.Next(root2));
    EXPECT_EQ(walk2.srcBase, "/home/u");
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
    EXPECT_FALSE(walk.Next(root));
    EXPECT_EQ(walk.status, TransFileList::kListRequested);

    FM_ParamFiles listing = Listing("/home", "u/Docs/", {{"inner.txt", 0}, {"Sub", 0x10}});
    EXPECT_TRUE(root.OnListResp(&listing));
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

    // Drive the rest to the end: Sub is created, entered and done.
    const std::vector<Handed> rest = DriveAll(root, walk);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].name, "Sub");
    EXPECT_EQ(rest[0].relSrc, "Docs");
    EXPECT_EQ(rest[0].lastStatus, TransFileList::kDone);
    EXPECT_FALSE(walk.Next(root));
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
        // The listing is dropped whole: Docs is handed out with nothing in it.
        Walk walk;
        const std::vector<Handed> handed = DriveAll(root, walk);
        ASSERT_EQ(handed.size(), 1u) << bad;
        EXPECT_EQ(handed[0].name, "Docs") << bad;
    }
}
