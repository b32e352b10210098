// The calling thread's last error: each simulated thread is a thread of its own.
#include "include/windows.h"

#include "kernel_bridge.hpp"

namespace {
using yox::win32::kernel::LastError;
}

extern "C" {

DWORD WINAPI GetLastError(VOID) {
    return LastError();
}

VOID WINAPI SetLastError(DWORD dwErrCode) {
    LastError() = dwErrCode;
}

}  // extern "C"
