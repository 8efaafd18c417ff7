#pragma once
// Objects that exist once per process, made on first use and handed out as
// weak pointers: lock one for a single use and never keep it longer. Each
// accessor creates under its own mutex, so threads reaching one for the first
// time at once share one object, and a failed creation is tried again on the
// next call.
#include <memory>

class ClientData;
class Xcb;

std::weak_ptr<ClientData> GetClientData();

// Connects to the default display on first use. Without a usable X
// connection the process ends with status 1 after "Xcb connect failed" is
// logged.
std::weak_ptr<Xcb> GetXcb();
void ReleaseXcb();
