// What a run of yoxsim is asked for: the device model on the bus, the port it is installed as,
// the bus speed, the driver's tuning values and the scheduler's seed. Plain values, so that both
// the world and the program side of the tool can read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace yox::tool {

enum class Model {
    kCdc,
    kDiag,
    kLoop,  // the bulk-only device with a loopback behind its pipes
};
enum class BusSpeed { kInstant, kFull, kHigh };

struct Options {
    Model model = Model::kCdc;
    std::string port = "COM5";
    BusSpeed speed = BusSpeed::kFull;
    std::optional<uint32_t> config;         // YoxDriverConfig
    std::optional<uint32_t> debug_mask;     // YoxDriverDebugMask
    std::optional<uint32_t> in_transfers;   // YoxDriverInTransfers
    std::optional<uint32_t> out_transfers;  // YoxDriverOutTransfers
    uint64_t seed = 1;
    std::string trace;        // a timeline of the run goes here (Chrome trace-event JSON)
    size_t trace_events = 0;  // the latest this many events; 0: the recorder's default
};

const char* ModelName(Model model);
// "a full-speed", "an instant": for "... on a full-speed bus".
const char* SpeedArticle(BusSpeed speed);

}  // namespace yox::tool
