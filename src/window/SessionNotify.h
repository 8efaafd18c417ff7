#pragma once
// The notices the session asks its windows to show through ShowUI; the
// kinds are the session's own (session/SessionListeners.h).
#include <QMetaType>

#include "session/SessionListeners.h"

Q_DECLARE_METATYPE(SESSION_NOTIFY_UI_WPARAM)
