// Win32 handles on devices and their I/O: CreateFile, ReadFile, WriteFile, DeviceIoControl,
// GetOverlappedResult, CancelIo and FlushFileBuffers, each one request to the driver.
//
// Where the documentation is silent we chose: on a synchronous handle an OVERLAPPED is ignored
// and the call waits; on an overlapped handle a call without one waits for its own request;
// a buffer that is null but given a length fails with ERROR_NOACCESS before any request is
// sent; the creation disposition, sharing and attributes are not checked (a device is opened
// whatever they say).
#include <string>

#include "file_bridge.hpp"
#include "include/windows.h"
#include "status_to_error.hpp"

namespace k = yox::win32::kernel;
namespace nt = yox::win32::nt;

namespace {

// "\\.\NAME" is NAME in the device namespace and COM1 to COM9 are device names on their own,
// as on the platform; any other name is a file, and there are no files here.
bool KernelNameOf(std::u16string path, std::u16string& kernel_name) {
    if (path.size() > 4 && path.compare(0, 4, u"\\\\.\\") == 0) {
        kernel_name = u"\\??\\" + path.substr(4);
        return true;
    }
    if (path.size() == 4 && (path[0] == 'C' || path[0] == 'c') &&
        (path[1] == 'O' || path[1] == 'o') && (path[2] == 'M' || path[2] == 'm') &&
        path[3] >= '1' && path[3] <= '9') {
        kernel_name = u"\\??\\" + path;
        return true;
    }
    return false;
}

HANDLE Open(std::u16string path, DWORD flags) {
    std::u16string kernel_name;
    if (!KernelNameOf(std::move(path), kernel_name)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = NULL;
    const nt::Status s = k::OpenFile(kernel_name, (flags & FILE_FLAG_OVERLAPPED) != 0, &h);
    if (!nt::Succeeded(s)) {
        SetLastError(yox::win32::Win32ErrorFromStatus(s));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return h;
}

// The Win32 answer to a request's status: TRUE for success (counts included, STATUS_TIMEOUT
// too: a read that timed out returns what it got), FALSE with the mapped error otherwise; a
// warning still reports its count.
BOOL Answer(nt::Status s, uint32_t information, LPDWORD count) {
    if (s == nt::kPending) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    const bool error = static_cast<uint32_t>(s) >= 0xC0000000u;
    if (count != NULL && !error) {
        *count = information;
    }
    if (nt::Succeeded(s)) {
        return TRUE;
    }
    SetLastError(yox::win32::Win32ErrorFromStatus(s));
    return FALSE;
}

// The status an overlapped request's end writes from its completion thread, count first.
ULONG_PTR PolledStatus(const OVERLAPPED* ov) {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
}

BOOL Send(HANDLE h, const k::Io& io, LPDWORD count, LPOVERLAPPED ov) {
    if (count != NULL) {
        *count = 0;
    }
    const k::FileKind kind = k::KindOf(h);
    if (kind == k::FileKind::kNotAFile) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((io.in == NULL && io.in_length != 0) || (io.out == NULL && io.out_length != 0)) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    uint32_t information = 0;
    if (kind == k::FileKind::kOverlapped && ov != NULL) {
        k::Overlapped where;
        where.internal = &ov->Internal;
        where.internal_high = &ov->InternalHigh;
        // The low bit only keeps the end off a completion port.
        where.event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(ov->hEvent) &
                                               ~static_cast<ULONG_PTR>(1));
        const nt::Status s = k::Submit(h, io, &information, &where);
        return Answer(s, information, count);
    }
    const nt::Status s = k::Submit(h, io, &information, NULL);
    return Answer(s, information, count);
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    for (LPCSTR p = lpFileName; *p != 0; ++p) {
        path.push_back(static_cast<unsigned char>(*p));
    }
    return Open(std::move(path), dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    for (LPCWSTR p = lpFileName; *p != 0; ++p) {
        path.push_back(static_cast<char16_t>(*p));
    }
    return Open(std::move(path), dwFlagsAndAttributes);
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    k::Io io;
    io.operation = k::Operation::kRead;
    io.out = lpBuffer;
    io.out_length = nNumberOfBytesToRead;
    return Send(hFile, io, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    k::Io io;
    io.operation = k::Operation::kWrite;
    io.in = lpBuffer;
    io.in_length = nNumberOfBytesToWrite;
    return Send(hFile, io, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    k::Io io;
    io.operation = k::Operation::kDeviceControl;
    io.code = dwIoControlCode;
    io.in = lpInBuffer;
    io.in_length = nInBufferSize;
    io.out = lpOutBuffer;
    io.out_length = nOutBufferSize;
    return Send(hDevice, io, lpBytesReturned, lpOverlapped);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    k::Io io;
    io.operation = k::Operation::kFlush;
    return Send(hFile, io, NULL, NULL);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (lpOverlapped == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (static_cast<nt::Status>(PolledStatus(lpOverlapped)) == nt::kPending) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) &
                                                ~static_cast<ULONG_PTR>(1));
        if (WaitForSingleObject(event != NULL ? event : hFile, INFINITE) != WAIT_OBJECT_0) {
            return FALSE;
        }
        // Another request's end may have signalled a shared event.
        if (static_cast<nt::Status>(PolledStatus(lpOverlapped)) == nt::kPending) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
    }
    const nt::Status s = static_cast<nt::Status>(PolledStatus(lpOverlapped));
    const BOOL ok =
        Answer(s, static_cast<uint32_t>(lpOverlapped->InternalHigh), lpNumberOfBytesTransferred);
    if (!ok && lpNumberOfBytesTransferred != NULL) {
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    }
    return ok;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
    const nt::Status s = k::CancelIo(hFile);
    if (!nt::Succeeded(s)) {
        SetLastError(yox::win32::Win32ErrorFromStatus(s));
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
