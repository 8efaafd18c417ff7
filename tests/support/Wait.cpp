#include "Wait.h"

#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             const std::function<void()>& between) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace testsupport
