/*
 * Wraps an eventfd that Fire makes readable, and keeps a per-thread stack of signals from which
 * ThreadFds collects the descriptors a blocking call should poll.
 */
#include "common/AbortSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace {
thread_local std::vector<const AbortSignal*> t_scopes;
}  // namespace

AbortSignal::AbortSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

AbortSignal::~AbortSignal() {
    if (fd_ >= 0)
        close(fd_);
}

void AbortSignal::Fire() {
    // The exchange lets only the first caller write; fired_ is set even when there is no
    // descriptor.
    if (fired_.exchange(true) || fd_ < 0)
        return;
    // Never read back: the counter stays above zero, so the descriptor stays
    // readable for every later poll.
    const uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
}

AbortSignal::ThreadScope::ThreadScope(std::shared_ptr<const AbortSignal> signal)
    : signal_(std::move(signal)) {
    if (signal_)
        t_scopes.push_back(signal_.get());
}

AbortSignal::ThreadScope::~ThreadScope() {
    if (!signal_)
        return;
    // Searches from the innermost scope, so nested scopes of one signal each remove one entry.
    // next(it).base() is the forward iterator to the element found.
    const auto it = std::find(t_scopes.rbegin(), t_scopes.rend(), signal_.get());
    if (it != t_scopes.rend())
        t_scopes.erase(std::next(it).base());
}

std::vector<int> AbortSignal::ThreadFds() {
    std::vector<int> fds;
    for (const AbortSignal* signal : t_scopes)
        if (signal->Fd() >= 0)
            fds.push_back(signal->Fd());
    return fds;
}
