// Read timeout: with only ReadTotalTimeoutConstant set, a read of a port with nothing to give
// stays pending for that long and then succeeds with no data.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "programs.h"

namespace {

enum Exit {
    kDone = 0,
    kUsage = 1,
    kNoPort = 2,
    kSetupFailed = 3,
    kEndedAtOnce = 4,
    kEndedEarly = 5,
    kReadFailed = 6,
    kGotData = 7,
};

}  // namespace

// read_timeout PORT MILLISECONDS: 0 when the read ended as the timeout says.
int ReadTimeoutMain(int argc, char** argv) {
    const long ms = argc == 3 ? atol(argv[2]) : 0;
    if (argc != 3 || ms < 2) {
        printf("usage: read_timeout PORT MILLISECONDS\n");
        return kUsage;
    }
    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        printf("read_timeout: CreateFile failed, error %lu\n", (unsigned long)GetLastError());
        return kNoPort;
    }
    OVERLAPPED io;
    ZeroMemory(&io, sizeof io);
    io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    int code = kDone;
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadTotalTimeoutConstant = (DWORD)ms;
    if (!SetCommTimeouts(port, &timeouts) || !PurgeComm(port, PURGE_RXCLEAR)) {
        printf("read_timeout: port setup failed, error %lu\n", (unsigned long)GetLastError());
        code = kSetupFailed;
    }
    char buffer[16];
    DWORD got = 0;
    if (code == kDone) {
        BOOL at_once = ReadFile(port, buffer, sizeof buffer, &got, &io);
        if (!at_once && GetLastError() != ERROR_IO_PENDING) {
            printf("read_timeout: ReadFile failed, error %lu\n", (unsigned long)GetLastError());
            code = kReadFailed;
        } else {
            if (at_once) {
                code = kEndedAtOnce;
            } else if (WaitForSingleObject(io.hEvent, (DWORD)ms / 2) != WAIT_TIMEOUT) {
                code = kEndedEarly;
            }
            if (!GetOverlappedResult(port, &io, &got, TRUE)) {
                printf("read_timeout: the read failed, error %lu\n", (unsigned long)GetLastError());
                code = code == kDone ? kReadFailed : code;
            } else if (code == kDone && got != 0) {
                code = kGotData;
            }
            printf("read_timeout: the read gave %lu bytes\n", (unsigned long)got);
        }
    }
    CloseHandle(io.hEvent);
    CloseHandle(port);
    return code;
}
