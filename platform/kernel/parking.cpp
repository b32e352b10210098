// Parking on a futex word, and the ration of spinners.
#include "parking.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace yox::kernel::detail {
namespace {

// Half the online processors: the other half stays for the threads that do the work a spinner
// waits for. A single processor never spins (the waker could not run meanwhile).
int ComputeSpinnerCap() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<int>(online / 2) : 0;
}

std::atomic<int> g_spinners{0};

}  // namespace

int SpinnerCap() {
    static const int cap = ComputeSpinnerCap();
    return cap;
}

SpinTicket::SpinTicket() : held_(false) {
    int now = g_spinners.load(std::memory_order_relaxed);
    while (now < SpinnerCap()) {
        if (g_spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
            held_ = true;
            return;
        }
    }
}

SpinTicket::~SpinTicket() {
    if (held_) {
        g_spinners.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool ParkWhile(const void* word, uint32_t expected,
               const std::chrono::steady_clock::time_point* deadline) {
    timespec until{};
    timespec* timeout = nullptr;
    int op = FUTEX_WAIT_PRIVATE;
    if (deadline != nullptr) {
        // An absolute deadline on the monotonic clock, which is the steady clock's.
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch())
                .count();
        if (ns <= std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count()) {
            return false;
        }
        until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        timeout = &until;
        op = FUTEX_WAIT_BITSET_PRIVATE;
    }
    const long r = syscall(SYS_futex, word, op, expected, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
    return !(r != 0 && errno == ETIMEDOUT);
}

void Unpark(const void* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace yox::kernel::detail
