// Free mode: how a simulated thread that cannot go on gives its host processor back. It spins a
// bounded while (a hand-off in a running driver usually comes within microseconds) and then
// sleeps on a futex word until a waker changes the word. Spinning is rationed: when more threads
// want to spin than a share of the online processors, the rest sleep at once, so spinners never
// crowd out the threads that would end their wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace yox::kernel::detail {

inline void Pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Sleeps while the 32-bit word at word still holds expected, until woken or until the deadline.
// May return early (a wake meant for an earlier use of the word): callers look again.
// Returns false once the deadline has passed.
bool ParkWhile(const void* word, uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline = nullptr);
// Wakes up to count threads parked on word.
void Unpark(const void* word, int count);

// One thread's right to spin while it waits; without one it parks at once.
class SpinTicket {
  public:
    SpinTicket();
    ~SpinTicket();
    SpinTicket(const SpinTicket&) = delete;
    SpinTicket& operator=(const SpinTicket&) = delete;
    explicit operator bool() const { return held_; }

  private:
    bool held_;
};

// How many threads may spin at once (a share of the online processors, at least one).
int SpinnerCap();

}  // namespace yox::kernel::detail
