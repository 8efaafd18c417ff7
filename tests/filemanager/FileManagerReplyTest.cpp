// Replies of the remote agent turned into reply objects: package files
// written here from the wire layout (68-byte header, then the payload) and
// short reply packets, each handed to ResponseProcess with the test as the
// listener. Hostile payloads must give a bounded object or none.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "FileManagerTestSupport.h"
#include "ProcessSample.h"
#include "TestSupport.h"
#include "filemanager/FM_Param.h"
#include "filemanager/FileManageEventListener.h"
#include "filemanager/FileManager.h"
#include "filemanager/IconCache.h"

namespace {

using fmtest::Bytes;

void Put16(Bytes& b, uint16_t v) {
    b.push_back(v & 0xff);
    b.push_back(v >> 8);
}
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back((v >> (8 * i)) & 0xff);
}
void PutText(Bytes& b, const std::string& s, bool nul = true) {
    b.insert(b.end(), s.begin(), s.end());
    if (nul)
        b.push_back(0);
}
// One listing entry: index, reserved, attributes, size high/low, time
// high/low, icon id, reserved, then the name.
void PutEntry(Bytes& b, uint16_t index, uint32_t attributes, uint64_t size, const std::string& name,
              uint16_t icon = 0) {
    Put16(b, index);
    Put16(b, 0);
    Put32(b, attributes);
    Put32(b, static_cast<uint32_t>(size >> 32));
    Put32(b, static_cast<uint32_t>(size));
    Put32(b, 1);
    Put32(b, 2);
    Put16(b, icon);
    Put16(b, 0);
    PutText(b, name);
}

Bytes Type2Listing(const std::string& path, uint16_t count, const Bytes& entries) {
    Bytes b;
    Put16(b, count);
    PutText(b, path);
    b.insert(b.end(), entries.begin(), entries.end());
    return b;
}

QByteArray Png(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

struct Receiver : FileManageEventListener {
    std::vector<std::unique_ptr<FM_ParamBase>> got;
    void OnSvrResponse(FM_ParamBase* param) override { got.emplace_back(param); }
};

struct ReplyFixture : ::testing::Test {
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "filemanager_tests";
        static char* argv[] = {name, nullptr};
        if (!QGuiApplication::instance())
            app = std::make_unique<QGuiApplication>(argc, argv);
        run = dir.path() + "/run";
        ::mkdir(run.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        manager = std::make_unique<FileManager>(session, 5);
        manager->SetEventListener(&receiver);
    }
    void TearDown() override { manager->SetEventListener(nullptr); }

    // A package file of the given type holding the payload; `announced`
    // overrides the header's payload size.
    std::string Package(uint32_t type, const Bytes& payload, int64_t announced = -1) {
        Bytes file(68, 0);
        std::memcpy(file.data() + 8, &type, 4);
        const uint32_t size = announced < 0 ? static_cast<uint32_t>(payload.size())
                                            : static_cast<uint32_t>(announced);
        std::memcpy(file.data() + 16, &size, 4);
        file.insert(file.end(), payload.begin(), payload.end());
        const std::string path = run + "/pkg" + std::to_string(++packages);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        return path;
    }
    // Hands a package to the manager as the session does (format 0x02).
    FM_ParamBase* FromPackage(uint32_t type, const Bytes& payload, int64_t announced = -1) {
        std::string path = Package(type, payload, announced);
        DATAPACKET p{};
        p.format = 0x02;
        p.length = 24;
        receiver.got.clear();
        EXPECT_TRUE(manager->ResponseProcess(&p, &type, path));
        return receiver.got.empty() ? nullptr : receiver.got.back().get();
    }
    FM_ParamBase* FromPacket(uint8_t format, int16_t status, const Bytes& payload) {
        DATAPACKET p{};
        p.format = format;
        p.status = static_cast<uint16_t>(status);
        if (!payload.empty())
            std::memcpy(p.payload, payload.data(), std::min(payload.size(), sizeof p.payload));
        p.length = static_cast<uint16_t>(24 + payload.size());
        uint32_t type = 0;
        std::string none;
        receiver.got.clear();
        EXPECT_TRUE(manager->ResponseProcess(&p, &type, none));
        return receiver.got.empty() ? nullptr : receiver.got.back().get();
    }

    std::unique_ptr<QGuiApplication> app;
    testsupport::TempDir dir;
    std::string run;
    int packages = 0;
    // What the manager sends and asks of its session's data channel.
    std::shared_ptr<fmtest::RecordingFileSession> session =
        std::make_shared<fmtest::RecordingFileSession>();
    const std::vector<fmtest::RecordingFileSession::Bytes>& sent = session->packets;
    Receiver receiver;
    std::unique_ptr<FileManager> manager;
};

Bytes OpReply(uint16_t sub) {
    Bytes b;
    Put16(b, sub);
    Put16(b, 3);
    Put16(b, 1);
    Put16(b, 0);
    return b;
}

}  // namespace

TEST_F(ReplyFixture, ListingPathsSplitIntoRootAndFolder) {
    struct Row {
        uint32_t type;
        std::string path, root, folder;
    } rows[] = {
        {2, "D:", "D:", ""},
        {2, "D:\\Users", "D:", "Users"},
        {2, "/home/user", "", "/home/user"},
        {1, "D:\\Users", "D:\\Users", ""},
    };
    for (const Row& row : rows) {
        Bytes payload;
        if (row.type == 2) {
            payload = Type2Listing(row.path, 0, {});
        } else {
            payload.assign(8, 0);
            PutText(payload, row.path);
        }
        auto* files = dynamic_cast<FM_ParamFiles*>(FromPackage(row.type, payload));
        ASSERT_NE(files, nullptr) << row.path;
        EXPECT_EQ(files->m_nType, kFMFiles);
        EXPECT_EQ(files->m_nResult, kFMOk);
        EXPECT_EQ(files->m_csRoot, row.root) << row.path;
        EXPECT_EQ(files->m_csFolder, row.folder) << row.path;
    }
}

TEST_F(ReplyFixture, ListingEntries) {
    Bytes entries;
    PutEntry(entries, 4, 0x10, 0xdeadbeefull, "Docs");      // a folder's size words are ignored
    PutEntry(entries, 9, 0x02, (5ull << 32) | 7, "big.bin");  // hidden, over 4 GiB
    // The count promises 1000 entries; the payload ends after two.
    auto* files = dynamic_cast<FM_ParamFiles*>(FromPackage(2, Type2Listing("D:\\x", 1000, entries)));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->m_nResult, kFMOk);
    ASSERT_EQ(files->m_lstFiles.size(), 2u);
    EXPECT_EQ(files->m_lstFiles.front().m_nSize, 0u);
    EXPECT_EQ(files->m_lstFiles.front().m_nIndex, 4);
    EXPECT_EQ(files->m_lstFiles.back().m_nSize, (5ull << 32) | 7);
    EXPECT_EQ(files->m_lstFiles.back().m_nAttributes, 0x02u);
    EXPECT_EQ(files->m_lstFiles.back().m_csFileName, "big.bin");
}

TEST_F(ReplyFixture, SharesPutDrivesFirst) {
    Bytes b;
    b.push_back(2);  // shares
    b.push_back(1);  // drives
    PutText(b, "unused");
    for (int i = 0; i < 2; ++i) {
        Put32(b, 10 + i);
        Put16(b, 3);
        Put16(b, 0);
        PutText(b, "share" + std::to_string(i));
        PutText(b, "\\\\host\\share" + std::to_string(i));
    }
    b.push_back('C');
    b.push_back(3);
    Put16(b, 1);
    PutText(b, "System");
    auto* shares = dynamic_cast<FM_ParamShares*>(FromPackage(0, b));
    ASSERT_NE(shares, nullptr);
    ASSERT_EQ(shares->m_lstShares.size(), 3u);
    auto it = shares->m_lstShares.begin();
    EXPECT_EQ(it->m_nDriveLetter, static_cast<uint32_t>('C'));
    EXPECT_EQ(it->m_nDriveType, 3);
    EXPECT_EQ(it->m_csFileName, "System");
    ++it;
    EXPECT_EQ(it->m_csSharePath, "\\\\host\\share0");
    EXPECT_EQ(it->m_nDriveLetter, 10u);
}

TEST_F(ReplyFixture, IconsSkipBadImagesAndEmptyRecords) {
    const QByteArray good = Png(4);
    const QByteArray bad("not a png at all");
    Bytes b;
    Put16(b, 3);
    const uint32_t imagesAt = 68 + 2 + 3 * 12;
    auto record = [&](uint16_t id, uint32_t length, uint32_t position) {
        Put16(b, id);
        Put16(b, 0);
        Put32(b, length);
        Put32(b, position);
    };
    record(1, static_cast<uint32_t>(bad.size()), imagesAt);
    record(2, static_cast<uint32_t>(good.size()), imagesAt + static_cast<uint32_t>(bad.size()));
    record(3, 0, imagesAt);
    b.insert(b.end(), bad.begin(), bad.end());
    b.insert(b.end(), good.begin(), good.end());
    auto* icons = dynamic_cast<FM_ParamIcon*>(FromPackage(254, b));
    ASSERT_NE(icons, nullptr);
    EXPECT_EQ(icons->m_nResult, kFMIconDecode);
    ASSERT_EQ(icons->m_vecIcons.size(), 1u);
    EXPECT_EQ(icons->m_vecIcons[0].first, 2);
    EXPECT_GE(manager->GetIconCache()->GetIconIndex(2), 0);
    EXPECT_EQ(manager->GetIconCache()->GetIconIndex(1), -1);
}

// A PNG whose header declares w x h pixels over an empty picture: a few
// dozen bytes that would decode to gigabytes.
Bytes DeclaredPng(uint32_t w, uint32_t h) {
    auto crc = [](const Bytes& bytes) {
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k)
                c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return c ^ 0xFFFFFFFFu;
    };
    auto be32 = [](Bytes& b, uint32_t v) {
        for (int i = 3; i >= 0; --i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto chunk = [&](const char* type, const Bytes& data) {
        be32(out, static_cast<uint32_t>(data.size()));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        out.insert(out.end(), typed.begin(), typed.end());
        be32(out, crc(typed));
    };
    Bytes ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    return out;
}

// Every record of the reply names the same picture, with ids 0, 1, ...
Bytes IconReply(unsigned records, const Bytes& picture) {
    Bytes b;
    Put16(b, static_cast<uint16_t>(records));
    const uint32_t at = 68 + 2 + 12 * records;
    for (unsigned i = 0; i < records; ++i) {
        Put16(b, static_cast<uint16_t>(i));
        Put16(b, 0);
        Put32(b, static_cast<uint32_t>(picture.size()));
        Put32(b, at);
    }
    b.insert(b.end(), picture.begin(), picture.end());
    return b;
}

// An icon reply decodes no picture beyond the icon size, and no more
// pictures than the cache keeps, however many records name the same bytes;
// the window gets the ids, the cache the pictures.
TEST_F(ReplyFixture, IconRepliesDecodeNoMoreThanTheCacheKeeps) {
    const QByteArray png512 = Png(512), png256 = Png(256), png16 = Png(16);
    struct Row {
        const char* what;
        Bytes picture;
        unsigned records;
        size_t decoded;  // pictures the reply decodes
    } rows[] = {
        {"65,535 records of one 512 x 512 picture", Bytes(png512.begin(), png512.end()), 65535, 0},
        {"one picture declaring 20000 x 20000", DeclaredPng(20000, 20000), 1, 0},
        {"one picture declaring 257 x 1", DeclaredPng(257, 1), 1, 0},
        {"65,535 records of one 256 x 256 picture", Bytes(png256.begin(), png256.end()), 65535,
         IconCache::kMaxBytes / (256 * 256 * 4)},
        {"65,535 records of one 16 x 16 picture", Bytes(png16.begin(), png16.end()), 65535,
         IconCache::kMaxIcons},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        manager->GetIconCache()->ClearIcons();
        ASSERT_TRUE(testsupport::ResetPeakResident());
        const int64_t before = testsupport::SampleProcess().residentKiB;
        auto* icons = dynamic_cast<FM_ParamIcon*>(FromPackage(254, IconReply(row.records, row.picture)));
        ASSERT_NE(icons, nullptr);
        // The pictures were decoded one at a time: nowhere near a
        // gigabyte, whatever the headers declared.
        if (testsupport::ResidentIsTheCodesOwn()) {
            EXPECT_LT(testsupport::SampleProcess().peakResidentKiB - before, 128 * 1024);
        }
        EXPECT_EQ(icons->m_vecIcons.size(), row.decoded);
        if (row.decoded == 0) {
            EXPECT_EQ(icons->m_nResult, kFMIconDecode);
        }
        for (const auto& icon : icons->m_vecIcons)
            EXPECT_TRUE(icon.second.isNull()) << "the delivered object still holds pixels";
        EXPECT_EQ(manager->GetIconCache()->Count(), row.decoded);
        EXPECT_LE(manager->GetIconCache()->Bytes(), IconCache::kMaxBytes);
    }
}

// A refused picture costs its header's reading: it counts toward the
// reply's pictures as a decoded one does, so that a reply naming one
// oversized picture 65,535 times stops after as many as the cache keeps.
// Here the records after the first kMaxIcons name a good 16 x 16 picture,
// which must no longer be reached.
TEST_F(ReplyFixture, RefusedIconsCountTowardTheRepliesPictures) {
    const QByteArray png512 = Png(512), png16 = Png(16);
    const Bytes refused(png512.begin(), png512.end()), good(png16.begin(), png16.end());
    const unsigned records = IconCache::kMaxIcons + 10;
    Bytes b;
    Put16(b, static_cast<uint16_t>(records));
    const uint32_t at = 68 + 2 + 12 * records;
    for (unsigned i = 0; i < records; ++i) {
        const bool first = i < IconCache::kMaxIcons;
        Put16(b, static_cast<uint16_t>(i));
        Put16(b, 0);
        Put32(b, static_cast<uint32_t>(first ? refused.size() : good.size()));
        Put32(b, first ? at : at + static_cast<uint32_t>(refused.size()));
    }
    b.insert(b.end(), refused.begin(), refused.end());
    b.insert(b.end(), good.begin(), good.end());
    manager->GetIconCache()->ClearIcons();
    auto* icons = dynamic_cast<FM_ParamIcon*>(FromPackage(254, b));
    ASSERT_NE(icons, nullptr);
    EXPECT_TRUE(icons->m_vecIcons.empty());
    EXPECT_EQ(icons->m_nResult, kFMIconDecode);
    EXPECT_EQ(manager->GetIconCache()->Count(), 0u);
}

// A reply package is read up to what its kind may hold; one beyond is not
// read at all (the file is on disk, its size the peer's choice).
TEST_F(ReplyFixture, ReplyPackagesBeyondTheirKindsLimitAreNotRead) {
    for (uint32_t type : {0u, 2u, 3u, 254u}) {
        SCOPED_TRACE(type);
        const size_t limit = FileManager::ReplyPayloadLimit(type);
        ASSERT_GT(limit, 0u);
        Bytes payload(limit + 1, 0);
        payload[0] = 1;  // one share, one listing entry, one icon record
        EXPECT_EQ(FromPackage(type, payload), nullptr);
        uint32_t size = 0;
        EXPECT_EQ(FileManager::ReadReplyFile(Package(type, payload), size, limit), nullptr);
        payload.pop_back();
        EXPECT_NE(FileManager::ReadReplyFile(Package(type, payload), size, limit), nullptr);
        EXPECT_EQ(size, limit);
    }
    EXPECT_EQ(FileManager::ReplyPayloadLimit(246), 0u);
}

TEST_F(ReplyFixture, PacketReplies) {
    struct Row {
        uint8_t format;
        int16_t status;
        Bytes payload;
        bool object;
        uint32_t type, result;
    } rows[] = {
        {0x94, -3, OpReply(1), true, kFMDeleteFile, 1606},
        {0x94, -9, OpReply(1), true, kFMDeleteFile, 1601},
        {0x94, -1, OpReply(1), true, kFMDeleteFile, 0},
        {0x94, 5, OpReply(1), true, kFMDeleteFile, 1600},
        {0x94, -7, OpReply(5), true, kFMNewFolder, 0},
        {0x94, -2, OpReply(5), true, kFMNewFolder, 1600},
        {0x94, -1, OpReply(6), false, 0, 0},
        {0x94, -4, OpReply(6), true, kFMDownload, 1602},
        {0x94, -7, OpReply(7), true, kFMUpload, 1603},
        {0x94, -1, OpReply(3), false, 0, 0},
        {0x95, -1, {0}, false, 0, 0},  // an empty path
        {0x95, -2, {'C', ':', 0}, true, kFMPathChg, 1602},
        {0x95, -1, {'C', ':', 0}, true, kFMPathChg, 0},
        {0x92, -5, {}, true, kFMFiles, 1605},
        {0x93, -1, {}, false, 0, 0},
    };
    for (const Row& row : rows) {
        FM_ParamBase* got = FromPacket(row.format, row.status, row.payload);
        ASSERT_EQ(got != nullptr, row.object)
            << std::hex << int(row.format) << std::dec << " " << row.status;
        if (!got)
            continue;
        EXPECT_EQ(got->m_nType, row.type) << std::hex << int(row.format) << std::dec << " " << row.status;
        EXPECT_EQ(got->m_nResult, row.result) << std::hex << int(row.format) << std::dec << " " << row.status;
    }
    // An empty listing echoes the request: the path sits at +12.
    Bytes echo(12, 0);
    echo[0] = 2;
    PutText(echo, "D:\\Empty");
    auto* files = dynamic_cast<FM_ParamFiles*>(FromPacket(0x92, -2, echo));
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->m_nResult, kFMOk);
    EXPECT_TRUE(files->m_lstFiles.empty());
    EXPECT_EQ(files->m_csRoot, "D:");
    EXPECT_EQ(files->m_csFolder, "Empty");
}

TEST_F(ReplyFixture, HostilePackagesGiveBoundedObjectsOrNone) {
    const QByteArray good = Png(2);
    struct Row {
        const char* what;
        uint32_t type;
        Bytes payload;
        int64_t announced;
        int maxEntries;  // -1: no object
    };
    std::vector<Row> rows;
    {
        Bytes b;
        Put16(b, 1);
        PutText(b, "D:\\no-nul-here", false);
        rows.push_back({"path without NUL", 2, b, -1, 0});
    }
    {
        Bytes e;
        PutEntry(e, 1, 0, 1, "ok");
        Bytes b = Type2Listing("D:", 2, e);
        b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // a head cut short
        rows.push_back({"entry head crosses the end", 2, b, -1, 1});
    }
    {
        Bytes e;
        PutEntry(e, 1, 0, 1, "ok");
        Bytes b = Type2Listing("D:", 2, e);
        Bytes second;
        PutEntry(second, 2, 0, 1, "unterminated-name");
        second.pop_back();
        b.insert(b.end(), second.begin(), second.end());
        rows.push_back({"entry name without NUL", 2, b, -1, 1});
    }
    {
        Bytes b = Type2Listing("D:", 0xffff, {});
        rows.push_back({"count far above what fits", 2, b, -1, 0});
    }
    {
        Bytes b{5, 5};
        PutText(b, "x");
        Put32(b, 1);
        Put16(b, 1);
        Put16(b, 0);
        PutText(b, "share-name-cut", false);
        rows.push_back({"share cut inside its name", 0, b, -1, 0});
    }
    auto icon = [&](uint32_t length, uint32_t position) {
        Bytes b;
        Put16(b, 1);
        Put16(b, 9);
        Put16(b, 0);
        Put32(b, length);
        Put32(b, position);
        b.insert(b.end(), good.begin(), good.end());
        return b;
    };
    rows.push_back({"icon position below the header", 254, icon(good.size(), 10), -1, 0});
    rows.push_back({"icon image past the payload", 254, icon(good.size() + 100, 68 + 14), -1, 0});
    rows.push_back({"icon length 0xFFFFFFFF", 254, icon(0xffffffffu, 68 + 14), -1, 0});
    {
        Bytes b;
        Put16(b, 0xffff);  // 65535 icon records announced, none there
        rows.push_back({"icon count far above what fits", 254, b, -1, 0});
    }
    rows.push_back({"payload size above the file", 2, Type2Listing("D:", 0, {}), 1u << 30, -1});
    rows.push_back({"empty payload", 2, {}, -1, -1});

    for (const Row& row : rows) {
        FM_ParamBase* got = FromPackage(row.type, row.payload, row.announced);
        if (row.maxEntries < 0) {
            EXPECT_EQ(got, nullptr) << row.what;
            continue;
        }
        ASSERT_NE(got, nullptr) << row.what;
        size_t entries = 0;
        if (auto* f = dynamic_cast<FM_ParamFiles*>(got))
            entries = f->m_lstFiles.size();
        if (auto* s = dynamic_cast<FM_ParamShares*>(got))
            entries = s->m_lstShares.size();
        if (auto* i = dynamic_cast<FM_ParamIcon*>(got))
            entries = i->m_vecIcons.size();
        EXPECT_LE(entries, static_cast<size_t>(row.maxEntries)) << row.what;
    }
    // An empty package file (no header at all).
    const std::string emptyFile = run + "/empty";
    std::ofstream(emptyFile).close();
    uint32_t size = 7;
    EXPECT_EQ(FileManager::ReadReplyFile(emptyFile, size, 1u << 20), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(ReplyFixture, UploadRequestsForUnofferedFilesAreRefused) {
    const auto& offers = session->offers;
    int handled = 0;
    session->handler = [&](DATAPACKET&, std::string&) {
        ++handled;
        return 0;
    };
    const std::string home = dir.path() + "/home";
    ::mkdir(home.c_str(), 0700);
    std::ofstream(home + "/offered.txt") << "hello";
    std::ofstream(home + "/id_rsa") << "secret";

    // The slot offers one file and a reset withdraws it.
    manager->SetTransferSlot("offered.txt", home, "D:\\in", 1);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], std::make_pair(home + "/offered.txt", true));

    DATAPACKET request{};
    request.format = 0x00;
    request.id = 77;
    std::strcpy(reinterpret_cast<char*>(request.payload), "id_rsa");
    uint32_t type = 0;
    std::string none;
    receiver.got.clear();
    EXPECT_TRUE(manager->ResponseProcess(&request, &type, none));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(receiver.got.empty());

    manager->SetTransferSlot("", "", "", 1);
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[1], std::make_pair(home + "/offered.txt", false));
    // With no slot every request is refused.
    std::strcpy(reinterpret_cast<char*>(request.payload), "offered.txt");
    EXPECT_TRUE(manager->ResponseProcess(&request, &type, none));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(handled, 0);
}

TEST_F(ReplyFixture, ReceivedNamesMustStayInsideTheReceiveFolder) {
    const std::string received = run + "/received-1/";
    session->receiveFolder = received;
    for (const char* name : {"", ".", "..", "../x", "a/b", "/etc/passwd"}) {
        session->handler = [name](DATAPACKET&, std::string& out) {
            out = name;
            return 1;
        };
        DATAPACKET p{};
        p.length = 24;
        std::string got = "untouched";
        const int r = manager->HandlerDataCHRcv(p, &got, nullptr, nullptr, nullptr, nullptr);
        if (std::string(name).empty()) {
            EXPECT_EQ(r, 332);  // nothing named: nothing to build
        } else {
            EXPECT_EQ(r, 340) << name;
        }
        EXPECT_EQ(got, "untouched") << name;
    }
    session->handler = [](DATAPACKET&, std::string& out) {
        out = "pkg.bin";
        return 1;
    };
    DATAPACKET p{};
    std::string got;
    EXPECT_EQ(manager->HandlerDataCHRcv(p, &got, nullptr, nullptr, nullptr, nullptr), 332);
    EXPECT_EQ(got, received + "pkg.bin");
    // Without a receive folder nothing is named.
    session->receiveFolder.clear();
    got = "untouched";
    EXPECT_EQ(manager->HandlerDataCHRcv(p, &got, nullptr, nullptr, nullptr, nullptr), 340);
    EXPECT_EQ(got, "untouched");
    // Results outside the data channel's range count as unusable.
    session->handler = [](DATAPACKET&, std::string&) { return 99; };
    EXPECT_EQ(manager->HandlerDataCHRcv(p, &got, nullptr, nullptr, nullptr, nullptr), 340);
}

TEST_F(ReplyFixture, DownloadReplacesTheTargetWithoutEverLosingIt) {
    const std::string target = dir.path() + "/dl";
    ::mkdir(target.c_str(), 0700);
    const std::string final = target + "/report.txt";
    std::ofstream(final) << "old";
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::thread watcher([&] {
        while (!stop) {
            if (::access(final.c_str(), F_OK) != 0)
                ++missing;
        }
    });
    for (int i = 0; i < 50; ++i) {
        const std::string arrived = run + "/tmp" + std::to_string(i) + "report.txt";
        std::ofstream(arrived) << "new" << i;
        manager->SetTransferSlot("report.txt", "D:\\src", target, 1);
        std::unique_ptr<FM_ParamDownload> r(manager->ProcFileDownload(arrived));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->m_nResult, kFMOk);
        EXPECT_EQ(r->m_csTargetPath, final);  // local paths join with '/'
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(missing.load(), 0);
    std::ifstream in(final);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new49");
    // The slot is reset: the file it named is no longer offered.
    const auto& offers = session->offers;
    ASSERT_GE(offers.size(), 2u);
    EXPECT_EQ(offers[offers.size() - 2], std::make_pair(std::string("D:\\src/report.txt"), true));
    EXPECT_EQ(offers.back(), std::make_pair(std::string("D:\\src/report.txt"), false));
}

TEST_F(ReplyFixture, AFailedMoveKeepsTheOldTarget) {
    const std::string target = dir.path() + "/locked";
    ::mkdir(target.c_str(), 0700);
    std::ofstream(target + "/a.txt") << "old";
    manager->SetTransferSlot("a.txt", "", target, 1);
    // The file that "arrived" does not exist: the move cannot succeed.
    std::unique_ptr<FM_ParamDownload> r(manager->ProcFileDownload(run + "/gone/a.txt"));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->m_nResult, kFMFailed);
    std::ifstream in(target + "/a.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "old");

    // A path not ending in the requested name gives nothing.
    manager->SetTransferSlot("a.txt", "", target, 1);
    EXPECT_EQ(manager->ProcFileDownload(run + "/b.txt"), nullptr);
}

TEST_F(ReplyFixture, MoveAcrossFileSystems) {
    // /dev/shm is a tmpfs of its own on these machines; skip where it is not.
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    const std::string from = "/dev/shm/fm-move-" + std::to_string(::getpid());
    std::ofstream(from) << "payload";
    const std::string to = dir.path() + "/moved.txt";
    std::ofstream(to) << "old";
    ASSERT_TRUE(FileManager::MoveIntoPlace(from, to));
    std::ifstream in(to);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "payload");
    EXPECT_NE(::access(from.c_str(), F_OK), 0);
}

namespace {
// A window that takes replies on its object's thread, as the transfer window
// does.
struct WindowDouble : IFileManagerWindow {
    std::unique_ptr<QObject> object = std::make_unique<QObject>();
    std::vector<std::unique_ptr<FM_ParamBase>> got;
    QObject* WindowObject() override { return object.get(); }
    void UpdateRemoteModel(FM_ParamBase* reply) override { got.emplace_back(reply); }
};
}  // namespace

// A reply reaches the window through its event loop; a window that goes
// before that runs drops the reply, which is then freed rather than left
// behind (the leak checker of a sanitizer build sees the difference).
TEST_F(ReplyFixture, RepliesQueuedToAWindowThatGoesAreFreed) {
    manager->SetEventListener(nullptr);
    for (bool windowStays : {true, false}) {
        SCOPED_TRACE(windowStays ? "window stays" : "window goes first");
        WindowDouble window;
        manager->SetWindow(&window);
        EXPECT_EQ(FromPackage(2, Type2Listing("D:\\x", 0, {})), nullptr);  // not to the listener
        if (!windowStays)
            window.object.reset();
        manager->SetWindow(nullptr);
        QCoreApplication::processEvents();
        ASSERT_EQ(window.got.size(), windowStays ? 1u : 0u);
        if (windowStays) {
            EXPECT_NE(dynamic_cast<FM_ParamFiles*>(window.got[0].get()), nullptr);
        }
    }
}
