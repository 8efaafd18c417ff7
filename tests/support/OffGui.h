#pragma once
// Runs a blocking step the way the program runs it: on a thread of its own,
// never on the GUI thread (the test's main thread, once it has made its
// application object). The GUI thread serves its queued calls meanwhile, as
// it does while the program's worker runs, so results the step hands back by
// queued calls arrive. Gives back what `f` returned, or rethrows here what it
// threw.
#include <QCoreApplication>
#include <chrono>
#include <future>
#include <utility>
#include "ServeEvents.h"

namespace testsupport {

template <typename F>
auto OffGui(F&& f) -> decltype(f()) {
    auto run = std::async(std::launch::async, std::forward<F>(f));
    while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        testsupport::ServeEventsBriefly();
    return run.get();
}

}  // namespace testsupport
