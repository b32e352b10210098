// Fresh port: a port just opened reports no errors and holds nothing in either queue.
#include <windows.h>

#include <stdio.h>

#include "programs.h"

namespace {

enum Exit {
    kDone = 0,
    kUsage = 1,
    kNoPort = 2,
    kNoStatus = 3,
    kErrors = 4,
    kInputWaiting = 5,
    kOutputWaiting = 6,
};

}  // namespace

// fresh_port PORT: 0 when ClearCommError finds the port clean.
int FreshPortMain(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: fresh_port PORT\n");
        return kUsage;
    }
    HANDLE port =
        CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        printf("fresh_port: CreateFile failed, error %lu\n", (unsigned long)GetLastError());
        return kNoPort;
    }
    DWORD errors = 0xFFFFFFFF;
    COMSTAT stat;
    ZeroMemory(&stat, sizeof stat);
    stat.cbInQue = stat.cbOutQue = 0xFFFFFFFF;
    int code = kDone;
    if (!ClearCommError(port, &errors, &stat)) {
        printf("fresh_port: ClearCommError failed, error %lu\n", (unsigned long)GetLastError());
        code = kNoStatus;
    } else if (errors != 0) {
        code = kErrors;
    } else if (stat.cbInQue != 0) {
        code = kInputWaiting;
    } else if (stat.cbOutQue != 0) {
        code = kOutputWaiting;
    }
    printf("fresh_port: errors 0x%lx, %lu bytes in, %lu bytes out\n", (unsigned long)errors,
           (unsigned long)stat.cbInQue, (unsigned long)stat.cbOutQue);
    CloseHandle(port);
    return code;
}
