// The remote pane's listing: paths with the remote separator, list kinds,
// fills from replies and the requests it sends, read back from the wire.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QStandardItemModel>
#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "TestSupport.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileList.h"
#include "filemanager/FileListSortModel.h"
#include "FileManagerTestSupport.h"
#include "filemanager/FileManager.h"

namespace {

using fmtest::Bytes;
using fmtest::U16;

// The NUL-terminated text at payload offset `at`.
std::string Text(const Bytes& b, size_t at) {
    // A recorded packet has 24 bytes ahead of its payload, so Text(b, 12) reads from byte 36. The
    // length is not checked: the bytes must hold a NUL at or after that place.
    return std::string(reinterpret_cast<const char*>(b.data() + 24 + at));
}

// Joins a FileList to a FileManager whose session only records. Tests feed replies straight into
// the list and read the requests back from wire->packets.
struct FileListFixture : ::testing::Test {
    void SetUp() override {
        // The directory exists and the variable is set before the manager is built, so any lookup
        // of the runtime directory lands in the test's own. Mode 0700 is what the XDG
        // specification asks for.
        const std::string run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // Platform code 5: the remote computer separates with '\'.
        manager = std::make_unique<FileManager>(wire, 5);
        list.Attach(manager->GetIconCache(), manager.get());
    }
    // A listing reply for root/folder holding the given entries.
    static FM_ParamFiles Listing(const std::string& root, const std::string& folder,
                                 std::vector<std::pair<std::string, uint32_t>> entries) {
        FM_ParamFiles files;
        files.m_csRoot = root;
        files.m_csFolder = folder;
        // Indexes follow the order given, from 0, and each entry gets size 100, which the
        // GetFileSize check counts on.
        int index = 0;
        for (auto& e : entries) {
            FM_File f;
            f.m_nIndex = index++;
            f.m_csFileName = e.first;
            f.m_nAttributes = e.second;
            f.m_nSize = 100;
            files.m_lstFiles.push_back(f);
        }
        return files;
    }
    testsupport::TempDir dir;
    // Shared with the manager, so a test can still read or clear the recorded packets, or put a
    // second manager on the same recorder.
    std::shared_ptr<fmtest::RecordingFileSession> wire =
        std::make_shared<fmtest::RecordingFileSession>();
    // Declared before the list: members are destroyed in reverse, so the list goes before the
    // manager it holds a pointer to.
    std::unique_ptr<FileManager> manager;
    FileList list;
};

}  // namespace

// An empty listing leaves ".." as row 0, so the path of row 0 is the parent. With root "D:",
// folder "Users\x" loses its last part and gives "D:\Users"; "Users" gives the bare root.
TEST_F(FileListFixture, ParentPathsWithTheRemoteSeparator) {
    struct Row {
        std::string root, folder, expected;
    } rows[] = {
        {"D:", "Users\\x", "D:\\Users"},
        {"D:", "Users", "D:"},
        {"D:", "", ""},  // the top of a drive: back to the drives
    };
    for (const Row& row : rows) {
        list.Clear(0);
        list.SetPaths(row.root, row.folder);
        FM_ParamFiles empty = Listing(row.root, row.folder, {});
        ASSERT_TRUE(list.FillFolder(&empty));
        EXPECT_EQ(list.GetFilePath(kListFolders, 0, nullptr, nullptr, nullptr, false), row.expected)
            << row.root << " " << row.folder;
    }
}

TEST_F(FileListFixture, DrivePathIgnoresFoldersOnlyAndSharesGetTheirPaths) {
    FM_ParamShares shares;
    FM_Share drive;
    drive.m_nDriveType = 3;
    drive.m_nDriveLetter = 'D';
    drive.m_csFileName = "Data";
    FM_Share share;
    share.m_nDriveType = 0;
    // 7 is no drive letter, so the path of this type 0 entry has to come from m_csSharePath and
    // cannot be built from the letter.
    share.m_nDriveLetter = 7;
    share.m_csFileName = "Public";
    share.m_csSharePath = "\\\\host\\Public";
    shares.m_lstShares = {drive, share};
    ASSERT_TRUE(list.FillShares(&shares));
    EXPECT_EQ(list.GetCount(kListDrives), 2u);
    for (bool foldersOnly : {false, true}) {
        EXPECT_EQ(list.GetFilePath(kListDrives, 0, nullptr, nullptr, nullptr, foldersOnly), "D:");
        EXPECT_EQ(list.GetFilePath(kListDrives, 1, nullptr, nullptr, nullptr, foldersOnly),
                  "\\\\host\\Public");
    }
    STDRIVEINFO found;
    // The drive is found whatever the case of its letter, and the record carries the path as
    // listed, "D:".
    EXPECT_TRUE(list.FindDrive("d:", found, kListDrives));
    EXPECT_EQ(found.drivePath, "D:");
    // A kind with a list answers true even when nothing matches.
    EXPECT_TRUE(list.FindDrive("Q:", found, kListAll));
    // Kind 3 has no list behind it, so the answer is false although D: is listed. The return value
    // tells about the kind; whether a drive matched has to be read from the record.
    EXPECT_FALSE(list.FindDrive("D:", found, 3));
}

// Share replies the agent sends unasked add to the drive list, which the
// window rebuilds from whole each time: it holds no more than one reply can
// carry (255 shares and 255 drives).
TEST_F(FileListFixture, UnaskedShareRepliesNeverGrowTheDriveListPastOneReply) {
    FM_ParamShares shares;
    // The letters run from C to V and then repeat, while the names differ, so rows that share a
    // letter must all be kept. Without a limit, twenty such replies would leave 10200 rows.
    for (int i = 0; i < 510; ++i) {
        FM_Share drive;
        drive.m_nDriveType = 3;
        drive.m_nDriveLetter = 'C' + i % 20;
        drive.m_csFileName = "Drive " + std::to_string(i);
        shares.m_lstShares.push_back(drive);
    }
    for (int reply = 0; reply < 20; ++reply)
        ASSERT_TRUE(list.FillShares(&shares));
    EXPECT_EQ(list.GetCount(kListDrives), 510u);
}

TEST_F(FileListFixture, ChangePathSplitsRootAndFolderAndListsIt) {
    ASSERT_TRUE(list.ChangePath("/"));
    std::string root, folder;
    list.GetPaths(root, folder);
    EXPECT_EQ(root, "/");
    EXPECT_EQ(folder, "");

    // The packets are cleared after the paths are set, so the count below covers the next
    // ChangePath alone.
    list.SetPaths("D:", "");
    wire->packets.clear();
    ASSERT_TRUE(list.ChangePath("D:\\a\\b\\"));
    list.GetPaths(root, folder);
    EXPECT_EQ(root, "D:");
    // ChangePath keeps the trailing separator in the folder, unlike SplitPath, which drops it.
    EXPECT_EQ(folder, "a\\b\\");
    ASSERT_EQ(wire->packets.size(), 1u);
    // Byte 4 tells the requests apart: 0x12 lists a folder, with its full path at payload offset
    // 12, and 0x11 asks for drives and shares.
    EXPECT_EQ(wire->packets[0][4], 0x12);
    EXPECT_EQ(Text(wire->packets[0], 12), "D:\\a\\b\\");

    // An empty path goes back to the drives and shares.
    wire->packets.clear();
    ASSERT_TRUE(list.ChangePath(""));
    ASSERT_EQ(wire->packets.size(), 1u);
    EXPECT_EQ(wire->packets[0][4], 0x11);
    // Starts at -1 so that the check for 1 passes only if GetCount writes the state. No reply has
    // been filled in at this point.
    int state = -1;
    uint8_t kind = 0;
    EXPECT_EQ(list.GetCount(kListAuto, &state, &kind), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(kind, kListDrives);

    // Without Attach there is no manager to send through, so the change of path is refused.
    FileList unbound;
    EXPECT_FALSE(unbound.ChangePath("D:"));
}

TEST_F(FileListFixture, ATypedPathBelowASlashRootKeepsItsFirstLetter) {
    // A root that is the separator itself is not followed by a second one.
    FileManager linux(wire, 6);
    FileList remote;
    remote.Attach(linux.GetIconCache(), &linux);
    remote.SetPaths("/", "");
    // Taking the root "/" off leaves "home/user". Skipping one more character for a separator, as
    // is right after "D:", would leave "ome/user".
    ASSERT_TRUE(remote.ChangePath("/home/user"));
    std::string root, folder;
    remote.GetPaths(root, folder);
    EXPECT_EQ(root, "/");
    EXPECT_EQ(folder, "home/user");
}

// What follows the last separator is the name, so a path ending in a separator has an empty name.
// The folder comes back without separators at either end.
TEST_F(FileListFixture, SplitPath) {
    std::string root, folder, name;
    list.SplitPath("D:\\a\\b\\", root, folder, name);
    EXPECT_EQ(root, "D:");
    EXPECT_EQ(folder, "a\\b");
    EXPECT_EQ(name, "");
    list.SplitPath("D:\\a\\b\\c.txt", root, folder, name);
    EXPECT_EQ(folder, "a\\b");
    EXPECT_EQ(name, "c.txt");
}

TEST_F(FileListFixture, ListingsKindsAndLookups) {
    // Nothing listed: kind 0 is the drive list.
    uint8_t kind = 0;
    list.GetCount(kListAuto, nullptr, &kind);
    EXPECT_EQ(kind, kListDrives);

    list.SetPaths("D:", "Users");
    FM_ParamFiles empty = Listing("D:", "Users", {});
    ASSERT_TRUE(list.FillFolder(&empty));
    // The one row is "..", which an empty folder still gets. It also counts under both the files
    // and the folders kind, as the next checks show.
    EXPECT_EQ(list.GetCount(kListAuto, nullptr, &kind), 1u);
    EXPECT_EQ(kind, kListAll);
    EXPECT_EQ(list.GetCount(kListFiles), 1u);
    EXPECT_EQ(list.GetCount(kListFolders), 1u);

    // Letter case alone does not make another folder.
    list.Clear(kListAll);
    list.SetPaths("D:", "Users");
    FM_ParamFiles other = Listing("d:", "USERS", {{"a.txt", 0}, {"Docs", 0x10}, {".h", 0x02}});
    ASSERT_TRUE(list.FillFolder(&other));
    // ".." and the three entries: the one with attribute 0x02, hidden on Windows, is counted too.
    EXPECT_EQ(list.GetCount(kListAll), 4u);
    EXPECT_TRUE(list.Exists("a.txt"));
    // Names inside the listing are matched by exact case, though the folder of the reply was not.
    EXPECT_FALSE(list.Exists("A.TXT"));
    EXPECT_TRUE(list.IsFolderName("Docs"));
    EXPECT_FALSE(list.IsFolderName("a.txt"));
    EXPECT_EQ(list.GetFileSize(kListAll, 1), 100u);

    // A late answer for another folder adds only "..".
    list.Clear(kListAll);
    list.SetPaths("D:", "Users");
    FM_ParamFiles late = Listing("D:", "Windows", {{"a.txt", 0}});
    ASSERT_TRUE(list.FillFolder(&late));
    EXPECT_EQ(list.GetCount(kListAll), 1u);
    // The right answer after it: one ".." row and its entries.
    FM_ParamFiles right = Listing("D:", "Users", {{"b.txt", 0}});
    ASSERT_TRUE(list.FillFolder(&right));
    // The late answer had already added "..", and the right one must not add a second.
    EXPECT_EQ(list.GetCount(kListAll), 2u);
    EXPECT_TRUE(list.Exists("b.txt"));
    list.Clear(kListAll);
    list.SetPaths("D:", "Users");
    ASSERT_TRUE(list.FillFolder(&late));

    auto* record = new STFILEINFO;
    uint8_t six = kListAll;
    // The refused record is not taken over: the test still owns it and deletes it, and the row
    // count stays at 1.
    EXPECT_EQ(list.AddFileInfo(record, six), -2);
    delete record;
    EXPECT_EQ(list.GetCount(kListAll), 1u);
}

TEST_F(FileListFixture, RemoveFileSplitsLongSelections) {
    list.SetPaths("D:", "Users");
    std::vector<unsigned> ids(800);
    for (unsigned i = 0; i < ids.size(); ++i)
        ids[i] = i + 1;
    // The 800 ids go out as 702 and 98. Ids start at 1, so the second packet opens with id 703,
    // from index 702. Payload offset 4 holds the count and offset 16 the first id.
    EXPECT_EQ(list.RemoveFile(kListAll, ids), 0);
    ASSERT_EQ(wire->packets.size(), 2u);
    EXPECT_EQ(U16(wire->packets[0], 24 + 4), 702);
    EXPECT_EQ(U16(wire->packets[1], 24 + 4), 98);
    EXPECT_EQ(U16(wire->packets[1], 24 + 16), 703);  // selection order kept
}

TEST_F(FileListFixture, CreateFolderInTheCurrentFolder) {
    list.SetPaths("D:", "Users\\");
    EXPECT_TRUE(list.CreateFolder(kListAll, "New", nullptr, nullptr));
    ASSERT_EQ(wire->packets.size(), 1u);
    EXPECT_EQ(U16(wire->packets[0], 24), 5);
    // The new folder's name travels alone, without the path of the current folder.
    EXPECT_EQ(Text(wire->packets[0], 16), "New");
}

TEST(FileListSortModel, ParentRowStaysFirstInBothOrders) {
    QStandardItemModel model(0, 2);
    auto row = [&](const QString& name, qulonglong size) {
        auto* a = new QStandardItem(name);
        a->setData(name, FileListSortModel::kSortRole);
        auto* b = new QStandardItem(QString::number(size));
        // The size is stored as a number under the sort role, so that it need not be compared as
        // the text on display.
        b->setData(size, FileListSortModel::kSortRole);
        model.appendRow({a, b});
    };
    row("b.txt", 5);
    row("..", 0);
    row("a.txt", 900);
    row("c.txt", 1);
    FileListSortModel proxy;
    proxy.setSourceModel(&model);
    proxy.setSortRole(FileListSortModel::kSortRole);
    for (int column : {0, 1}) {
        // Descending order is the telling case: both the name ".." and its size 0 would otherwise
        // put the row last.
        for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            proxy.sort(column, order);
            EXPECT_EQ(proxy.index(0, 0).data().toString(), "..") << column << " " << order;
        }
    }
    proxy.sort(1, Qt::DescendingOrder);
    EXPECT_EQ(proxy.index(1, 0).data().toString(), "a.txt");
}

// Every column in both orders, with equal values among the rows: ".." comes
// first and each row's value is in order after the one before (rows with
// equal values keep whatever order the sort before left them in). The
// values are read once per sort; a value changed later is seen by the
// proxy's own re-sort and by the next full sort.
TEST(FileListSortModel, SortsEachColumnByItsValues) {
    struct Row {
        QString name;
        qulonglong size;
        qulonglong time;
    };
    // The rows repeat names, sizes and times to make ties, and "A.txt" beside "a.txt" shows the
    // case setting. Names compare character by character, so "entry-10" comes before "entry-9".
    std::vector<Row> rows = {{"b.txt", 5, 30},  {"..", 0, 0},       {"A.txt", 900, 10},
                             {"c.txt", 5, 20},  {"a.txt", 1, 10},   {"b.txt", 7, 40},
                             {"Z", 900, 30},    {"entry-10", 5, 5}, {"entry-9", 2, 50}};
    QStandardItemModel model(0, 3);
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        QList<QStandardItem*> items = {new QStandardItem(r.name), new QStandardItem(),
                                       new QStandardItem()};
        items[0]->setData(r.name, FileListSortModel::kSortRole);
        items[1]->setData(r.size, FileListSortModel::kSortRole);
        items[2]->setData(r.time, FileListSortModel::kSortRole);
        // Each item carries the row's index in `rows`, which lets disorder() trace a proxy row
        // back to its expected values. This needs a role other than kSortRole, or the ids would
        // overwrite the sort values.
        for (QStandardItem* item : items)
            item->setData(static_cast<int>(i), Qt::UserRole);
        model.appendRow(items);
    }
    FileListSortModel proxy;
    proxy.setSortRole(FileListSortModel::kSortRole);
    // Sorting before there is a source only records the column and order; the proxy applies them
    // once the model is set.
    proxy.sort(0, Qt::AscendingOrder);
    proxy.setSourceModel(&model);  // sorts as it takes the rows

    // Empty when the proxy shows the rows in order, else what is wrong.
    auto disorder = [&](int column, Qt::SortOrder order, Qt::CaseSensitivity cs) -> std::string {
        if (proxy.rowCount() != static_cast<int>(rows.size()))
            return "row count " + std::to_string(proxy.rowCount());
        auto less = [&](const Row& l, const Row& r) {
            if (column == 0)
                return l.name.compare(r.name, cs) < 0;
            return column == 1 ? l.size < r.size : l.time < r.time;
        };
        // With the row counts equal, no id seen twice means that every source row is shown exactly
        // once.
        std::vector<bool> seen(rows.size());
        const Row* before = nullptr;
        for (int r = 0; r < proxy.rowCount(); ++r) {
            const int id = proxy.index(r, 0).data(Qt::UserRole).toInt();
            if (seen[static_cast<size_t>(id)])
                return "row " + std::to_string(id) + " twice";
            seen[static_cast<size_t>(id)] = true;
            const Row& row = rows[static_cast<size_t>(id)];
            if ((r == 0) != (row.name == ".."))
                return "\"..\" not first";
            // Only a strict reversal of neighbours fails, so ties pass in either order: descending
            // sizes 900, 900, 7 are fine. The pair after ".." is skipped, as its 0 need not fit
            // the order.
            if (before && before->name != ".." &&
                (order == Qt::AscendingOrder ? less(row, *before) : less(*before, row)))
                return "row " + std::to_string(id) + " out of order at " + std::to_string(r);
            before = &row;
        }
        return std::string();
    };
    EXPECT_EQ(disorder(0, Qt::AscendingOrder, Qt::CaseSensitive), "") << "as the source was set";
    for (int column : {0, 1, 2}) {
        // Ascending comes last, so the loop ends sorted by column 2 ascending, the order the first
        // change below is checked against.
        for (Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder}) {
            proxy.sort(column, order);
            EXPECT_EQ(disorder(column, order, Qt::CaseSensitive), "") << column << " " << order;
        }
    }
    // The expected copy changes together with the model. No sort() follows: the proxy itself must
    // move "A.txt" from time 10 to between 40 and 50.
    rows[2].time = 45;
    model.item(2, 2)->setData(rows[2].time, FileListSortModel::kSortRole);
    EXPECT_EQ(disorder(2, Qt::AscendingOrder, Qt::CaseSensitive), "") << "re-sorted by the proxy";
    rows[2].size = 3;
    model.item(2, 1)->setData(rows[2].size, FileListSortModel::kSortRole);
    // The proxy is still sorted by time, so the new size counts only with this sort: 3 belongs
    // between the fives and the 2.
    proxy.sort(1, Qt::DescendingOrder);
    EXPECT_EQ(disorder(1, Qt::DescendingOrder, Qt::CaseSensitive), "") << "after a change";
    // Ignoring case, "A.txt" and "a.txt" tie and "Z" becomes the greatest name, so descending
    // order puts it right after "..". By exact case it sorts below all the lower-case names.
    proxy.setSortCaseSensitivity(Qt::CaseInsensitive);
    proxy.sort(0, Qt::DescendingOrder);
    EXPECT_EQ(disorder(0, Qt::DescendingOrder, Qt::CaseInsensitive), "") << "case-insensitive";
}
