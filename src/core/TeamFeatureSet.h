#pragma once
// Reads one feature of a team out of the team's feature JSON text, by
// feature id 0 to 60. Keeps nothing: the text is parsed on every look-up.
#include <array>
#include <string>

// Feature keys by feature id. Ids 38 to 60 are the attended-support variants
// of features of the first group.
inline constexpr int kTeamFeatureCount = 61;
extern const std::array<const char*, kTeamFeatureCount> kTeamFeatureKeys;

// First and last id of the attended-support features.
inline constexpr int kFirstSupportFeatureId = 38;
inline constexpr int kLastSupportFeatureId = 60;

class TeamFeatureSet {
public:
    TeamFeatureSet() = default;
    virtual ~TeamFeatureSet() = default;

    // An id above 60 names no key: false, 0, and presence true (the caller
    // only asks once it has chosen an existing team). A negative id, a text
    // that is not a JSON object, or an empty object: false, 0, false.
    bool GetFeatureBool(int id, const std::string& featureJson) const;
    int GetFeatureInt(int id, const std::string& featureJson) const;
    // A key present with the value null counts as present.
    bool HasFeature(int id, const std::string& featureJson) const;
};
