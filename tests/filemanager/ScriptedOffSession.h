#pragma once
// A file session whose relay probe and authentication answer as scripted;
// nothing goes on the network. Its steps run on the window's connect worker,
// so what the test reads and sets is atomic.
#include <atomic>
#include <memory>

#include "common/ConnectionInfo.h"
#include "filemanager/ProgramFileTransfer.h"
#include "session/OffSession.h"

namespace fmtest {

class ScriptedOffSession : public OffSession {
public:
    static std::shared_ptr<ScriptedOffSession> Make(const ConnectionInfo& info) {
        return Adopt(new ScriptedOffSession(info));
    }
    int RequestPassword(int) override { return 0; }
    int ProbeRelayServer() override {
        ++probes;
        return probeAnswer.load();
    }
    int AuthCheck(unsigned) override { return 0; }
    std::atomic<int> probes{0};
    std::atomic<int> probeAnswer{1410};

private:
    explicit ScriptedOffSession(const ConnectionInfo& info) : OffSession(info, nullptr, ProgramSessionParts()) {}
};

}  // namespace fmtest
