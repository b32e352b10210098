// Fuzz target: what the device sends. A CDC modem's descriptors; the port is opened with a
// read, a write and a wait-on-mask pending, then the input is a script of steps: bulk-in data in
// any chunking (zero-length ones too), interrupt notifications of any length and content, faults
// on either pipe (stall, data error, short, zero-length, gone), virtual time passing, more
// reads, writes and waits, purges, timeouts, cancels, and at a moment of its choosing a close or
// the device pulled out. Every request the application sent must end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "fuzz/fuzz_world.hpp"
#include "platform/serial.h"
#include "sim/devices/built_device.hpp"
#include "sim/devices/cdc_modem.hpp"
#include "yox/kernel/kernel.hpp"

namespace {

using namespace yox;
using devices::CdcModem;
using devices::Fault;
using devices::FaultKind;
using Requests = std::vector<std::shared_ptr<sim::Request>>;

constexpr size_t kMaxSteps = 64;
constexpr uint32_t kWaitMask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY | SERIAL_EV_CTS |
                               SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_ERR |
                               SERIAL_EV_RING;

template <class T>
std::span<const uint8_t> AsBytes(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof(T)};
}

Fault ChosenFault(fuzz::FuzzInput& in) {
    static constexpr FaultKind kKinds[] = {
        FaultKind::kStall,        FaultKind::kDataError, FaultKind::kShort, FaultKind::kZeroLength,
        FaultKind::kNotConnected, FaultKind::kNotReady,  FaultKind::kDelay};
    Fault f;
    f.kind = kKinds[in.Byte() % std::size(kKinds)];
    f.bytes = in.Byte();
    f.delay = static_cast<devices::Time>(in.Byte()) * kernel::kMillisecond;
    return f;
}

void QueueIn(fuzz::FuzzWorld& world, uint8_t endpoint, std::vector<uint8_t> bytes) {
    world.WithDevice([&](devices::UsbDevice& d) {
        static_cast<devices::BuiltDevice&>(d).QueueIn(endpoint, std::move(bytes));
    });
}

void StartWait(sim::File& file, Requests& requests, uint32_t mask) {
    file.DeviceControl(IOCTL_SERIAL_SET_WAIT_MASK, AsBytes(mask));
    requests.push_back(file.StartDeviceControl(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)));
}

// One step of the script; false once the port is closed or the device gone.
bool Step(fuzz::FuzzInput& in, fuzz::FuzzWorld& world, sim::File& file, Requests& requests) {
    switch (in.Byte() % 14) {
        case 0:
            QueueIn(world, CdcModem::kBulkInEndpoint, in.Bytes(in.Byte()));
            break;
        case 1: {
            const uint8_t fill = in.Byte();
            QueueIn(world, CdcModem::kBulkInEndpoint, std::vector<uint8_t>(in.Word() % 8193, fill));
            break;
        }
        case 2:
            QueueIn(world, CdcModem::kInterruptEndpoint, in.Bytes(in.Byte() % 65));
            break;
        case 3:
        case 4: {
            const uint8_t pipe =
                in.Byte() % 2 == 0 ? CdcModem::kBulkInEndpoint : CdcModem::kInterruptEndpoint;
            const Fault f = ChosenFault(in);
            world.EditFaults(
                [&](devices::FaultPlan& p) { p.OnPipe(pipe, f, 1, 1 + in.Byte() % 3); });
            break;
        }
        case 5:
            fuzz::Settle(in.Byte());
            break;
        case 6:
            requests.push_back(file.StartRead(in.Word() % 8193));
            break;
        case 7: {
            const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
            requests.push_back(file.StartWrite(bytes));
            break;
        }
        case 8:
            StartWait(file, requests, in.Word());
            break;
        case 9: {
            const ULONG purge = in.Byte() & 0x0F;
            requests.push_back(file.StartDeviceControl(IOCTL_SERIAL_PURGE, AsBytes(purge)));
            break;
        }
        case 10: {
            SERIAL_TIMEOUTS t{};
            t.ReadIntervalTimeout = in.Byte() == 0 ? 0xFFFFFFFF : in.Byte();
            t.ReadTotalTimeoutMultiplier = in.Byte() % 4;
            t.ReadTotalTimeoutConstant = in.Word();
            t.WriteTotalTimeoutMultiplier = in.Byte() % 4;
            t.WriteTotalTimeoutConstant = in.Word();
            file.DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, AsBytes(t));
            break;
        }
        case 11:
            file.CancelIo();
            break;
        case 12:
            file.Close();
            return false;
        default:
            world.SurpriseRemove();
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareProcess();
    fuzz::FuzzInput in({data, size});
    const fuzz::WorldChoice choice = fuzz::WorldChoice::From(in.Byte());
    devices::CdcModemOptions options;
    options.speed = choice.speed;
    auto device =
        std::make_shared<devices::BuiltDevice>(CdcModem::BuildDescriptors(options), choice.speed);
    Requests requests;  // outlives the world: every one has ended when it is torn down
    fuzz::FuzzWorld world(choice, device);
    if (!world.Started()) {
        return 0;
    }
    sim::OpenResult open = fuzz::FuzzWorld::Open();
    if (!open.file.IsOpen()) {
        return 0;
    }
    StartWait(open.file, requests, kWaitMask);
    requests.push_back(open.file.StartRead(64));
    const uint8_t hello[] = {'A', 'T', 'Z', '\r'};
    requests.push_back(open.file.StartWrite(hello));
    for (size_t i = 0; i < kMaxSteps && !in.Empty(); ++i) {
        if (!Step(in, world, open.file, requests)) {
            break;
        }
    }
    fuzz::Settle(10);
    open.file.Close();
    return 0;
}
