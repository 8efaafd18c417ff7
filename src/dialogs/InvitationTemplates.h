#pragma once
// What the service told the invitation dialog about its templates, and the
// list the dialog builds from it. Pure functions of the reply and the earlier
// state, so the fuzz target drives exactly what the dialog runs.
#include <QJsonObject>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "dialogs/InvitationTemplate.h"

class InvitationTemplates {
public:
    // Item data of the list's fixed entries; any other value is a custom id.
    static constexpr int kGlobalId = -1;
    static constexpr int kLocalId = -2;
    static constexpr int kNewId = -3;
    static const char kGlobalName[];
    static const char kLocalName[];
    static const char kNewName[];

    // One list entry: a separator has no text and no data.
    struct Entry {
        QString text;
        int data = 0;
        bool enabled = true;
        bool separator = false;
    };

    // Takes a template reply. False (nothing changed) without a "data"
    // object; each key of "data" that is absent leaves its earlier value.
    bool ApplyReply(const QJsonObject& reply);
    // The list: the global entry when there are team templates, the saved
    // local one when `hasLocalMessage`, the custom templates newest first
    // when customization is allowed, a separator, and "New Invitation
    // Template" (disabled without customization).
    std::vector<Entry> Entries(bool hasLocalMessage) const;
    // The id a successful create or update names; nullopt when the reply
    // has no "data" object.
    static std::optional<int> SavedId(const QJsonObject& reply);

    // The template the global entry shows: the first team template in reply
    // order, else the service's own.
    InvitationTemplate Global() const;
    const InvitationTemplate* Custom(int id) const;
    size_t CustomCount() const { return custom_.size(); }
    bool CustomizationAllowed() const { return allowCustomization_; }

private:
    InvitationTemplate global_;
    std::vector<InvitationTemplate> team_;    // reply order
    std::vector<InvitationTemplate> custom_;  // reply order, one per id
    bool allowCustomization_ = false;
};
