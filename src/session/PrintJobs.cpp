/*
 * Counts print jobs as reserved places plus registered paths under one mutex; a job goes from
 * Reserve to Register and then Finish, or to Cancel if its document cannot be written.
 */
#include "session/PrintJobs.h"

#include "common/PackageFiles.h"

namespace printjobs {

bool Ledger::Reserve() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reserved_ + jobs_.size() >= kMaxWaitingJobs)
        return false;
    ++reserved_;
    return true;
}

void Ledger::Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reserved_ > 0)
        --reserved_;
}

void Ledger::Register(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reserved_ > 0)
        --reserved_;
    // The place moves from the counter to the set under one lock, so 1 reserved and 2 registered
    // becomes 0 and 3, still three held.
    jobs_.insert(path);
}

void Ledger::Finish(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.erase(path) == 0)
            return;
    }
    // Deletion runs after the lock is released, so slow disk work does not hold up other jobs.
    packagefiles::RemoveFileAndFolder(path);
}

size_t Ledger::Waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reserved_ + jobs_.size();
}

Ledger& Jobs() {
    static Ledger ledger;
    return ledger;
}

}  // namespace printjobs
