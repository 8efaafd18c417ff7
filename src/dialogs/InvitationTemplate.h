#pragma once
// One e-mail invitation template as the invitation dialog keeps it.
#include <string>

struct InvitationTemplate {
    int id = 0;  // the service's id; 0 when the reply had none
    std::string name;
    std::string subject;
    std::string text;        // plain text, never markup
    std::string updated_at;  // only orders the custom templates
};
