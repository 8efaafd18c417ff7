#pragma once
// The moments one video frame passes on its way from the wire to the screen,
// so that a measurement can say which stage a frame's latency went to. The
// times travel with the frame (intake packet, encoded buffer, decoded frame)
// and are taken only while measuring is switched on: otherwise each mark
// costs one relaxed atomic load and nothing is written.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace framestages {

enum Stage : int {
    kFirstBytes = 0,  // the receive thread handed over the packet's header
    kWhole,           // the packet's last byte arrived: cut out and queued for the intake
    kDecodeStart,     // the decode thread took the packet (examination and decode follow)
    kDecoded,         // the decoder handed out the picture
    kUploaded,        // the window uploaded the picture's planes
    kStageCount
};

// steady_clock nanoseconds (CLOCK_MONOTONIC, the clock a sender's own time
// stamps can be compared with); 0 where a mark was not taken.
struct Marks {
    int64_t ns[kStageCount] = {};
};

inline std::atomic<bool> gMeasuring{false};

inline bool Measuring() {
    return gMeasuring.load(std::memory_order_relaxed);
}

inline void SetMeasuring(bool on) {
    gMeasuring.store(on, std::memory_order_relaxed);
}

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the mark while measuring; a no-op otherwise.
inline void Mark(Marks& marks, Stage stage) {
    if (Measuring())
        marks.ns[stage] = NowNs();
}

}  // namespace framestages
