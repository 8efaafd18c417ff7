#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace tsanfilter {

// One memory access of a thread-sanitizer race report: the file name of the
// module of each frame, innermost first (frame 0 may be the sanitizer's own
// interceptor when the access was a malloc, free, new or delete).
//
// Fixed storage, views only: the filter runs inside the sanitizer's report,
// which may come from a thread that is ending (its thread-local memory being
// freed), where allocating memory crashes the sanitizer's allocator. The
// names it views must outlive it.
class ModuleStack {
public:
    static constexpr std::size_t kMaxFrames = 64;

    ModuleStack() = default;
    ModuleStack(std::initializer_list<std::string_view> modules) {
        for (std::string_view module : modules)
            push_back(module);
    }
    // Frames past the capacity are left out.
    void push_back(std::string_view module) {
        if (size_ < kMaxFrames)
            frames_[size_++] = module;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view operator[](std::size_t i) const { return frames_[i]; }
    const std::string_view* begin() const { return frames_.data(); }
    const std::string_view* end() const { return frames_.data() + size_; }

private:
    std::array<std::string_view, kMaxFrames> frames_{};
    std::size_t size_ = 0;
};

namespace detail {

inline std::string_view BaseName(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

inline bool StartsWith(std::string_view text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

inline bool IsSanitizer(std::string_view module) {
    return StartsWith(BaseName(module), "libtsan.so");
}

inline bool IsPlugin(std::string_view module) {
    return StartsWith(BaseName(module), "libQt5XcbQpa.so");
}

inline bool IsX11(std::string_view module) {
    // libxcb itself, not its extension libraries (libxcb-xkb and the like).
    return IsPlugin(module) || StartsWith(BaseName(module), "libxcb.so.");
}

inline bool IsQtWidgets(std::string_view module) {
    return StartsWith(BaseName(module), "libQt5Widgets.so");
}

inline bool IsDynamicLoader(std::string_view module) {
    return StartsWith(BaseName(module), "ld-linux");
}

inline bool IsPulseAudio(std::string_view module) {
    const std::string_view name = BaseName(module);
    return StartsWith(name, "libpulse.so") || StartsWith(name, "libpulsecommon-");
}

// The frames below the sanitizer's own: a report names the interceptor of a
// memory call as frame 0 or leaves it out.
inline ModuleStack Caller(const ModuleStack& stack) {
    size_t first = 0;
    while (first < stack.size() && IsSanitizer(stack[first]))
        ++first;
    ModuleStack caller;
    for (std::size_t i = first; i < stack.size(); ++i)
        caller.push_back(stack[i]);
    return caller;
}

// A memory call (or lock call) made by code of the libraries `inLibrary`
// names, whoever called that code. Such libraries are built without the
// sanitizer, so an access they make is seen only through an interceptor they
// call themselves: the frame right below the sanitizer's is theirs.
template <typename InLibrary>
bool MemoryCallBy(const ModuleStack& stack, InLibrary inLibrary) {
    const ModuleStack caller = Caller(stack);
    return !caller.empty() && inLibrary(caller[0]);
}

// The plugin's own memory call.
inline bool IsPluginMemoryCall(const ModuleStack& stack) {
    return MemoryCallBy(stack, IsPlugin);
}

// Every frame below the sanitizer's lies in the libraries `inLibrary` names:
// the thread runs only their code (the X11 plugin's reader, PulseAudio's main
// loop), none of ours. The sanitizer takes the frames of instrumented code
// from its own record of calls, so a frame of ours on that thread would be
// there.
template <typename InLibrary>
bool OnlyIn(const ModuleStack& stack, InLibrary inLibrary) {
    const ModuleStack caller = Caller(stack);
    if (caller.empty())
        return false;
    for (std::string_view module : caller) {
        if (!inLibrary(module))
            return false;
    }
    return true;
}

// A memory call Qt Widgets makes itself.
inline bool IsQtWidgetsMemoryCall(const ModuleStack& stack) {
    return MemoryCallBy(stack, IsQtWidgets);
}

inline bool IsQtWidgetsOnly(const ModuleStack& stack) {
    return OnlyIn(stack, IsQtWidgets);
}

inline bool IsX11Only(const ModuleStack& stack) {
    return OnlyIn(stack, IsX11);
}

inline bool IsPulseAudioOnly(const ModuleStack& stack) {
    return OnlyIn(stack, IsPulseAudio);
}

// An allocation PulseAudio made itself, whoever called it.
inline bool IsPulseAudioAllocation(const ModuleStack& stack, bool allocation) {
    return allocation && MemoryCallBy(stack, IsPulseAudio);
}

}  // namespace detail

// True for the one race the thread sanitizer cannot see past in Qt's X11
// platform plugin: its reader thread takes each event from libxcb (which
// allocates it) or puts it in a node the plugin allocates, and hands it to the
// GUI thread through an atomic pointer built without the sanitizer; the
// plugin then frees it there. Matched only when one access is a memory call
// made by the plugin itself and every frame of the other lies in libxcb, the
// plugin or the sanitizer: a race with any frame of ours on the allocating
// side, or an access of ours on the freeing side, is not this one.
inline bool IsX11EventHandOver(const ModuleStack& first, const ModuleStack& second) {
    using detail::IsPluginMemoryCall;
    using detail::IsX11Only;
    return (IsPluginMemoryCall(first) && IsX11Only(second)) ||
           (IsPluginMemoryCall(second) && IsX11Only(first));
}

// True for a race of Qt Widgets with itself across a thread of its own (the
// file-system model's gatherer fills its queue there; the model's destructor
// stops and waits for that thread through Qt's own lock, then frees the
// queue). Matched only when one access is a memory call Qt Widgets made itself
// and every frame of the other lies in Qt Widgets (or the sanitizer): a frame
// of ours on the thread's side, or an access of ours on the other, is not this.
inline bool IsQtWidgetsInternal(const ModuleStack& first, const ModuleStack& second) {
    using detail::IsQtWidgetsMemoryCall;
    using detail::IsQtWidgetsOnly;
    return (IsQtWidgetsMemoryCall(first) && IsQtWidgetsOnly(second)) ||
           (IsQtWidgetsMemoryCall(second) && IsQtWidgetsOnly(first));
}

// True for the dynamic loader's own bookkeeping of a thread's thread-local
// storage: it grows a thread's table with realloc and frees it when the
// thread ends, and a later thread's table may take the same memory, handed
// over by the loader's and the allocator's own order, which the sanitizer does
// not see. Matched only when every frame of both accesses lies in the loader
// (or the sanitizer): no code of ours, nor of any other library, is on either.
inline bool IsDynamicLoaderInternal(const ModuleStack& first, const ModuleStack& second) {
    using detail::IsDynamicLoader;
    using detail::OnlyIn;
    return OnlyIn(first, IsDynamicLoader) && OnlyIn(second, IsDynamicLoader);
}

// What a rule may need to know of the thread behind an access.
struct AccessThread {
    bool write = false;     // the access writes (a free counts as a write)
    bool finished = false;  // the thread had ended when the report was made
    bool madeTheBlock = false;  // the report names the heap block's allocation, by this thread
};

// True for the loader freeing thread-local memory of a thread that has ended:
// the loader allocates and grows a thread's vector of thread-local blocks on
// that thread (when our code first touches a thread-local variable), and
// frees it when that thread's stack is freed or reused, on whichever thread
// does that. Threads that end without a join the sanitizer sees (Qt's are
// detached) leave no order between their last writes and that free. Matched
// only when one access lies wholly in the loader (its free) and the other is
// a write by a thread that has ended and that the memory belonged to: the
// loader's own memory call on that thread (whoever's code touched the
// variable), a write by the thread the report names as the allocation's, the
// loader having allocated it, or a write whose stack the sanitizer dropped
// with its thread (nothing of it is left to tell). A write by a thread still
// running is never matched, nor a write of ours that another thread's block
// received.
inline bool IsEndedThreadsLoaderBlock(const ModuleStack& first, const AccessThread& firstThread,
                                      const ModuleStack& second, const AccessThread& secondThread,
                                      const ModuleStack& allocation) {
    using detail::Caller;
    using detail::IsDynamicLoader;
    using detail::MemoryCallBy;
    using detail::OnlyIn;
    const auto endedOwnersWrite = [&allocation](const ModuleStack& stack, const AccessThread& t) {
        if (!t.write || !t.finished)
            return false;
        if (Caller(stack).empty() || MemoryCallBy(stack, IsDynamicLoader))
            return true;
        return t.madeTheBlock && MemoryCallBy(allocation, IsDynamicLoader);
    };
    return (OnlyIn(first, IsDynamicLoader) && endedOwnersWrite(second, secondThread)) ||
           (OnlyIn(second, IsDynamicLoader) && endedOwnersWrite(first, firstThread));
}

// True for a race inside PulseAudio itself: its main-loop threads reuse the
// memory of its packets and locks through lock-free lists built without the
// sanitizer. Matched only when one access is made on a thread that runs
// nothing but PulseAudio's code, and the other is too, or is the allocation
// PulseAudio made of that memory (`firstIsAllocation`, `secondIsAllocation`:
// the access is a malloc or new). A call of ours into PulseAudio that races
// with its thread has our frames on its stack and is not matched.
inline bool IsPulseAudioInternal(const ModuleStack& first, bool firstIsAllocation,
                                 const ModuleStack& second, bool secondIsAllocation) {
    using detail::IsPulseAudioAllocation;
    using detail::IsPulseAudioOnly;
    if (IsPulseAudioOnly(first) && IsPulseAudioOnly(second))
        return true;
    return (IsPulseAudioOnly(first) && IsPulseAudioAllocation(second, secondIsAllocation)) ||
           (IsPulseAudioOnly(second) && IsPulseAudioAllocation(first, firstIsAllocation));
}

// True for a block PulseAudio's own thread allocated (a packet) and keeps
// reusing through its process-wide free lists, which the sanitizer cannot
// see, so that a later context touches it where an earlier one's thread did.
// Matched only when the block's allocation ran on a thread with nothing but
// PulseAudio's code, one access did too, and the other is a memory call
// PulseAudio makes itself (whoever called into it). An access of ours, or a
// block allocated under a call of ours, is not matched.
inline bool IsPulseAudioRecycledBlock(const ModuleStack& first, const ModuleStack& second,
                                      const ModuleStack& allocation) {
    using detail::IsPulseAudio;
    using detail::IsPulseAudioOnly;
    using detail::MemoryCallBy;
    if (!IsPulseAudioOnly(allocation))
        return false;
    return (IsPulseAudioOnly(first) && MemoryCallBy(second, IsPulseAudio)) ||
           (IsPulseAudioOnly(second) && MemoryCallBy(first, IsPulseAudio));
}

// True for PulseAudio taking one of its own locks that its thread made: the
// sanitizer sees the lock as an atomic read of the lock's memory, which the
// thread allocated and handed over through PulseAudio's lock-free lists.
// Matched only when the atomic access is a lock call PulseAudio makes itself
// (whoever called into PulseAudio) and the other is PulseAudio's allocation of
// that memory on a thread running nothing but its code. A plain read or write,
// or an allocation with a frame of ours, is not matched.
inline bool IsPulseAudioLockOfItsOwn(const ModuleStack& first, bool firstIsAtomic,
                                     bool firstIsAllocation, const ModuleStack& second,
                                     bool secondIsAtomic, bool secondIsAllocation) {
    using detail::IsPulseAudio;
    using detail::IsPulseAudioAllocation;
    using detail::IsPulseAudioOnly;
    using detail::MemoryCallBy;
    const auto lockBy = [](const ModuleStack& stack, bool atomic) {
        return atomic && MemoryCallBy(stack, IsPulseAudio);
    };
    const auto madeBy = [](const ModuleStack& stack, bool allocation) {
        return IsPulseAudioAllocation(stack, allocation) && IsPulseAudioOnly(stack);
    };
    return (lockBy(first, firstIsAtomic) && madeBy(second, secondIsAllocation)) ||
           (lockBy(second, secondIsAtomic) && madeBy(first, firstIsAllocation));
}

}  // namespace tsanfilter
