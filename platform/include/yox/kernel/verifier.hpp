// The verifier: rules the simulated kernel checks on every call, always on. A broken rule ends
// the process at once with the rule, the object, the call site, every thread's state and the seed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace yox::kernel {

[[noreturn]] void Violation(std::string_view rule, std::string_view object,
                            const char* file = __builtin_FILE(), int line = __builtin_LINE());

// How the process ends after a report: _exit(3) unless set. A fuzzer ends it with abort(), so
// that its crash handler keeps the input that led there.
void SetReportEnd(void (*end)());

// Checks run by RunEndOfLifeChecks (leaks, threads, device objects, links, IRPs): each area
// registers its own at boot.
void RegisterEndOfLifeCheck(std::string name, std::function<void()> check);
void RunEndOfLifeChecks();

// Text naming a kernel object for reports ("KEVENT@3" style: a stable number, not an address).
std::string ObjectName(const void* object);

}  // namespace yox::kernel
