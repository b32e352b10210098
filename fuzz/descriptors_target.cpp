// Fuzz target: the descriptors a device returns. The input is the world byte, an ending byte,
// the device descriptor and every configuration as the device serves it (each a length-prefixed
// record, lengths and counts inside free to lie). The device is plugged and started; a port that
// started is opened, a few bytes go each way, it is closed, and the device is pulled out or
// removed; the driver unloads and the verifier's end-of-life checks run.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_world.hpp"
#include "sim/devices/built_device.hpp"

namespace {

constexpr size_t kMaxConfigurations = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace yox;
    fuzz::PrepareProcess();
    fuzz::FuzzInput in({data, size});
    const fuzz::WorldChoice choice = fuzz::WorldChoice::From(in.Byte());
    const uint8_t ending = in.Byte();
    devices::DescriptorSet set;
    set.device = in.Record();
    while (!in.Empty() && set.configurations.size() < kMaxConfigurations) {
        set.configurations.push_back(in.Record());
    }
    auto device = std::make_shared<devices::BuiltDevice>(std::move(set), choice.speed);
    fuzz::FuzzWorld world(choice, device);
    if (world.Started()) {
        sim::OpenResult open = fuzz::FuzzWorld::Open();
        if (open.file.IsOpen()) {
            fuzz::ShortExchange(open.file);
            open.file.Close();
        }
        if ((ending & 1) != 0) {
            world.SurpriseRemove();
        } else {
            world.Remove();
        }
    }
    return 0;
}
