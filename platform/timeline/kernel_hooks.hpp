// The scheduler's, the thread code's and the timer code's hooks into the timeline recorder.
// Called with the kernel lock held unless said otherwise; the recorder's own lock is a leaf.
#pragma once

#include "kernel/kernel_state.hpp"
#include "yox/kernel/timeline.hpp"

namespace yox::kernel::timeline {

namespace detail {
void Booted();
void ShuttingDown(int64_t now);
void ThreadRuns(const kernel::detail::Thread& t, int64_t now);
void ThreadBlocks(const kernel::detail::Thread& t, int64_t now);
void ThreadExits(const kernel::detail::Thread& t, int64_t now);
void DpcRuns(PKDPC dpc, PKDEFERRED_ROUTINE routine, int64_t begin, int64_t end);
void TimerSet(PKTIMER timer, int64_t due, int64_t now);
void TimerFires(PKTIMER timer, int64_t now);
void TimerCancelled(PKTIMER timer, int64_t now);
}  // namespace detail

// At boot, once "main" holds the processor; at the end of shutdown, to write the file.
inline void Booted() {
    detail::Booted();
}
inline void ShuttingDown(int64_t now) {
    if (On()) {
        detail::ShuttingDown(now);
    }
}
// t holds the processor from now (deterministic), or runs again after a wait (free mode).
inline void ThreadRuns(const kernel::detail::Thread& t, int64_t now) {
    if (On()) {
        detail::ThreadRuns(t, now);
    }
}
// t gives the processor up to wait for t.wait.
inline void ThreadBlocks(const kernel::detail::Thread& t, int64_t now) {
    if (On()) {
        detail::ThreadBlocks(t, now);
    }
}
inline void ThreadExits(const kernel::detail::Thread& t, int64_t now) {
    if (On()) {
        detail::ThreadExits(t, now);
    }
}
// A DPC routine ran from begin to end (kernel lock not held); the DPC may be gone by now.
inline void DpcRuns(PKDPC dpc, PKDEFERRED_ROUTINE routine, int64_t begin, int64_t end) {
    if (On()) {
        detail::DpcRuns(dpc, routine, begin, end);
    }
}
inline void TimerSet(PKTIMER timer, int64_t due, int64_t now) {
    if (On()) {
        detail::TimerSet(timer, due, now);
    }
}
inline void TimerFires(PKTIMER timer, int64_t now) {
    if (On()) {
        detail::TimerFires(timer, now);
    }
}
inline void TimerCancelled(PKTIMER timer, int64_t now) {
    if (On()) {
        detail::TimerCancelled(timer, now);
    }
}

}  // namespace yox::kernel::timeline
