// The team reply, and the team entries the team and feature replies share.
#include "core/ClientData.h"
#include "cloud/ZNBService.h"
#include "core/GlobalObjects.h"
#include "common/JsonParserHelper.h"

// Only 20200 counts as success. A successful reply without "data" returns early, leaving the
// stored teams as they were.
void ZNBService::HandleTeamAPIResult(const QJsonObject& reply, int code) {
    if (code != 20200)
        throw std::string("Unexpected error");
    if (!JsonParserHelper::GetValue(reply, "data"))
        return;
    const std::vector<TeamInfo> teams =
        ReadTeams(reply.value("data").toObject(), &ZNBService::ReadTeamInfo);
    // The client data is held weakly: if it is already gone, the teams just read are dropped.
    if (auto store = GetClientData().lock())
        store->UpdateTeams(account_name_.Get().toStdString(), teams, false);
}

// Tries both keys in a fixed order, so the result holds zero to two entries, the "teamline_team"
// one first. A key that is missing, or whose object the reader turns down, is skipped without an
// error.
std::vector<TeamInfo> ZNBService::ReadTeams(const QJsonObject& data,
                                            bool (*read)(const QJsonObject&, TeamInfo&)) {
    std::vector<TeamInfo> teams;
    const std::pair<const char*, int> kinds[] = {{"teamline_team", 1}, {"support_team", 2}};
    for (const auto& [key, kind] : kinds) {
        if (!JsonParserHelper::GetValue(data, key))
            continue;
        TeamInfo team;
        if (!read(data.value(key).toObject(), team))
            continue;
        team.kind = kind;
        team.type_name = key;
        teams.push_back(team);
    }
    return teams;
}
