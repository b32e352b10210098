// Test helpers: run a body over seeds, each on a freshly booted kernel that is checked and shut
// down afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <functional>

#include "yox/kernel/kernel.hpp"
#include "yox/kernel/seeds.hpp"
#include "yox/kernel/verifier.hpp"

namespace yox::test {

// Failed assertions of the running test so far.
inline int FailedParts() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        return 0;
    }
    int failed = 0;
    for (int i = 0; i < info->result()->total_part_count(); ++i) {
        failed += info->result()->GetTestPartResult(i).failed() ? 1 : 0;
    }
    return failed;
}

// Runs body(seed) once per seed (YOXSIM_SEEDS), each in a child process. A child fails by its
// own assertions only: a failure the test recorded before the fork is the parent's.
inline void ForEachSeed(const std::function<void(uint64_t)>& body, unsigned count = 3) {
    if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        kernel::SetSeedRunLabel(std::string(info->test_suite_name()) + "." + info->name());
    }
    int before = 0;
    EXPECT_TRUE(kernel::ForEachSeed(
        [&](uint64_t seed) {
            before = FailedParts();
            body(seed);
        },
        count, [&] { return FailedParts() > before; }));
}

// Boots a kernel, runs body on the thread "main", then runs the verifier's end-of-life checks
// and shuts down.
inline void WithKernel(uint64_t seed, const std::function<void()>& body,
                       kernel::Options options = {}) {
    options.seed = seed;
    kernel::Boot(options);
    body();
    kernel::RunEndOfLifeChecks();
    kernel::Shutdown();
}

// Both together: a fresh kernel per seed.
inline void OnKernels(const std::function<void()>& body, unsigned count = 3,
                      kernel::Options options = {}) {
    ForEachSeed([&](uint64_t seed) { WithKernel(seed, body, options); }, count);
}

// A verifier report (exit code 3), or, in the AddressSanitizer build, the sanitizer catching the
// same fault first (exit code 1) where the kernel poisons memory for it.
inline bool VerifierOrSanitizerExit(int status) {
    return WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 1);
}

inline LARGE_INTEGER Relative(int64_t duration) {
    LARGE_INTEGER t;
    t.QuadPart = -duration;
    return t;
}

}  // namespace yox::test
