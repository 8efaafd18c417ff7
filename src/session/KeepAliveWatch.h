#pragma once
// The keep-alive watch's rule, apart from its thread: the last ten gaps since
// the agent's latest keep-alive reply decide the poor-connection indicator,
// and one gap of a minute gives the lost-connection notice once until the
// next reply. A link over which records still arrive is not lost: a reply
// waits behind everything the agent sent before it, and working through a
// long burst of records can take longer than the minute.
#include <cstdint>
#include <deque>
#include <limits>

class KeepAliveWatch {
public:
    static constexpr size_t kWindow = 10;
    static constexpr uint64_t kPoorAverageMs = 2000;   // on at or above
    static constexpr uint64_t kGoodAverageMs = 500;    // off at or below
    static constexpr uint64_t kLostGapMs = 60000;      // notice at or above

    struct Actions {
        bool poorOn = false;
        bool poorOff = false;
        bool lost = false;
    };

    // One turn with the gap now - last reply and the time since the agent's
    // latest record of any kind (none yet: the largest value). poorShown and
    // lostShown are the session's flags as they stand; the caller applies
    // the actions to them.
    Actions Step(uint64_t gapMs, bool poorShown, bool lostShown,
                 uint64_t quietMs = std::numeric_limits<uint64_t>::max()) {
        if (gaps_.size() >= kWindow) {
            sum_ -= gaps_.front();
            gaps_.pop_front();
        }
        gaps_.push_back(gapMs);
        sum_ += gapMs;
        const uint64_t average = sum_ / gaps_.size();
        Actions a;
        if (average >= kPoorAverageMs) {
            // Repeats on every turn while it holds, as the window expects.
            a.poorOn = gaps_.size() == kWindow;
        } else if (average <= kGoodAverageMs && poorShown) {
            a.poorOff = true;
        }
        a.lost = gapMs >= kLostGapMs && quietMs >= kLostGapMs && !lostShown;
        return a;
    }
    size_t Samples() const { return gaps_.size(); }
    uint64_t Sum() const { return sum_; }

private:
    std::deque<uint64_t> gaps_;
    uint64_t sum_ = 0;
};
