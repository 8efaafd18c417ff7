// The team reply.
#include "ClientData.h"
#include "ZNBService.h"
#include "common/GlobalObjects.h"
#include "common/JsonParserHelper.h"

void ZNBService::HandleTeamAPIResult(const QJsonObject& reply, int code) {
    // Failure leaves as a std::string, not a std::exception, so callers must catch that type.
    if (code != 20200)
        throw std::string("Unexpected error");
    if (!JsonParserHelper::GetValue(reply, "data"))
        return;
    const QJsonObject data = reply.value("data").toObject();
    std::vector<TeamInfo> teams;
    const std::pair<const char*, int> kinds[] = {{"teamline_team", 1}, {"support_team", 2}};
    for (const auto& [key, kind] : kinds) {
        // A missing key adds no entry: data with only support_team yields one team, of kind 2.
        if (!JsonParserHelper::GetValue(data, key))
            continue;
        TeamInfo team;
        team.kind = kind;
        team.type_name = key;
        ReadTeamInfo(data.value(key).toObject(), team);
        teams.push_back(team);
    }
    // Reached even when no team was found; if the store is already gone, the result is dropped.
    if (auto store = GetClientData().lock())
        store->UpdateTeams(account_name_.toStdString(), teams, false);
}
