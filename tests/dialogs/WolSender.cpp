// Sends wake-on-LAN packets through the real sender: one target per four
// arguments (MAC, IP, mask, port), all through one instance (one socket), as
// a wake-up does. Used by the namespace test.
#include <cstdlib>

#include "dialogs/WakeOnLan.h"

int main(int argc, char** argv) {
    WakeOnLan sender;
    for (int i = 1; i + 3 < argc; i += 4) {
        sender.SetTarget(argv[i], argv[i + 1], argv[i + 2], std::atoi(argv[i + 3]));
        sender.Send();
    }
    return 0;
}
