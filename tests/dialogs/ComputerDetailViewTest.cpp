// What the computer settings window makes of a detail record: its lines,
// header icon, permissions, loading frames and streamer update statuses.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "dialogs/ComputerDetailView.h"

using namespace detailview;

namespace {

// The common starting point: online with logon state 1. Tests change single fields on their own
// copy, so a differing result comes from that field.
ST_QXSDETAILINFO Online() {
    ST_QXSDETAILINFO d;
    d.online = true;
    d.logon_now = 1;
    return d;
}

TEST(ComputerDetailViewTest, UserActivityFollowsIdleTimeAndOsType) {
    struct Case {
        bool online;
        int32_t idle;
        uint8_t os;
        QString text;
    };
    // The rows sit on both sides of each threshold: 300 seconds, 3600 and 86400. Units are whole
    // and rounded down, so 3599 / 60 gives 59 minutes and 86399 / 3600 gives 23 hours. The wording
    // stays plural for 1. The OS type only matters when the idle time is 0, and an offline
    // computer gives "N/A" whatever its idle time.
    const Case cases[] = {
        {true, 299, 5, "Active now"},
        {true, 300, 5, "Inactive for 5 minutes"},
        {true, 3599, 5, "Inactive for 59 minutes"},
        {true, 3600, 5, "Inactive for 1 hours"},
        {true, 86399, 5, "Inactive for 23 hours"},
        {true, 86400, 5, "Inactive for 1 days"},
        {true, -1, 5, "Active now"},  // the reply had no idle time
        {true, 0, 3, "Active now"},   // null: only these two OS types are active
        {true, 0, 4, "Active now"},
        {true, 0, 5, "N/A"},
        {false, 120, 5, "N/A"},
    };
    for (const Case& c : cases) {
        ST_QXSDETAILINFO d;
        d.online = c.online;
        d.idle_time = c.idle;
        EXPECT_EQ(UserActivityText(d, c.os), c.text) << c.idle << " os " << int(c.os);
    }
}

TEST(ComputerDetailViewTest, StatusShowsSessionsOrPresence) {
    ST_QXSDETAILINFO d = Online();
    d.online_since = "2025-01-02 03:04:05";
    EXPECT_EQ(StatusText(d), "Online since 2025-01-02 03:04:05");
    d.online = false;
    d.last_activity_at.clear();
    EXPECT_EQ(StatusText(d), "Offline since ");  // an empty time ends in the blank

    // The detail is still offline here: a listed session takes precedence over presence.
    d.sessions[0].push_back({"bob", "2025-01-01 10:00:00"});
    EXPECT_EQ(StatusText(d), "Remote session since 2025-01-01 10:00:00 \n(bob)");
    // Sessions are counted across the kinds, one under 0 and one under 7. From two on, only the
    // number is shown, without users or times.
    d.sessions[7].push_back({"eve", "2025-01-01 11:00:00"});
    EXPECT_EQ(StatusText(d), "2 active sessions");

    ST_QXSDETAILINFO fileop = Online();
    // A lone session of kind 5 gives an empty text, and the online state does not step in for it.
    fileop.sessions[5].push_back({"amy", "2025-01-01 10:00:00"});
    EXPECT_EQ(StatusText(fileop), "");

    // A user text holding "%1" is not filled again.
    ST_QXSDETAILINFO odd = Online();
    // Chained arg() calls would fill the "%1" that came in with the user name, so both values have
    // to be inserted in one go.
    odd.sessions[0].push_back({"%1", "%2"});
    EXPECT_EQ(StatusText(odd), "Remote session since %2 \n(%1)");
}

TEST(ComputerDetailViewTest, LastSessionKeepsTheLatestAndALowerKindOnATie) {
    ST_QXSDETAILINFO d;
    EXPECT_EQ(LastSessionText(d), "N/A (Update streamer to enable)");
    // Kinds 1 and 2 share the latest time and the lower kind wins, although kind 2 was set first.
    // Kind 0 is lower still but one second older, so time is compared before kind. The duration
    // 3725 is 3600 + 2 * 60 + 5, shown as 01:02:05.
    d.last_sessions[2] = {"carl", "2025-01-01 10:00:00", 5};
    d.last_sessions[1] = {"amy", "2025-01-01 10:00:00", 3725};
    d.last_sessions[0] = {"bob", "2024-12-31 23:59:59", 1};
    EXPECT_EQ(LastSessionText(d), "File session 2025-01-01 10:00:00 (01:02:05)\n(amy)");
    // 360000 seconds are exactly 100 hours: hours do not roll over into days and may take more
    // than two digits.
    d.last_sessions[7] = {"zed", "2025-02-01 00:00:00", 360000};
    EXPECT_EQ(LastSessionText(d), "SSH session 2025-02-01 00:00:00 (100:00:00)\n(zed)");
    // A negative duration is shown as zero instead of with minus signs.
    EXPECT_EQ(DurationText(-5), "00:00:00");
}

TEST(ComputerDetailViewTest, LoggedInUserFollowsPolicyAndLogonState) {
    struct Case {
        bool online;
        bool policy;
        int32_t logon;
        const char* domain;
        const char* user;
        QString text;
    };
    // The first two rows show that a disallowing policy or an offline computer hides a user who is
    // known. Logon states other than 0 and 1 ask for a streamer update, and state 0 means the
    // login screen even if a user name is present. In state 1 the domain is only a prefix: without
    // a user it gives "N/A".
    const Case cases[] = {
        {true, false, 1, "", "amy", "N/A"},
        {false, true, 1, "", "amy", "N/A"},
        {true, true, -2, "", "", "N/A (Update streamer to enable)"},
        {true, true, 7, "", "", "N/A (Update streamer to enable)"},
        {true, true, 0, "", "amy", "Device is at login screen"},
        {true, true, 1, "CORP", "amy", "CORP/amy"},
        {true, true, 1, "", "amy", "amy"},
        {true, true, 1, "CORP", "", "N/A"},
    };
    for (const Case& c : cases) {
        ST_QXSDETAILINFO d;
        d.online = c.online;
        d.logon_now = c.logon;
        d.logon_domain = c.domain;
        d.logon_user = c.user;
        EXPECT_EQ(LoggedInUserText(d, c.policy), c.text) << c.logon << " " << c.user;
    }
}

TEST(ComputerDetailViewTest, IconFollowsPlatformPresenceAndSessions) {
    // Keeps what stands before the first semicolon, the image, so that the size declarations after
    // it do not matter to the comparisons.
    auto image = [](const QString& style) {
        return style.section(QLatin1Char(';'), 0, 0);
    };
    // Without a detail record the icon is the offline one.
    EXPECT_EQ(image(ComputerIconStyle(5, nullptr)), "image:url(:/png/ServerList/PC_win(off).png)");
    ST_QXSDETAILINFO d = Online();
    EXPECT_EQ(image(ComputerIconStyle(5, &d)), "image:url(:/png/ServerList/PC_win.png)");
    EXPECT_EQ(image(ComputerIconStyle(6, &d)), "image:url(:/png/ServerList/pc_linux.png)");
    d.session_kinds = 1;
    EXPECT_EQ(image(ComputerIconStyle(4, &d)), "image:url(:/png/ServerList/PC_mac(on).png)");
    // session_kinds is still 1 here, so this also shows that being offline outranks a session when
    // the icon is chosen.
    d.online = false;
    EXPECT_EQ(image(ComputerIconStyle(2, &d)),
              "image:url(:/png/ServerList/android_icon(off).png)");
    EXPECT_TRUE(ComputerIconStyle(2, &d).endsWith("max-height: 62px;"));
}

TEST(ComputerDetailViewTest, PermissionsOnlyGainBitsAndIgnoreOddModes) {
    ST_QXSDETAILINFO d;
    // The flag decides whether the action's bit is set, while the modes of action 5 are collected
    // although its flag is false. Number 40 is beyond a 32-bit set, where an unchecked shift would
    // be undefined behaviour.
    d.actions = {{1, true, "Rename", {}},
                 {2, false, "Note", {}},
                 {5, false, "Reboot", {{1, "streamer"}, {3, "safe"}}},
                 {6, true, "Delete", {}},
                 {40, true, "Unknown", {}}};
    // The caller owns both sets and must start them at 0, because the function adds to what they
    // already hold.
    uint32_t actions = 0, modes = 0;
    ApplyActionPermissions(d, actions, modes);
    EXPECT_TRUE(HasBit(actions, 1));
    EXPECT_FALSE(HasBit(actions, 2));  // read-only
    EXPECT_FALSE(HasBit(actions, 5));
    EXPECT_TRUE(HasBit(actions, 6));
    EXPECT_EQ(modes, (1u << 1) | (1u << 3));  // offered modes, enabled or not

    // Modes the set cannot hold change nothing and crash nothing.
    ST_QXSDETAILINFO odd;
    // 32, -1 and 1000 are not valid shift counts for 32 bits. Mode 0 would fit as the lowest bit
    // but is left out as well.
    odd.actions = {{5, true, "Reboot", {{0, "a"}, {32, "b"}, {-1, "c"}, {1000, "d"}}}};
    uint32_t oddModes = 0;
    ApplyActionPermissions(odd, actions, oddModes);
    EXPECT_EQ(oddModes, 0u);
    ApplyActionPermissions(ST_QXSDETAILINFO(), actions, modes);
    EXPECT_TRUE(HasBit(actions, 1));  // an empty detail clears nothing
}

TEST(ComputerDetailViewTest, ThirteenAnimationStepsWrapAfterTwelve) {
    QStringList frames;
    // 0 stands before the first frame: the first step leads to 1, the twelfth to 12 and the
    // thirteenth back to 1. The list is indexed from 0, so frames[8] is picture 09.
    int frame = 0;
    for (int i = 0; i < 13; ++i) {
        frame = NextLoadingFrame(frame);
        frames << LoadingFrameStyle(frame).section(QLatin1Char(')'), 0, 0);
    }
    EXPECT_EQ(frames.first(), "image:url(:/png/Loading/scanning_01");
    EXPECT_EQ(frames[8], "image:url(:/png/Loading/scanning_09");
    EXPECT_EQ(frames[9], "image:url(:/png/Loading/scanning_10");
    EXPECT_EQ(frames[11], "image:url(:/png/Loading/scanning_12");
    EXPECT_EQ(frames[12], "image:url(:/png/Loading/scanning_01");
}

TEST(ComputerDetailViewTest, UpdateStatusTexts) {
    const std::string name = "<b>x</b>";
    // With status -1 the text depends on the third argument: empty gives nothing, a value gives
    // the general scheduled text. Status 0 gives nothing even when that argument is filled.
    EXPECT_EQ(ComposeUpdateStatusText(-1, name, "", "", false), "");
    EXPECT_EQ(ComposeUpdateStatusText(-1, name, "2025-01-01", "", false),
              "Update scheduled. Will proceed once the computer is available to update.");
    EXPECT_EQ(ComposeUpdateStatusText(0, name, "r", "", false), "");
    EXPECT_EQ(ComposeUpdateStatusText(102, name, "r", "", false),
              "Update scheduled. <b>x</b> is currently in a Corvantis session, we will try to "
              "update once the session is terminated.");
    // The last argument turns the message into a look back: a heading with the time is put in
    // front, and "is currently" becomes "was".
    EXPECT_EQ(ComposeUpdateStatusText(102, name, "r", "2025-01-01 09:00:00", true),
              "Last failure reason (2025-01-01 09:00:00):\nUpdate scheduled. <b>x</b> was in a "
              "Corvantis session, we will try to update once the session is terminated.");
    // Status 105 has no such variant; its text is the same although the time and the flag are
    // given.
    EXPECT_EQ(ComposeUpdateStatusText(105, name, "r", "t", true),
              "Update scheduled. We will try to update once the computer is back online.");
    // A code without a text of its own falls back to the unknown error message.
    EXPECT_EQ(ComposeUpdateStatusText(999, name, "r", "", false),
              "Update failed. An unknown error has occurred while updating streamer.");
    EXPECT_TRUE(ComposeUpdateStatusText(103, name, "r", "", false)
                    .endsWith(QString::fromUtf8("once it\u2019s logged in.")));

    // The link is the only markup; the rest is escaped.
    const QString linked = WithSupportLink(
        QStringLiteral("<i>a</i> refer to this support article for possible solutions."),
        QStringLiteral("https://help.example/x"));
    // Escaping has to come before the anchor is inserted; the other way round, the link itself
    // would show up as text.
    EXPECT_TRUE(linked.startsWith("&lt;i&gt;a&lt;/i&gt;"));
    EXPECT_TRUE(linked.contains("<a href='https://help.example/x'>support article</a>"));
    EXPECT_TRUE(HasSupportArticle(201));
    EXPECT_TRUE(HasSupportArticle(202));
    EXPECT_FALSE(HasSupportArticle(104));
}

TEST(ComputerDetailViewTest, UpdateRefreshEndsTrackingForTheRightReasons) {
    struct Case {
        const char* what;
        std::string shown;
        ST_QXSDETAILINFO detail;
        UpdateEnd end;
        int status;
    };
    // The baseline that must let tracking go on. Each other record is a copy with one field
    // changed, so the end found in its row can only come from that field.
    ST_QXSDETAILINFO same = Online();
    same.version = "3.1";
    ST_QXSDETAILINFO newer = same;
    newer.version = "3.2";
    ST_QXSDETAILINFO failedAt = same;
    failedAt.last_update_failed_at = "2025-01-01 00:00:00";
    ST_QXSDETAILINFO failedCode = same;
    failedCode.last_update_failure_code = 104;
    ST_QXSDETAILINFO offline = same;
    offline.online = false;
    ST_QXSDETAILINFO noLogon = same;
    noLogon.logon_now = -2;
    ST_QXSDETAILINFO busy = same;
    busy.sessions[0].push_back({"bob", "t"});
    const Case cases[] = {
        {"unchanged", "3.1", same, UpdateEnd::kContinue, -1},
        {"new version", "3.1", newer, UpdateEnd::kVersionChanged, -1},
        {"failure time", "3.1", failedAt, UpdateEnd::kFailureChanged, -1},
        {"failure code", "3.1", failedCode, UpdateEnd::kFailureChanged, -1},
        {"offline", "3.1", offline, UpdateEnd::kUnavailable, 105},
        {"no logon information", "3.1", noLogon, UpdateEnd::kUnavailable, 103},
        {"in a session", "3.1", busy, UpdateEnd::kUnavailable, 102},
    };
    for (const Case& c : cases) {
        // Starts at -1, the value expected in rows that end for another reason than
        // unavailability. The other three codes, 105, 103 and 102, are ones that
        // ComposeUpdateStatusText turns into a message.
        int status = -1;
        EXPECT_EQ(ParseUpdateResult(c.shown, c.detail, "", status), c.end) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
}

}  // namespace
