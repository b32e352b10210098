// Deliberately broken copies of driver routines, each next to the sound one it was made from, in
// a fixture small enough to run a thousand seeds a second: the yield command counts how many
// seeds the scheduler needs to make each one fail. Never linked into anything but that command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yox::yield {

struct Variant {
    std::string name;
    bool planted;  // false: the sound routine, which must never fail
    // Runs the fixture on the booted kernel; true when the fault showed.
    bool (*run)();
};

const std::vector<Variant>& Variants();

}  // namespace yox::yield
