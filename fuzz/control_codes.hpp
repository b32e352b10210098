// The device-control codes a fuzz input names with one byte: every serial function, every
// serial-enumerator function and the driver's own code, all METHOD_BUFFERED as an application's
// DeviceIoControl sends them; the rest of the byte range takes a raw function number.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_input.hpp"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "yoxser/ioctl.h"

namespace yox::fuzz {

constexpr ULONG BufferedCode(ULONG device_type, ULONG function) {
    return (device_type << 16) | (function << 2);
}

inline constexpr ULONG kSerialDeviceType = 0x1B;
inline constexpr ULONG kSerenumDeviceType = 0x37;
inline constexpr uint8_t kSerialFunctions = 64;  // selectors 0..63: serial function n
inline constexpr uint8_t kSerenumBase = 64;      // 64..127: serial-enumerator function n - 64
inline constexpr uint8_t kDriverCodes = 128;     // 128..131: the driver's own codes
inline constexpr uint8_t kRawSerial = 132;       // then a 16-bit serial function number
inline constexpr ULONG kOwnCodes[] = {IOCTL_ZUBRSER_WAIT_NOTIFY, IOCTL_ZUBRSER_DRIVER_ID,
                                      IOCTL_YOXSER_GET_SERVICE_KEY, WIN2K_DUN_IOCTL};
// Any other selector: then a whole 32-bit code, its method made buffered.

inline ULONG ChosenCode(FuzzInput& in) {
    const uint8_t selector = in.Byte();
    if (selector < kSerialFunctions) {
        return BufferedCode(kSerialDeviceType, selector);
    }
    if (selector < kDriverCodes) {
        return BufferedCode(kSerenumDeviceType, selector - kSerenumBase);
    }
    if (selector < kRawSerial) {
        return kOwnCodes[selector - kDriverCodes];
    }
    if (selector == kRawSerial) {
        return BufferedCode(kSerialDeviceType, in.Word() & 0xFFF);
    }
    return in.Dword() & ~ULONG{3};
}

}  // namespace yox::fuzz
