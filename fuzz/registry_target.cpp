// Fuzz target: the registry values the driver reads, from the device key, the driver key and the
// service key, each of any type and length (or absent, or the key itself missing). Then the CDC
// modem is plugged and started, the port opened, a few bytes exchanged, time left for the
// driver's registry poll, the port closed, the device removed and the driver unloaded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_world.hpp"
#include "fuzz/registry_values.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "yox/kernel/objects.hpp"

namespace {

constexpr size_t kMaxValues = 16;
constexpr uint16_t kMaxData = 512;
constexpr uint32_t kPastThePoll = 6000;  // ms: the driver looks at the registry every 5 s

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace yox;
    fuzz::PrepareProcess();
    fuzz::FuzzInput in({data, size});
    const fuzz::WorldChoice choice = fuzz::WorldChoice::From(in.Byte());
    const uint8_t keys = in.Byte();
    sim::DeviceSetup setup;
    setup.has_device_key = (keys & 1) == 0;
    setup.has_driver_key = (keys & 2) == 0;
    if ((keys & 4) != 0) {
        setup.port_name.reset();
    }
    if ((keys & 8) != 0) {
        setup.driver_version.reset();
    }
    std::vector<sim::RegistryValue> service_values;
    for (size_t i = 0; i < kMaxValues && !in.Empty(); ++i) {
        const fuzz::ReadValue& read = fuzz::kReadValues[in.Byte() % std::size(fuzz::kReadValues)];
        const uint8_t type_byte = in.Byte();
        const uint32_t type = type_byte < std::size(fuzz::kValueTypes)
                                  ? fuzz::kValueTypes[type_byte]
                                  : (type_byte == 0xFF ? in.Dword() : type_byte);
        sim::RegistryValue value{std::u16string(read.name), type,
                                 in.Bytes(in.Word() % (kMaxData + 1))};
        switch (read.key) {
            case fuzz::ValueKey::kDevice:
                setup.device_values.push_back(std::move(value));
                break;
            case fuzz::ValueKey::kDriver:
                setup.driver_values.push_back(std::move(value));
                break;
            case fuzz::ValueKey::kService:
                service_values.push_back(std::move(value));
                break;
        }
    }
    devices::CdcModemOptions options;
    options.speed = choice.speed;
    fuzz::FuzzWorld world(choice, std::make_shared<devices::CdcModem>(options), setup,
                          service_values);
    if (!world.Started()) {
        return 0;
    }
    {
        sim::OpenResult open = fuzz::FuzzWorld::Open();
        if (open.file.IsOpen()) {
            fuzz::ShortExchange(open.file);
            fuzz::Settle(kPastThePoll);
            open.file.Close();
        }
    }
    // A resident driver keeps its port past the removal, and so never unloads, by design: the
    // switch goes off first, as an administrator would turn it off, so the removal takes it.
    kernel::SetRegistryDword(world.ServiceKey(), u"YoxDriverResident", 0);
    fuzz::Settle(kPastThePoll);
    world.Remove();
    return 0;
}
