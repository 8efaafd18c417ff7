// A session's device list: which answers of the service become records, how
// fields are read, and the automatic-redirection list and pick.
#include <atomic>
#include <thread>

#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBInfo.h"

namespace {

using usbclienttest::UsbClientTest;

class DeviceListTest : public UsbClientTest {};

// A printf format with two %s, the id and the word true or false, so no other percent sign may be
// added. The fraction in vendor_id and the string in num_interfaces are deliberate:
// FieldsAndAttachedHolders checks how they are read.
const char* kDevice =
    R"({"hardware_id": "%s", "support": true, "attached": %s, "vendor_id": 4660.9,
        "product_id": 22136, "class": 3, "subclass": 1, "protocol": 2, "usb_version": 512,
        "device_version": 256, "num_configurations": 1, "num_interfaces": "1",
        "product_name": "Pad", "manufacturer": "Maker"})";

std::string Device(const std::string& id, bool attached = false) {
    char text[1024];
    std::snprintf(text, sizeof(text), kDevice, id.c_str(), attached ? "true" : "false");
    return text;
}

// Joins ready-made JSON texts without checking them, so a test can also slip in entries that are
// no device, such as "{}" or "7". An empty vector gives an empty array.
std::string List(const std::vector<std::string>& devices) {
    std::string text = R"({"cmd": -256, "result": 0, "list_id": "S", "device_array": [)";
    for (size_t i = 0; i < devices.size(); ++i)
        text += (i ? "," : "") + devices[i];
    return text + "]}";
}

TEST_F(DeviceListTest, DeviceArrayShapes) {
    struct Case {
        std::string text;
        int count;
        size_t stored;
    };
    // The count is of entries accepted, the stored size is of distinct hardware ids: device A
    // listed twice counts 2 but leaves one record. An entry counts only if "support" is the
    // boolean true, so the string "true", a missing field and a bare number are all passed over.
    const std::vector<Case> cases = {
        {R"({"cmd": -256})", 0, 0},
        {R"({"device_array": null})", 0, 0},
        {R"({"device_array": {"hardware_id": "A"}})", 0, 0},
        {R"({"device_array": 5})", 0, 0},
        {"", 0, 0},
        {List({Device("A"), R"({"hardware_id": "B", "support": false})", "{}"}), 1, 1},
        {List({Device("A"), Device("A")}), 2, 1},
        {List({Device("A"), R"({"hardware_id": "C", "support": "true"})", "7"}), 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RemoteUSBInfo info;
        EXPECT_EQ(info.UpdateUSBList(c.text, ""), c.count);
        EXPECT_EQ(info.GetUSBInfoList().size(), c.stored);
    }
    RemoteUSBInfo info;
    EXPECT_EQ(info.UpdateUSBList("{\"device_array\": [", ""), 0);
    // One line in all: the cut-off text is reported as a parse failure, while the empty text in
    // the table above was not.
    EXPECT_EQ(capture_->Count("[ParseUSBInfo] [RemoteUSB] Failed to parse json data.. "), 1);
}

// A reader on another thread (the dialog on the GUI thread) finds a device
// that every new list still holds, however often the list is replaced.
TEST_F(DeviceListTest, AReplacedListNeverLosesADeviceItStillHolds) {
    RemoteUSBInfo info;
    const std::string list = List({Device("A"), Device("B", true)});
    const std::string attached = R"({"attached_list": [{"hardware_id": "B", "attachedUUID": "U"}]})";
    info.UpdateUSBList(list, attached);
    std::atomic<bool> stop{false};
    std::atomic<int> missing{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            // Both lists hold A and B, so a missing A or a size other than 2 can only mean that
            // the reader saw a list while it was being cleared or filled.
            if (!info.GetUSBInfo("A") || info.GetUSBInfoList().size() != 2)
                ++missing;
            ++reads;
        }
    });
    // Enough replacements that reads fall between them many times over.
    for (int i = 0; i < 3000 || reads.load() < 3000; ++i)
        info.UpdateUSBList(list, attached);
    // The reader uses info and the counters of this scope, so it must be stopped and joined before
    // they go away.
    stop = true;
    reader.join();
    EXPECT_EQ(missing.load(), 0);
    std::string holder;
    EXPECT_TRUE(info.GetAttachedUUID("B", holder));
    EXPECT_EQ(holder, "U");
}

TEST_F(DeviceListTest, FieldsAndAttachedHolders) {
    RemoteUSBInfo info;
    const std::string attached =
        R"({"attached_list": [{"hardware_id": "A", "attachedUUID": "S1", "sessionName": "x"},
                              {"hardware_id": "B", "attachedUUID": "S2"}, {}]})";
    // The empty object in the list is not counted. Clear() follows, so that the holders checked
    // below come from UpdateUSBList's own reading of the text.
    EXPECT_EQ(info.ParseAttachedList(attached), 2);
    info.Clear();
    EXPECT_EQ(info.UpdateUSBList(List({Device("A", true), Device("B", false), Device("C", true)}),
                                 attached),
              3);
    const auto a = info.GetUSBInfo("A");
    ASSERT_TRUE(a);
    // 4660.9 in the text: the fraction is cut off, not rounded up to 4661.
    EXPECT_EQ(a->vendorId, 4660);
    EXPECT_EQ(a->productId, 22136);
    EXPECT_EQ(a->numInterfaces, 0);  // a string is no integer
    EXPECT_EQ(a->numConfigurations, 1);
    EXPECT_EQ(a->productName, "Pad");
    EXPECT_EQ(a->attachedUUID, "S1");
    // Not attached by the service's word: no holder even when listed.
    EXPECT_EQ(info.GetUSBInfo("B")->attachedUUID, "");
    // Attached, but the table does not know it.
    EXPECT_EQ(info.GetUSBInfo("C")->attachedUUID, "");
    // Records handed out outlive the next list.
    info.UpdateUSBList("", "");
    EXPECT_TRUE(info.GetUSBInfoList().empty());
    EXPECT_EQ(a->hardwareId, "A");
}

// An empty entry in the middle is kept and makes the empty id count as listed, while a single
// trailing separator is dropped. Setting the empty text returns false and clears the list, which
// is why X stands alone after the first switch.
TEST_F(DeviceListTest, AutoRedirectListText) {
    RemoteUSBInfo info;
    EXPECT_TRUE(info.SetAutoRedirectList("A;;B"));
    EXPECT_EQ(info.GetAutoRedirectList(), "A;;B");
    EXPECT_TRUE(info.IsAutoRedirect(""));
    EXPECT_TRUE(info.SetAutoRedirectList("A;B;"));
    EXPECT_EQ(info.GetAutoRedirectList(), "A;B");
    EXPECT_FALSE(info.SetAutoRedirectList(""));

    // The return value is the new state, not success: true when the id was added, false when it
    // was taken out.
    EXPECT_TRUE(info.SwitchAutoRedirect("X"));
    EXPECT_EQ(info.GetAutoRedirectList(), "X");
    EXPECT_FALSE(info.SwitchAutoRedirect("X"));
    EXPECT_EQ(info.GetAutoRedirectList(), "");
    EXPECT_EQ(capture_->Count("[SwitchAutoRedirect] Set [X] auto redirect to true"), 1);

    // The stored record follows the switch.
    info.UpdateUSBList(List({Device("X")}), "");
    // X was switched on and off again above, so a new record starts with the flag off. The next
    // switch must show in the record already stored, and the one after that must survive a new
    // list.
    EXPECT_FALSE(info.GetUSBInfo("X")->autoRedirect);
    info.SwitchAutoRedirect("X");
    EXPECT_TRUE(info.GetUSBInfo("X")->autoRedirect);
    info.UpdateUSBList(List({Device("X")}), "");
    EXPECT_TRUE(info.GetUSBInfo("X")->autoRedirect);
}

TEST_F(DeviceListTest, NextDeviceToRedirect) {
    RemoteUSBInfo info;
    info.SetAutoRedirectList("A;B");
    EXPECT_EQ(info.GetRequestAutoRedirectID(), "");  // no devices yet
    info.UpdateUSBList(List({Device("A", true), Device("B")}),
                       R"({"attached_list": [{"hardware_id": "A", "attachedUUID": "S9"}]})");
    // A comes first in the list but is already attached, so the pick passes on to B.
    EXPECT_EQ(info.GetRequestAutoRedirectID(), "B");
    // An answer of -1 marks B as handled and it is not offered again. The return value only tells
    // whether the id is known, so Q gives false. Setting the list anew forgets the mark, and B is
    // offered once more.
    EXPECT_TRUE(info.UpdateAutoRedirectResponse("B", -1));
    EXPECT_FALSE(info.UpdateAutoRedirectResponse("Q", -1));
    EXPECT_EQ(info.GetRequestAutoRedirectID(), "");
    info.SetAutoRedirectList("A;B");
    EXPECT_EQ(info.GetRequestAutoRedirectID(), "B");
    // An answer of 0 leaves it to be handled.
    info.UpdateAutoRedirectResponse("B", 0);
    EXPECT_EQ(info.GetRequestAutoRedirectID(), "B");
}

}  // namespace
