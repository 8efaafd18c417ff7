#include "common/Abandoned.h"

#include <mutex>
#include <vector>

#include "common/Logger.h"

namespace {

struct Kept {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::shared_ptr<void>>> items;
};

// Never destroyed: what it holds is used by threads that may outlive every
// destructor of the process.
Kept& State() {
    static Kept* kept = new Kept;
    return *kept;
}

}  // namespace

namespace abandoned {

void Keep(const std::string& what, std::shared_ptr<void> object) {
    LOG_WARN("{} did not end in time; it is left to the end of the process", what);
    Kept& kept = State();
    std::lock_guard<std::mutex> lock(kept.mutex);
    kept.items.emplace_back(what, std::move(object));
}

bool Any() {
    Kept& kept = State();
    std::lock_guard<std::mutex> lock(kept.mutex);
    return !kept.items.empty();
}

std::string What() {
    Kept& kept = State();
    std::lock_guard<std::mutex> lock(kept.mutex);
    std::string text;
    for (const auto& item : kept.items)
        text += (text.empty() ? "" : ", ") + item.first;
    return text;
}

}  // namespace abandoned
