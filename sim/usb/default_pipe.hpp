// The default pipe of a device: its requests run one at a time, each as one or more setup
// stages sent to the device model in turn.
#pragma once

#include "sim/usb/bus_state.hpp"

namespace yox::usb::detail {

inline constexpr int64_t kNoFrame = INT64_MAX;

// Sends the job's current stage to the device. False when the device refuses it; the job's
// answer says why.
bool IssueStage(BusDevice& device, ControlJob& job, Time now);

// The head request: cancellation, the next stage when the pipe is free, and (instant timing)
// the end of a stage once its answer is ready.
void ServeDefaultPipe(Bus& bus, BusDevice& device, Time now);

// The head request's current stage has gone over the wire; its result is seen at visible_at.
void EndStage(Bus& bus, BusDevice& device, Time now, Time visible_at);

// Every request on the default pipe ends with the device-gone status.
void EndDefaultPipe(BusDevice& device, Time now);

// The earliest time the head request moves on outside the frame schedule, or kNoFrame.
Time NextDefaultPipeEvent(const BusDevice& device, bool frames);

}  // namespace yox::usb::detail
