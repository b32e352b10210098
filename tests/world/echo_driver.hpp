// A small function driver for the world's tests: its FDO, named and linked as the device key's
// PortName, answers reads with what was written, pends reads until data arrives (cancellable),
// refuses query-remove while open, and logs what it is asked, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"

namespace yox::test {

// METHOD_BUFFERED: the output is the input reversed.
inline constexpr ULONG kIoctlReverse =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Echo {
    // Chosen by a test before the device is plugged.
    static inline bool refuse_query_stop = false;
    static inline NTSTATUS start_status = STATUS_SUCCESS;  // after the lower driver succeeded
    static inline ULONG_PTR create_information = 0;        // of every create
    // Faults of remove-device, for the checks that must catch them.
    enum class RemoveFault { kNone, kKeepFdo, kStayAttached };
    static inline RemoveFault remove_fault = RemoveFault::kNone;

    // What the driver saw: "entry", "add", "unload", "create", "cleanup", "close", "read",
    // "write", "ioctl", "start", "query-stop", ..., "power set", "power query".
    static std::vector<std::string> Log();
    static void ClearLog();
    static inline std::u16string registry_path;
    static inline ULONG config_seen = 0;  // YoxDriverConfig from the driver key at AddDevice

    static NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
};

}  // namespace yox::test
