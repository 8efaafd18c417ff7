/*
 * Finds the client whose session started first by reading each start time and keeping the
 * smallest. The comparison uses wall-clock seconds worked out by arithmetic, and only the winner's
 * text goes through mktime. Both public readers parse with ReadFields, so they agree on which
 * texts have the right form.
 */
#include "mainwindow/DisconnectSessionChoice.h"

#include <QJsonArray>
#include <QJsonValue>
#include <ctime>

namespace {

// strptime stops at a NUL, so text hidden behind one would pass unnoticed; it is refused first.
// The end check then rejects trailing characters.
bool ReadFields(const std::string& text, std::tm& tm) {
    if (text.empty() || text.find('\0') != std::string::npos)
        return false;
    tm = std::tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return end && *end == '\0';
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and
    // doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool ReadSessionStartWallClock(const std::string& text, int64_t& seconds) {
    std::tm tm{};
    if (!ReadFields(text, tm))
        return false;
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    const int64_t days =
        DaysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                      static_cast<unsigned>(tm.tm_mday));
    seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return true;
}

bool ReadSessionStartTime(const std::string& text, int64_t& seconds) {
    std::tm tm{};
    if (!ReadFields(text, tm))
        return false;
    // The service writes local time; let the C library decide daylight time.
    tm.tm_isdst = -1;
    // mktime may rewrite the fields, so the copy keeps the date as it was read.
    const std::tm copy = tm;
    const time_t value = mktime(&tm);
    if (value == static_cast<time_t>(-1) &&
        !(copy.tm_year == 69 && copy.tm_mon == 11 && copy.tm_mday == 31))
        return false;
    seconds = static_cast<int64_t>(value);
    return true;
}

DisconnectChoice ChooseDisconnectClient(const QJsonObject& data) {
    DisconnectChoice choice;
    int64_t earliestWall = 0;
    const QJsonValue clients = data.value(QStringLiteral("clients_with_sessions"));
    if (!clients.isArray())
        return choice;
    for (const QJsonValue& clientValue : clients.toArray()) {
        const QJsonObject client = clientValue.toObject();
        const QJsonValue uuidValue = client.value(QStringLiteral("qxc_dev_uuid"));
        // A client without a string UUID still competes, with an empty one.
        const std::string uuid =
            uuidValue.isString() ? uuidValue.toString().toStdString() : std::string();
        const QJsonValue sessions = client.value(QStringLiteral("sessions"));
        if (!sessions.isArray())
            continue;
        for (const QJsonValue& sessionValue : sessions.toArray()) {
            const QJsonValue start = sessionValue.toObject().value(QStringLiteral("start_time"));
            if (!start.isString())
                continue;
            const std::string text = start.toString().toStdString();
            int64_t wall = 0;
            if (!ReadSessionStartWallClock(text, wall))
                continue;
            // Local times keep their order as wall-clock counts (outside the
            // repeated hour when clocks go back, where local time itself is
            // ambiguous), so the zone is asked only for the winner below.
            if (!choice.chosen || wall < earliestWall) {
                choice.chosen = true;
                earliestWall = wall;
                choice.uuid = uuid;
                choice.start_text = text;
            }
        }
    }
    // If the zone conversion fails, the wall-clock count stands in, so the choice is kept with a
    // start time that ignores the zone.
    if (choice.chosen && !ReadSessionStartTime(choice.start_text, choice.start_seconds))
        choice.start_seconds = earliestWall;
    return choice;
}
