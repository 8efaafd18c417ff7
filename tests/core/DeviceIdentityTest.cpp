/*
 * Covers how a machine gets its lasting device id: the program's own SHA-1, the choice of a
 * network address, the machine id and the settings that keep the results. The id is the SHA-1 of
 * "ZNB", the machine id and the address, and OpenSSL serves as the independent reference for it. A
 * stored "Uuid" wins over everything; without one, the id is derived from "MachineId", which is
 * stored too. Pure functions are tested with tables, and the last case runs the whole path against
 * a real interface inside its own namespaces.
 */
#include <openssl/sha.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "CoreTestSupport.h"
#include "common/DeviceIdentity.h"

namespace {

std::string Hex(const uint8_t* data, size_t length) {
    std::string out;
    // Room for two digits and the terminating zero that snprintf writes; a byte never needs more
    // than "ff".
    char pair[3];
    for (size_t i = 0; i < length; ++i) {
        snprintf(pair, sizeof(pair), "%02x", data[i]);
        out += pair;
    }
    return out;
}

// The one-call form, which needs no context; its length is an int, hence the cast.
std::string OurSha1(const std::string& text) {
    uint8_t digest[20];
    Sha1::Final(text.data(), static_cast<int>(text.size()), digest);
    return Hex(digest, 20);
}

std::string OpenSslSha1(const std::string& text) {
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return Hex(digest, 20);
}

// regex_match must cover the whole text, so a longer string that merely contains enough digits
// fails.
bool IsLowerHex(const std::string& text, size_t length) {
    return std::regex_match(text, std::regex("[0-9a-f]{" + std::to_string(length) + "}"));
}

}  // namespace

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(OurSha1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(OurSha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // A million bytes are exactly 15625 blocks of 64, so the padding has to go into a block of its
    // own.
    EXPECT_EQ(OurSha1(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// Every length around the block and padding boundaries, in one call and fed
// in two uneven parts, against OpenSSL.
TEST(Sha1, MatchesOpenSslForEveryLengthUpTo300) {
    std::string text;
    // The text grows by one byte at the end of each round, so its size always equals length,
    // starting with the empty text.
    for (int length = 0; length <= 300; ++length) {
        const std::string expected = OpenSslSha1(text);
        EXPECT_EQ(OurSha1(text), expected) << "length " << length;

        // The split falls at odd places in the blocks: 300 bytes divide into 161 and 139, 64 into
        // 34 and 30. For length 1 the first part is empty, so an update with no data is covered
        // too.
        const unsigned split = static_cast<unsigned>(length * 7 / 13);
        Sha1Context context;
        Sha1::Init(context);
        Sha1::Update(context, text.data(), split);
        Sha1::Update(context, text.data() + split, static_cast<unsigned>(length) - split);
        uint8_t digest[20];
        Sha1::Finish(context, digest);
        EXPECT_EQ(Hex(digest, 20), expected) << "split at " << split << " of " << length;

        // The factor is odd, so the byte values repeat only after 256 steps and a block that is
        // lost or used twice changes the digest.
        text.push_back(static_cast<char>((length * 131 + 7) & 0xff));
    }
}

// The choice is the first interface in list order that is not loopback, is up and has an address.
// Colons are dropped and letters made upper case, so "de:ad:be:ef:00:01" becomes "DEADBEEF0001".
// Twelve F's stand in when nothing qualifies. The order matters because the address goes into the
// device id.
TEST(MacAddressChoice, Table) {
    struct Case {
        const char* name;
        std::vector<NetInterface> interfaces;
        std::string expected;
    } cases[] = {
        {"none", {}, "FFFFFFFFFFFF"},
        {"loopback only", {{"lo", true, true, "00:00:00:00:00:00"}}, "FFFFFFFFFFFF"},
        {"loopback skipped",
         {{"lo", true, true, "aa:aa:aa:aa:aa:aa"}, {"eth0", false, true, "02:00:00:00:00:01"}},
         "020000000001"},
        {"down skipped though it has an address",
         {{"eth0", false, false, "02:00:00:00:00:0a"}, {"eth1", false, true, "02:00:00:00:00:0b"}},
         "02000000000B"},
        {"empty address skipped",
         {{"tun0", false, true, ""}, {"eth0", false, true, "de:ad:be:ef:00:01"}},
         "DEADBEEF0001"},
        {"first usable wins",
         {{"eth0", false, true, "02:00:00:00:00:01"}, {"eth1", false, true, "02:00:00:00:00:02"}},
         "020000000001"},
        {"nothing usable",
         {{"lo", true, true, "00:00:00:00:00:00"},
          {"eth0", false, false, "02:00:00:00:00:01"},
          {"tun0", false, true, ""}},
         "FFFFFFFFFFFF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChooseMacAddress(c.interfaces), c.expected) << c.name;
}

TEST(MacAddressChoice, SystemListGivesTwelveUpperHexDigits) {
    const std::string mac = GetMacAddress();
    // The fallback of twelve F's fits this pattern too, so the case also passes on a machine with
    // no usable interface.
    EXPECT_TRUE(std::regex_match(mac, std::regex("[0-9A-F]{12}"))) << mac;
}

class DeviceIdentity : public AppDirTest {
protected:
    std::shared_ptr<UserSettings> Settings() { return GetUserSettings().lock(); }
    // Nothing creates this file in the fresh folder, so the code has to make up a random machine
    // id.
    std::string MissingMachineIdFile() const { return dir_.path() + "/no-machine-id"; }
};

TEST_F(DeviceIdentity, StoredUuidIsReturnedUnchanged) {
    for (const std::string stored :
         {"", "abc", "  not an id  ", "0123456789abcdef0123456789abcdef"}) {
        // Removed in each round so that the check at the end speaks for this stored text alone.
        Settings()->Remove("MachineId");
        Settings()->SetValue("Uuid", QString::fromStdString(stored));
        // The presence of the key decides, not its content: even an empty or malformed id comes
        // back as it is. The call returns before it gets to the machine id, so none is written.
        EXPECT_EQ(GetDeviceUuid(MissingMachineIdFile()), stored);
        EXPECT_FALSE(Settings()->Contains("MachineId")) << "'" << stored << "'";
    }
}

TEST_F(DeviceIdentity, FirstCallWithoutMachineIdWritesBothKeys) {
    const std::string id = GetDeviceUuid(MissingMachineIdFile());
    ASSERT_TRUE(Settings()->Contains("MachineId"));
    const std::string machineId = Settings()->Value("MachineId").toString().toStdString();
    EXPECT_TRUE(IsLowerHex(machineId, 32)) << machineId;
    EXPECT_TRUE(IsLowerHex(id, 40)) << id;
    EXPECT_EQ(Settings()->Value("Uuid").toString().toStdString(), id);
    // The id must follow from the stored machine id; otherwise it could not be worked out again
    // later.
    EXPECT_EQ(id, DeriveDeviceUuid(machineId, GetMacAddress()));
    EXPECT_EQ(GetDeviceUuid(MissingMachineIdFile()), id);

    // Removing the id derives it again from the kept machine id.
    Settings()->Remove("Uuid");
    // The file is still missing, so a new random machine id would give another result. The same id
    // shows that the stored one is used first.
    EXPECT_EQ(GetDeviceUuid(MissingMachineIdFile()), id);
}

TEST_F(DeviceIdentity, MachineIdIsTheFirstWordOfTheFile) {
    const std::string file = dir_ / "machine-id";
    // Leading blanks and the second line must not get into the hash; either would change the id.
    testsupport::WriteFile(file, "  4f2a9c0d1e\nsecond line\n");
    const std::string id = GetDeviceUuid(file);
    EXPECT_EQ(Settings()->Value("MachineId").toString().toStdString(), "4f2a9c0d1e");
    // The expected value comes from OpenSSL and the written-out recipe, so an error in
    // DeriveDeviceUuid can't hide by being on both sides.
    EXPECT_EQ(id, OpenSslSha1("ZNB4f2a9c0d1e" + GetMacAddress()));
}

// A file with only white space has no first word and is treated like a missing one.
TEST_F(DeviceIdentity, EmptyMachineIdFileGivesRandomMachineId) {
    const std::string file = dir_ / "machine-id";
    testsupport::WriteFile(file, " \n");
    GetDeviceUuid(file);
    EXPECT_TRUE(IsLowerHex(Settings()->Value("MachineId").toString().toStdString(), 32));
}

TEST(DeviceUuidDerivation, IsSha1OfMarkerMachineIdAndAddress) {
    const std::string machineId = "b08dfa6083e7567a1921a715000001fb";
    const std::string id = DeriveDeviceUuid(machineId, "020000000001");
    EXPECT_EQ(id, OpenSslSha1("ZNB" + machineId + "020000000001"));
    EXPECT_TRUE(IsLowerHex(id, 40));
    // The fallback address is hashed like a real one and gets no special treatment.
    EXPECT_EQ(DeriveDeviceUuid(machineId, "FFFFFFFFFFFF"),
              OpenSslSha1("ZNB" + machineId + "FFFFFFFFFFFF"));
}

TEST_F(DeviceIdentity, ConcurrentFirstCallsAgree) {
    // The shared settings object is made here first, as the program makes it
    // on its main thread at start-up. Made on a worker, it would belong to a
    // thread that ends before it, which Qt then takes for its main thread;
    // destroying the object at exit drops this thread's own Qt data.
    ASSERT_TRUE(Settings());
    // Each thread writes to its own element and the vector never grows meanwhile, so the results
    // need no lock.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // The index is captured by value; by reference the threads would read a counter that the loop
    // is still changing.
    for (size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back([&, i] { ids[i] = GetDeviceUuid(MissingMachineIdFile()); });
    for (auto& t : threads)
        t.join();
    // With no machine id file the machine id is random. Two threads that both took the first-call
    // path would end up with different ids, so equal results show that the calls take turns.
    for (const auto& id : ids)
        EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(Settings()->Value("Uuid").toString().toStdString(), ids[0]);
}

TEST(RandomIdentifier, ThirtyTwoLowerHexDigitsEachTimeNew) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = GenerateUuidString();
        EXPECT_TRUE(IsLowerHex(id, 32)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(LocalInterfaces, IncludesLoopbackAndAppends) {
    // The entry placed beforehand shows that the function appends to the list and doesn't clear
    // it.
    std::vector<std::string> addresses = {"kept"};
    EXPECT_TRUE(ListLocalInterfaces(addresses));
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(addresses.front(), "kept");
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
    // Starts at 1 to pass over "kept". The pattern accepts dotted numbers only, so an IPv6 address
    // in the list would fail here.
    for (size_t i = 1; i < addresses.size(); ++i)
        EXPECT_TRUE(std::regex_match(addresses[i], std::regex(R"(\d{1,3}(\.\d{1,3}){3})")))
            << addresses[i];
}

// The real system path: in a private network and mount namespace an interface
// dummy0 with address 02:00:00:00:00:01 is the only usable one, and a file of
// ours lies over /etc/machine-id. The parent runs this case again as a child
// inside `unshare -r -n -m`; the child does the set-up and the check.
TEST_F(DeviceIdentity, RealInterfaceAndMachineIdInOwnNamespace) {
    // The variable tells the two roles apart: the parent sets it for the child alone, and without
    // it the child would start children of its own.
    const char* inChild = std::getenv("TEAMLINE_DEVICE_ID_NS_CHILD");
    if (!inChild) {
        if (!testsupport::FileExists("/usr/bin/unshare") ||
            !testsupport::FileExists("/usr/sbin/ip"))
            GTEST_SKIP() << "unshare or ip is missing";
        // readlink writes no terminating zero. The cleared buffer and the length of one less than
        // its size make sure there is one.
        char self[4096] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        testsupport::ChildOptions options;
        options.env["TEAMLINE_DEVICE_ID_NS_CHILD"] = std::string("1");
        // Tries the dummy interface in a throwaway namespace first, so that a kernel which forbids
        // it leads to a skip and not to a failure.
        const auto probe =
            testsupport::RunChild({"/usr/bin/unshare", "-r", "-n", "-m", "/usr/sbin/ip", "link",
                                   "add", "dummy0", "type", "dummy"});
        if (probe.exitCode != 0)
            GTEST_SKIP() << "the kernel does not allow a dummy interface in a user namespace: "
                         << probe.err;
        const auto result = testsupport::RunChild(
            {"/usr/bin/unshare", "-r", "-n", "-m", self,
             "--gtest_filter=DeviceIdentity.RealInterfaceAndMachineIdInOwnNamespace"},
            options);
        // A skipped test also exits with 0, so the skip has to be read from the child's output and
        // passed on.
        if (result.out.find("[  SKIPPED ] 1 test") != std::string::npos)
            GTEST_SKIP() << "skipped inside the namespace: " << result.out;
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        // Exit code 0 is not enough: a filter that matches no test gives it as well. This text
        // proves that the one case ran.
        EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
        return;
    }
    // A bind mount needs an existing target, and this test must not create a system file.
    if (!testsupport::FileExists(kDefaultMachineIdPath))
        GTEST_SKIP() << kDefaultMachineIdPath << " does not exist to be covered";
    // The address is set before the interface goes up, so dummy0 never counts as usable with a
    // random one.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/sbin/ip", "link", "add", "dummy0", "type", "dummy"},
          std::vector<std::string>{"/usr/sbin/ip", "link", "set", "dummy0", "address",
                                   "02:00:00:00:00:01"},
          std::vector<std::string>{"/usr/sbin/ip", "link", "set", "dummy0", "up"}}) {
        const auto r = testsupport::RunChild(step);
        ASSERT_EQ(r.exitCode, 0) << step[2] << ": " << r.err;
    }
    const std::string machineId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string file = dir_ / "machine-id";
    testsupport::WriteFile(file, machineId + "\n");
    // The mount lies in the child's own mount namespace, so the real machine id of the system is
    // hidden only here and comes to no harm.
    ASSERT_EQ(mount(file.c_str(), kDefaultMachineIdPath, nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);

    EXPECT_EQ(GetMacAddress(), "020000000001");
    // Called without a path, unlike in the other cases, so the default location is what gets read.
    const std::string id = GetDeviceUuid();
    EXPECT_EQ(id, OpenSslSha1("ZNB" + machineId + "020000000001"));
    EXPECT_EQ(GetUserSettings().lock()->Value("MachineId").toString().toStdString(), machineId);
}
