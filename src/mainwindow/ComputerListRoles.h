#pragma once
// Item data roles of the computer list's model. Group rows carry the name
// and group roles; computer rows carry the record and favourite roles. The
// delegate tells group rows from computer rows by whether GroupIdRole is set.
#include <Qt>

namespace computerlist {

constexpr int ItemNameRole = Qt::UserRole + 10;         // 266: group or computer name
constexpr int GroupNameRole = Qt::UserRole + 20;        // 276: group rows only
constexpr int GroupIdRole = Qt::UserRole + 30;          // 286: tag id in decimal, or "Default Group"
constexpr int QxsInstanceInfoRole = Qt::UserRole + 87;  // 343: the computer's QxsInstanceInfo
constexpr int FavoriteRole = Qt::UserRole + 88;         // 344: whether the computer is a favourite

// The title of the group that holds computers without a known first tag.
constexpr const char* kDefaultGroup = "Default Group";

}  // namespace computerlist
