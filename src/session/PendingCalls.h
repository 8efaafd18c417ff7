#pragma once
// Objects whose full behaviour arrives later (media player, file-transfer
// engine, file manager, USB helpers, statistics records) keep small bodies
// that only record that the session called them. Tests install a hook to
// see those calls; without one nothing is recorded.
#include <functional>
#include <string>

void RecordPendingCall(const std::string& call);
// An empty function removes the hook.
void SetPendingCallHookForTest(std::function<void(const std::string&)> hook);
