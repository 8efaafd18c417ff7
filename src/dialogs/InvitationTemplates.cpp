/*
 * Merges service replies into the stored templates and turns that state into the rows of a list.
 * ApplyReply is the one place that changes the state; Entries, Global and Custom read what it
 * left. Rows carry an id as their data, and a custom row's id leads back to its template through
 * Custom.
 */
#include "dialogs/InvitationTemplates.h"

#include <QJsonArray>
#include <QJsonValue>
#include <algorithm>
#include <unordered_map>

const char InvitationTemplates::kGlobalName[] = "Global Template";
const char InvitationTemplates::kLocalName[] = "Saved Local Template";
const char InvitationTemplates::kNewName[] = "New Invitation Template";

namespace {

// A missing key or a value that is not a string gives an empty string, not a failure.
std::string Text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

InvitationTemplate ReadTemplate(const QJsonObject& o) {
    InvitationTemplate t;
    t.id = o.value(QLatin1String("id")).toInt(0);
    t.name = Text(o, "name");
    t.subject = Text(o, "subject");
    t.text = Text(o, "text");
    t.updated_at = Text(o, "updated_at");
    return t;
}

}  // namespace

bool InvitationTemplates::ApplyReply(const QJsonObject& reply) {
    const QJsonValue dataValue = reply.value(QLatin1String("data"));
    if (!dataValue.isObject())
        return false;
    const QJsonObject data = dataValue.toObject();

    // Only the texts are taken here, so the id of global_ stays 0.
    const QJsonValue own = data.value(QLatin1String("corvantis_template"));
    if (own.isObject()) {
        global_.subject = Text(own.toObject(), "subject");
        global_.text = Text(own.toObject(), "text");
        global_.name = kGlobalName;
    }
    const QJsonValue team = data.value(QLatin1String("team_templates"));
    // Absent keeps the old list, but a null or any other non-array value empties it, because
    // toArray() then returns an empty array.
    if (!team.isUndefined()) {
        team_.clear();
        for (const QJsonValue& v : team.toArray()) {
            InvitationTemplate t = ReadTemplate(v.toObject());
            t.name = kGlobalName;
            t.updated_at.clear();
            team_.push_back(std::move(t));
        }
    }
    // Unlike the two lists, a null here also keeps the earlier value.
    const QJsonValue allow = data.value(QLatin1String("allow_customization"));
    if (!allow.isUndefined() && !allow.isNull())
        allowCustomization_ = allow.toBool();
    const QJsonValue custom = data.value(QLatin1String("customized_templates"));
    if (!custom.isUndefined()) {
        custom_.clear();
        // A repeated id replaces the earlier one, as a map by id would: one
        // id must never stand for two list entries.
        std::unordered_map<int, size_t> at;
        for (const QJsonValue& v : custom.toArray()) {
            InvitationTemplate t = ReadTemplate(v.toObject());
            // The size before the push is the index the new template will get. For ids 5, 7, 5 the
            // map holds 5 at 0 and 7 at 1, and the third item overwrites slot 0. Templates without
            // an id all share 0, so the last of them stays.
            const auto [it, added] = at.emplace(t.id, custom_.size());
            if (added)
                custom_.push_back(std::move(t));
            else
                custom_[it->second] = std::move(t);
        }
    }
    return true;
}

std::vector<InvitationTemplates::Entry> InvitationTemplates::Entries(bool hasLocalMessage) const {
    std::vector<Entry> entries;
    if (!team_.empty())
        entries.push_back({QString::fromLatin1(kGlobalName), kGlobalId, true, false});
    if (hasLocalMessage)
        entries.push_back({QString::fromLatin1(kLocalName), kLocalId, true, false});
    if (allowCustomization_) {
        // Sorting pointers leaves custom_ itself in reply order.
        std::vector<const InvitationTemplate*> order;
        order.reserve(custom_.size());
        for (const auto& t : custom_)
            order.push_back(&t);
        // Newest first; equal times keep the reply's order.
        std::stable_sort(order.begin(), order.end(),
                         [](const InvitationTemplate* a, const InvitationTemplate* b) {
                             // Compares the times as text, so the order is by date only if the
                             // strings sort that way; an empty time goes last.
                             return a->updated_at > b->updated_at;
                         });
        for (const InvitationTemplate* t : order)
            entries.push_back({QString::fromStdString(t->name), t->id, true, false});
    }
    // The separator needs a row above it; with no templates the list is just the last entry.
    if (!entries.empty())
        entries.push_back({QString(), 0, false, true});
    entries.push_back({QString::fromLatin1(kNewName), kNewId, allowCustomization_, false});
    return entries;
}

std::optional<int> InvitationTemplates::SavedId(const QJsonObject& reply) {
    const QJsonValue data = reply.value(QLatin1String("data"));
    if (!data.isObject())
        return std::nullopt;
    // A "data" object without a usable id gives 0, which is distinct from nullopt.
    return data.toObject().value(QLatin1String("id")).toInt(0);
}

InvitationTemplate InvitationTemplates::Global() const {
    return team_.empty() ? global_ : team_.front();
}

// The pointer goes into custom_: do not hold it across an ApplyReply, which may rebuild that
// vector.
const InvitationTemplate* InvitationTemplates::Custom(int id) const {
    for (const auto& t : custom_)
        if (t.id == id)
            return &t;
    return nullptr;
}
