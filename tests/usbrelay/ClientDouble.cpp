// The client double as a program of its own, so that it can run as another
// user or be installed where the client program lives. It connects to the
// service's abstract socket, sends one JSON command and reports what came
// back:
//   usbrelay_client <socket name> <json text> [wait ms]
// Prints the reply text and exits 0; exits 2 when the service closed the
// connection without a reply, 3 when nothing came in time, 1 when it could
// not connect.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ServiceClient.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <socket name> <json> [wait ms]\n", argv[0]);
        return 64;
    }
    const int waitMs = argc > 3 ? std::atoi(argv[3]) : 3000;
    usbrelay::ServiceClient client;
    if (!client.Connect(argv[1], 2000))
        return 1;
    const auto request = nlohmann::json::parse(argv[2], nullptr, false);
    if (request.is_discarded() || !request.contains("cmd"))
        return 64;
    client.Command(request);
    const int cmd = -request["cmd"].get<int>();
    auto reply = client.TakeReply(cmd, waitMs);
    if (reply) {
        std::printf("%s\n", reply->dump().c_str());
        return 0;
    }
    return client.closed() ? 2 : 3;
}
