// Faults to inject, per pipe and per control request: a plan that a test fills and the device
// model applies as transfers are submitted. Each rule counts the submissions it matches and hits
// `count` of them starting with the `first` (both 1-based; count 0: every one from then on). The
// first rule that hits a submission decides it; every matching rule still counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/devices/data_side.hpp"
#include "sim/devices/setup_packet.hpp"
#include "sim/devices/transfer_outcome.hpp"

namespace yox::devices {

enum class FaultKind : uint8_t {
    kNoAnswer,      // never completes: NAK for ever, or a control request left without answer
    kDelay,         // behaves normally, only not before `delay` has passed
    kStall,         // ends with a STALL; a bulk or interrupt endpoint then stays halted until
                    // CLEAR_FEATURE(ENDPOINT_HALT), or clears the halt itself (clears_after)
    kDataError,     // ends with a data error
    kNotConnected,  // ends with device-not-connected; the device stays
    kNotReady,      // ends with device-not-ready
    kShort,         // ends successfully after `bytes` bytes (or fewer, when there are no more)
    kZeroLength,    // ends successfully with no bytes moved (a zero-length packet)
    kRefuse,        // the submission itself fails with `outcome`; nothing reaches the device
    kUnplug,        // after `bytes` bytes the device is gone; the transfer ends kNotConnected
};

struct Fault {
    FaultKind kind = FaultKind::kNoAnswer;
    Time delay = 0;    // no progress before submission time + delay (every kind)
    size_t bytes = 0;  // moved before the fault strikes (kStall, kDataError, kNotConnected,
                       // kNotReady, kShort, kUnplug)
    Outcome outcome = Outcome::kDataError;  // kRefuse only
    // kStall only: a transient stall. The halt clears by itself once this many more transfers
    // have ended stalled on the halted endpoint (0: it stays until CLEAR_FEATURE).
    uint32_t clears_after = 0;
};

// A control request to match; unset fields match anything.
struct RequestMatch {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    bool Matches(const SetupPacket& setup) const;
};

class FaultPlan {
  public:
    FaultPlan& OnPipe(uint8_t endpoint, Fault fault, uint32_t first = 1, uint32_t count = 1);
    FaultPlan& OnRequest(RequestMatch request, Fault fault, uint32_t first = 1, uint32_t count = 1);
    void Clear() { rules_.clear(); }
    bool Empty() const { return rules_.empty(); }

    // Called by the device at each submission, which it counts.
    std::optional<Fault> ForTransfer(uint8_t endpoint);
    std::optional<Fault> ForControl(const SetupPacket& setup);

  private:
    struct Rule {
        std::optional<uint8_t> endpoint;
        std::optional<RequestMatch> request;
        Fault fault;
        uint32_t first = 1;
        uint32_t count = 1;
        uint32_t seen = 0;
    };
    template <class Matches>
    std::optional<Fault> Hit(Matches matches);

    std::vector<Rule> rules_;
};

}  // namespace yox::devices
