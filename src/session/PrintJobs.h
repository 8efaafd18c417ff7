#pragma once
// The print jobs a remote computer has handed us that are not over yet: a
// document written to a folder of its own, and the viewer that shows it
// while it runs. One ledger for the whole program, since the documents of
// every session fill the same memory-backed runtime folder and each one
// opens a viewer on the user's desktop. A job takes a place before its
// document is copied, and gives it back when its viewer ends (or could not
// start), which also removes the document and its folder.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace printjobs {

// A user prints one document at a time and looks at it before the next;
// four open viewers is already a desk full of them. Jobs beyond this wait
// nowhere: they are refused until a viewer is closed.
constexpr size_t kMaxWaitingJobs = 4;
// The largest document copied out of a package. A print job of hundreds of
// scanned pages stays well below it; the runtime folder is usually in
// memory, so the jobs' total is bounded by kMaxWaitingJobs times this.
constexpr uint64_t kMaxDocumentBytes = 256ull << 20;

class Ledger {
public:
    // Takes a place for one more job; false when kMaxWaitingJobs are held.
    bool Reserve();
    // Gives back a place whose document could not be written.
    void Cancel();
    // The reserved place now belongs to the document at path.
    void Register(const std::string& path);
    // The job of path is over: its document and folder are removed and its
    // place is free. A path the ledger does not hold is left alone.
    void Finish(const std::string& path);
    // Places held: reserved ones and registered jobs.
    size_t Waiting();

private:
    std::mutex mutex_;
    size_t reserved_ = 0;
    std::set<std::string> jobs_;
};

// The program's one ledger.
Ledger& Jobs();

}  // namespace printjobs
