// Fault injection: make the n-th call of a kind fail, for the failure paths drivers must handle.
// Counting starts at boot; a sweep over n runs one machine per n until n passes the count seen.
//
// Low resources (YOXSIM_LOWRES): every call of the chosen kinds fails with a seeded probability,
// after an optional grace period, each failure printed with its call site and thread:
//   YOXSIM_LOWRES=<per mille>[,grace=<virtual ms>][,sites=<kind>+<kind>...][,callers=all]
// kinds: pool irp thread registry device link (default pool+irp). Only the driver's calls fail
// (as a verifier's low-resources simulation fails only the driver it verifies), unless
// callers=all takes the world's and the tests' own too. The same seed and setting fail the
// same calls.
#pragma once

#include <cstdint>
#include <string>

namespace yox::kernel {

enum class FaultSite {
    kPoolAllocation,
    kThreadCreation,
    kRegistryOpen,
    kRegistryRead,
    kDeviceCreation,
    kSymbolicLink,
    kIrpAllocation,
    kCount_,
};

// Fail the n-th call (1-based) at site; 0 clears. Calls of other sites are unaffected.
void FailNth(FaultSite site, uint64_t n);
// Fail the n-th call at site made within routine (directly or through its callees), counted
// from now; other threads' calls elsewhere never take it. The name is the routine's as the
// verifier prints it, without the offset ("AddFdoToPort"). One such plan per site; an empty
// routine clears it.
void FailNthWithin(FaultSite site, std::string routine, uint64_t n = 1);
// How many calls reached site since boot.
uint64_t FaultSiteCount(FaultSite site);
// Called by the kernel at each site: true when this call must fail. caller, when known, is the
// return address into the routine that made the call.
bool ShouldFail(FaultSite site, const void* caller = nullptr);
// Clears every counter and plan (at boot).
void ResetFaults();

// The low-resources setting of this process, read once from the environment.
struct LowResources {
    unsigned per_mille = 0;  // 0: off
    int64_t grace = 0;       // virtual time before the first failure (100 ns units)
    unsigned sites = 0;      // bit per FaultSite
    bool all_callers = false;
};
const LowResources& LowResourcesSetting();
bool LowResourcesActive();
// Calls failed by the low-resources mode since boot.
uint64_t LowResourcesFailures();

}  // namespace yox::kernel
