// A template reply, then a second one over the state the first left (absent
// keys keep earlier values), then the list and every look-up the dialog
// makes. Also the create/update id reader on the same object.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

#include "dialogs/InvitationTemplates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte splits the input into two replies.
    const size_t split = size > 0 ? (data[0] * size) / 256 : 0;
    const QByteArray first(reinterpret_cast<const char*>(data), static_cast<int>(split));
    const QByteArray second(reinterpret_cast<const char*>(data) + split,
                            static_cast<int>(size - split));
    InvitationTemplates templates;
    for (const QByteArray& text : {first, second}) {
        const QJsonObject reply = QJsonDocument::fromJson(text).object();
        templates.ApplyReply(reply);
        (void)InvitationTemplates::SavedId(reply);
        for (bool local : {false, true}) {
            for (const auto& entry : templates.Entries(local)) {
                if (!entry.separator)
                    (void)templates.Custom(entry.data);
            }
        }
        (void)templates.Global();
        (void)templates.CustomCount();
    }
    return 0;
}
