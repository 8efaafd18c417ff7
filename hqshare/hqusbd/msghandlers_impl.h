#pragma once
// The handlers of received messages, one per type; the dispatcher calls
// them only after the request passed Msghandler_checkRequest.
#include <cstdint>

#include "usbmsg.h"

typedef void (*MSG_HANDLER_FN)(uint16_t connectionId, MSG_HEADER* msg);
void Msghandler_fillHandlers(MSG_HANDLER_FN* map);

// Nickname list edits (serialised), used by the nickname worker: removes
// every entry that the request replaces, then adds the requested one.
void Msghandler_applyNickname(const MSG_HEADER* request);
// The nickname of the first entry the request would replace (64 bytes).
void Msghandler_currentNickname(const MSG_HEADER* request, char* buffer);
