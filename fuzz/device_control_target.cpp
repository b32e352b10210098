// Fuzz target: device-control requests from an application. The CDC modem model answers the
// driver's class requests; the input is a script of requests, each a code (see control_codes.hpp),
// an input buffer of any length and bytes, an output length, and whether the application waits
// for it or leaves it pending (a wait, a notification) while the next ones go; then the port is
// closed and every request must have ended.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/control_codes.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_world.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

constexpr size_t kMaxRequests = 48;
constexpr uint16_t kMaxLength = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace yox;
    fuzz::PrepareProcess();
    fuzz::FuzzInput in({data, size});
    const fuzz::WorldChoice choice = fuzz::WorldChoice::From(in.Byte());
    devices::CdcModemOptions options;
    options.speed = choice.speed;
    auto device = std::make_shared<devices::CdcModem>(options);
    std::vector<std::shared_ptr<sim::Request>> pending;  // ended by the close at the latest
    fuzz::FuzzWorld world(choice, device);
    if (!world.Started()) {
        return 0;
    }
    sim::OpenResult open = fuzz::FuzzWorld::Open();
    if (!open.file.IsOpen()) {
        return 0;
    }
    for (size_t i = 0; i < kMaxRequests && !in.Empty(); ++i) {
        const ULONG code = fuzz::ChosenCode(in);
        const std::vector<uint8_t> input = in.Bytes(in.Word() % (kMaxLength + 1));
        const ULONG out_length = in.Word() % (kMaxLength + 1);
        const uint8_t how = in.Byte();
        auto request = open.file.StartDeviceControl(code, input, out_length);
        // Most are waited for a moment, as a synchronous caller would; some are left pending.
        if ((how & 3) != 0) {
            request->Wait(static_cast<int64_t>(how >> 2) * kernel::kMillisecond);
        }
        pending.push_back(std::move(request));
    }
    open.file.Close();
    return 0;
}
