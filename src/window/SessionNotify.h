#pragma once
// The notices the session asks its windows to show through ShowUI, passed
// by value through queued calls.
#include <QMetaType>
#include <cstdint>

enum SESSION_NOTIFY_UI_WPARAM : uint32_t {
    // The remote side offers to log in without a password: a non-zero value
    // shows the login notice, 0 hides it.
    SESSION_NOTIFY_UI_LOGIN_NOTICE = 2,
    // The remote side reports a status code; the banner shows its texts.
    SESSION_NOTIFY_UI_UAC_STATUS = 3,
};
Q_DECLARE_METATYPE(SESSION_NOTIFY_UI_WPARAM)
