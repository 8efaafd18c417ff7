// Texts of single readers: settings window notices, connection error,
// computer-name hint, icon cache keys and stream file names.
#include <gtest/gtest.h>

#include <QString>
#include <cstdint>
#include <vector>

#include "constants/AccountDialogTexts.h"
#include "constants/ComputerNameTexts.h"
#include "constants/FileIconKey.h"
#include "constants/SessionMgrTexts.h"
#include "constants/SettingWindowTexts.h"
#include "constants/StreamFileNames.h"

// Checks texts and small text builders that have little in common: icon cache keys, the
// computer-name hint, the connection error, the settings notices and the stream file names. Fixed
// texts are compared whole or by their start and end, and templates are filled first, so that the
// result is checked as a user would read it. The builders get ordinary input as well as the edges
// of their range.
TEST(ReaderTextsTest, CloudIconKeys) {
    struct Case {
        uint32_t number;
        const char* key;
    };
    // The number is decimal and padded with zeros to eight digits. Eight is a minimum, not a
    // limit: 123456789 keeps its nine digits.
    const std::vector<Case> cases = {
        {0, "@CLOUDICON@_00000000"},
        {5, "@CLOUDICON@_00000005"},
        {12345678, "@CLOUDICON@_12345678"},
        {123456789, "@CLOUDICON@_123456789"},
        // From 2^31 on a signed reading would print a negative number.
        {2147483648u, "@CLOUDICON@_2147483648"},
        {4294967295u, "@CLOUDICON@_4294967295"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(CloudIconKey(c.number), QLatin1String(c.key));
    }
}

TEST(ReaderTextsTest, ComputerNameHint) {
    // The hint below ends with these 13 characters, so its last dot is the thirteenth forbidden
    // character and not a full stop.
    EXPECT_EQ(kComputerNameForbiddenChars.size(), 13);
    EXPECT_EQ(kComputerNameHint.arg(kComputerNameForbiddenChars),
              QLatin1String("Maximum 64 characters. Name cannot contain <>,;:\"*+=\\|?."));
}

TEST(ReaderTextsTest, CannotConnectKeepsItsLineBreaks) {
    EXPECT_EQ(kMsgCannotConnect.arg(QStringLiteral("the streamer")),
              QLatin1String("Cannot connect. \n\nPlease make sure network is available and the "
                            "streamer is running."));
}

TEST(ReaderTextsTest, SettingWindowNotices) {
    // This equality lets the safe-mode notice go without checks of its own: what the loop and the
    // prefix checks below find for the normal reboot holds for it too.
    EXPECT_EQ(kNoticeNormalReboot, kNoticeSafeModeReboot);
    EXPECT_NE(kNoticeWakeUp, kNoticeNormalReboot);
    EXPECT_NE(kNoticeGoOffline, kNoticeNormalReboot);
    // The wake-up notice says it plainly; the others in parentheses.
    EXPECT_TRUE(kNoticeWakeUp.endsWith(
        QLatin1String(" You will need to refresh the computer list manually to see the change.")));
    // The leading space in the expected ending matters, since it keeps the bracketed sentence
    // apart from the one before it.
    for (const QString* notice : {&kNoticeGoOffline, &kNoticeNormalReboot}) {
        EXPECT_TRUE(notice->endsWith(QLatin1String(
            " (You may need to refresh the computer list manually to see the change.)")));
    }
    EXPECT_TRUE(kNoticeWakeUp.startsWith(
        QLatin1String("It may take several minutes for the computer to wake up. ")));
    EXPECT_TRUE(kNoticeGoOffline.startsWith(
        QLatin1String("Your computer will go offline for a short period of time. ")));
    EXPECT_TRUE(kNoticeNormalReboot.startsWith(
        QLatin1String("It may take several minutes for the computer to reboot. ")));
    // Both constants hold one address, so the https check on the first covers the second.
    EXPECT_EQ(kUrlUpdateStreamerHelp201, kUrlUpdateStreamerHelp202);
    EXPECT_TRUE(kUrlUpdateStreamerHelp201.startsWith(QLatin1String("https://")));
    EXPECT_EQ(kTextEmptyValue, QLatin1String("--"));
}

TEST(ReaderTextsTest, StreamFilePaths) {
    // The three paths differ only in their suffix. A folder that already ends in a slash, as
    // further down, gets no second one.
    const StreamFilePaths paths = MakeStreamFilePaths("/run/user/1000/F", "S");
    EXPECT_EQ(paths.index, "/run/user/1000/F/S.idx");
    EXPECT_EQ(paths.data, "/run/user/1000/F/S.dat");
    EXPECT_EQ(paths.error, "/run/user/1000/F/S.stp");
    EXPECT_EQ(MakeStreamFilePaths("/tmp/F/", "S").index, "/tmp/F/S.idx");
    // Names that would leave the folder, or name no file, give no paths.
    for (const std::string& stream :
         {std::string(""), std::string("../S"), std::string("a/b"), std::string("S\0x", 3)}) {
        SCOPED_TRACE(stream);
        // A refused name must leave all three paths empty, not just one. The last name is built
        // with an explicit length of 3; without it the string would stop at the zero byte and
        // become the valid name "S".
        const StreamFilePaths none = MakeStreamFilePaths("/tmp/F", stream);
        EXPECT_TRUE(none.index.empty() && none.data.empty() && none.error.empty());
    }
    EXPECT_TRUE(MakeStreamFilePaths("", "S").index.empty());
}
