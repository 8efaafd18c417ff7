// Choosing the client to disconnect from the service's "data" object, in two
// time zones: the start times are local time, so the choice must not depend
// on the zone, only on the order of the times.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <cstdlib>
#include <ctime>
#include <string>

#include "mainwindow/DisconnectSessionChoice.h"

namespace {

// Text that doesn't parse gives a null document whose object() is empty. A typo in a row's JSON
// therefore reads as data without any keys.
QJsonObject Data(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

struct ChoiceCase {
    const char* name;
    const char* data;
    // False means no session gave a usable time, and the row then expects both texts empty. An
    // empty uuid alone doesn't mean that: two rows below expect a choice with an empty uuid.
    bool chosen;
    const char* uuid;
    const char* start;
};

// Within a client the oldest session counts, wherever it stands in the list. In the third row
// C-B's second session, 08:59:59, beats C-A's 09:00:00 by one second, though C-B's first is the
// latest of all. On a tie the client listed first stays chosen.
const ChoiceCase kCases[] = {
    {"earlier first",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 10:00:00"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:01"}]}]})",
     true, "C-A", "2026-03-01 10:00:00"},
    {"earlier second",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 10:00:01"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})",
     true, "C-B", "2026-03-01 10:00:00"},
    {"older of two sessions counts",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 09:00:00"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 12:00:00"},
                                         {"start_time":"2026-03-01 08:59:59"}]}]})",
     true, "C-B", "2026-03-01 08:59:59"},
    {"equal times keep the first",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"2026-03-01 10:00:00"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})",
     true, "C-A", "2026-03-01 10:00:00"},
    {"numeric start ignored",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":1}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})",
     true, "C-B", "2026-03-01 10:00:00"},
    {"no readable time",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":"C-A","sessions":[{"start_time":"yesterday"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":""},{"start_time":null}]},
        {"qxc_dev_uuid":"C-C","sessions":[{"start_time":"2026-03-01 10:00:00 junk"}]}]})",
     false, "", ""},
    {"no clients key", R"({"other":[]})", false, "", ""},
    {"clients not an array", R"({"clients_with_sessions":{"qxc_dev_uuid":"C-A"}})", false, "",
     ""},
    {"oldest without uuid is chosen with an empty one",
     R"({"clients_with_sessions":[
        {"sessions":[{"start_time":"2026-03-01 09:00:00"}]},
        {"qxc_dev_uuid":"C-B","sessions":[{"start_time":"2026-03-01 10:00:00"}]}]})",
     true, "", "2026-03-01 09:00:00"},
    {"uuid of the wrong type reads empty",
     R"({"clients_with_sessions":[
        {"qxc_dev_uuid":7,"sessions":[{"start_time":"2026-03-01 09:00:00"}]}]})",
     true, "", "2026-03-01 09:00:00"},
};

// Sets TZ for the whole process while it lives and puts the former state back at the end. Each
// change is followed by tzset(), which makes the C library take up the new zone.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied at once, because the setenv() below may invalidate the pointer getenv() returned.
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        // An unset TZ has to be unset again: an empty value would not bring back the system's
        // default zone.
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace

TEST(DisconnectChoice, TableInTwoZones) {
    for (const char* zone : {"UTC", "Asia/Tokyo"}) {
        // Ends with each pass, so the Tokyo pass again saves the caller's zone and not the UTC of
        // the pass before.
        ZoneGuard guard(zone);
        for (const ChoiceCase& c : kCases) {
            SCOPED_TRACE(std::string(zone) + ": " + c.name);
            const DisconnectChoice choice = ChooseDisconnectClient(Data(c.data));
            EXPECT_EQ(choice.chosen, c.chosen);
            EXPECT_EQ(choice.uuid, c.uuid);
            EXPECT_EQ(choice.start_text, c.start);
        }
    }
}

TEST(DisconnectChoice, StartTimeIsLocal) {
    int64_t utc = 0;
    int64_t tokyo = 0;
    {
        ZoneGuard guard("UTC");
        ASSERT_TRUE(ReadSessionStartTime("2026-03-01 10:00:00", utc));
    }
    {
        ZoneGuard guard("Asia/Tokyo");
        ASSERT_TRUE(ReadSessionStartTime("2026-03-01 10:00:00", tokyo));
    }
    // Tokyo is nine hours ahead all year: 10:00 there is 01:00 UTC, so the UTC reading is larger
    // by 9 * 3600 = 32400 seconds.
    EXPECT_EQ(utc - tokyo, 9 * 3600);
    int64_t ignored = 0;
    // The format must match as a whole: a missing time, a "T" for the space, month 13 and one
    // trailing character each fail.
    for (const char* bad : {"", "2026-03-01", "2026-03-01T10:00:00", "2026-13-01 10:00:00",
                            "2026-03-01 10:00:00x"})
        EXPECT_FALSE(ReadSessionStartTime(bad, ignored)) << bad;
}
