#include "ftc/DataChannelClock.h"

#include <chrono>

#include "common/Formatting.h"

namespace {

class SteadyClock : public DataChannelClock {
public:
    uint64_t NowMs() override {
        using namespace std::chrono;
        return static_cast<uint64_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    int64_t EpochMs() override { return GetEpochMs(); }
    bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint32_t ms,
                 const std::function<bool()>& pred) override {
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};

}  // namespace

std::shared_ptr<DataChannelClock> SteadyDataChannelClock() {
    // Never destroyed: data channels may still wait on it on the thread that
    // ends sessions while the process exits.
    static const auto* clock = new std::shared_ptr<DataChannelClock>(std::make_shared<SteadyClock>());
    return *clock;
}
