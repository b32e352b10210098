// Running a test body over several seeds. Each seed runs in a child process of its own (the
// driver's globals, the kernel and any failure stay there); a failing seed is printed with the
// command that reproduces it. YOXSIM_SEEDS gives the number of seeds, YOXSIM_SEED one seed,
// YOXSIM_FORK=0 runs in the test's own process (for a debugger).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace yox::kernel {

std::vector<uint64_t> SeedsFromEnvironment(unsigned default_count = 3);

// Runs body(seed) for each seed; returns true when every run passed: exit status 0 and, after
// the body, child_failed() false (a test framework's "has this test failed" question).
bool ForEachSeed(const std::function<void(uint64_t seed)>& body, unsigned default_count = 3,
                 const std::function<bool()>& child_failed = {});

// Names the runs that follow in the low-resources log (YOXSIM_LOWRES_LOG), one line per seed
// with its outcome: pass, clean-error (a failed expectation, the verifier clean), hang, leak,
// violation, crash or failure. Under low resources a clean error counts as passed and every
// seed runs.
void SetSeedRunLabel(std::string label);
// Called by the verifier with the rule it reports, for the parent of a forked run.
void NoteReportedRule(std::string_view rule);

}  // namespace yox::kernel
