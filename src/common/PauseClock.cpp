#include "common/PauseClock.h"

#include <chrono>

namespace {

class SteadyPauses : public IPauseClock {
public:
    bool Pause(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int ms,
               const std::function<bool()>& done) override {
        return cv.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
};

}  // namespace

std::shared_ptr<IPauseClock> SteadyPauseClock() {
    // Never destroyed: the push thread may still pause on it while the
    // process exits.
    static const auto* clock = new std::shared_ptr<IPauseClock>(std::make_shared<SteadyPauses>());
    return *clock;
}
