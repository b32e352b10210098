// Frame timing: the host controller's schedule, one (micro)frame at a time per bus speed. In
// each frame the default pipes' requests go first, then every interrupt pipe whose polling
// period comes round (one packet each), then the bulk pipes share what is left of the frame's
// packet budget in turn. A transfer submitted during a frame starts at the next one, and what a
// frame finishes is seen at its end.
#pragma once

#include <span>

#include "sim/usb/bus_state.hpp"

namespace yox::usb::detail {

// Under the device's lock: the first frame after the last one its clock ran in which the device
// has something to send, or kNoFrame.
int64_t FrameDue(Bus& bus, const BusDevice& device);

// Runs every frame due by now, in order, catching up when the thread woke late. Only devices
// whose frame_due has come take part, each under its own lock; their frame_due is brought up to
// date and their in_turn set.
void RunDueFrames(Bus& bus, std::span<BusDevice* const> devices, Time now);

// The start of the next frame with work in it, from the devices' frame_due, or kNoFrame.
Time NextFrameStart(std::span<BusDevice* const> devices);

}  // namespace yox::usb::detail
