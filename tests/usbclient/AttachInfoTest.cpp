// The attached-device table driven through one scripted sequence of
// attaches and detaches, each step with its result, the holders it leaves
// and the log line it must write.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "UsbClientTestSupport.h"
#include "usb/RemoteUSBAttachInfo.h"

namespace {

using usbclienttest::UsbClientTest;

class AttachInfoTest : public UsbClientTest {};

TEST_F(AttachInfoTest, ScriptedSequence) {
    RemoteUSBAttachInfo table;
    EXPECT_EQ(table.GetAttachedList(), "");

    struct Step {
        const char* hardwareId;
        const char* session;
        bool detach;
        const char* name;  // null allowed
        bool result;
        const char* holders;  // "id=holder;..." after the step
        const char* logLine;  // expected new line, "" for none
    };
    const std::vector<Step> steps = {
        {"D1", "A", false, "Alpha", true, "D1=A", ""},
        {"D1", "B", false, "Beta", true, "D1=B",
         "[UpdateAttachedUUID] [RemoteUSB] - Conflict attach USB device, curr[A] new[B], replace it"},
        {"D1", "B", false, "Beta", true, "D1=B",
         "[UpdateAttachedUUID] [RemoteUSB] - Already attached by [B] - [D1]"},
        // Detach removes whoever holds it.
        {"D1", "C", true, nullptr, true, "",
         "[UpdateAttachedUUID] [RemoteUSB][AttachList] Detached USB devcie [C] - [D1]"},
        {"D1", "C", true, nullptr, false, "", ""},
        {"D1", "A", false, "Alpha", true, "D1=A", ""},
        {"D2", "A", false, nullptr, true, "D1=A;D2=A", ""},
        {"D3", "B", false, "Beta", true, "D1=A;D2=A;D3=B", ""},
        // Release of all of A's: D3 stays; again nothing to release.
        {"", "A", true, nullptr, true, "D3=B",
         "[UpdateAttachedUUID] [RemoteUSB] - Detach USB device by [A] - []"},
        {"", "A", true, nullptr, false, "D3=B", ""},
        {"", "B", false, nullptr, false, "D3=B", ""},
        // The empty session id holds nothing and releases nothing.
        {"", "", true, nullptr, false, "D3=B", ""},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const size_t before = capture_->Lines().size();
        EXPECT_EQ(table.UpdateAttachedUUID(s.hardwareId, s.session, s.detach, 7, s.name), s.result);
        std::string holders;
        for (const char* id : {"D1", "D2", "D3"}) {
            std::string holder;
            if (table.GetAttachedUUID(id, holder))
                holders += std::string(holders.empty() ? "" : ";") + id + "=" + holder;
        }
        EXPECT_EQ(holders, s.holders);
        const auto lines = capture_->Lines();
        if (*s.logLine) {
            ASSERT_GT(lines.size(), before);
            EXPECT_EQ(lines[before], s.logLine);
        }
    }
    // The release wrote one line per device removed.
    EXPECT_EQ(capture_->Count("Detach USB device by [A]"), 2);

    std::vector<std::string> ids;
    EXPECT_FALSE(table.GetSessionDevices("", ids));
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(table.GetSessionDevices("B", ids));
    EXPECT_EQ(ids, std::vector<std::string>{"D3"});
}

TEST_F(AttachInfoTest, AttachedListInHardwareIdOrderWithEmptyNames) {
    RemoteUSBAttachInfo table;
    table.UpdateAttachedUUID("B000", "S2", false, 1, "Second");
    table.UpdateAttachedUUID("A000", "S1", false, 2, nullptr);
    const std::string text = table.GetAttachedList();
    const QJsonArray list =
        QJsonDocument::fromJson(QByteArray::fromStdString(text)).object()["attached_list"].toArray();
    ASSERT_EQ(list.size(), 2) << text;
    EXPECT_EQ(list[0].toObject(),
              (QJsonObject{{"hardware_id", "A000"}, {"attachedUUID", "S1"}, {"sessionName", ""}}));
    EXPECT_EQ(list[1].toObject(), (QJsonObject{{"hardware_id", "B000"},
                                               {"attachedUUID", "S2"},
                                               {"sessionName", "Second"}}));
    // Qt's indented form.
    EXPECT_NE(text.find("\n    \"attached_list\""), std::string::npos) << text;
}

}  // namespace
