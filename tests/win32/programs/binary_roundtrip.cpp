// Binary round trip: sends every byte value from 0 to 255 in blocks of 16 through a port that
// loops back what is written, and reads each block back before the next goes, so that no value
// (NUL, XON, XOFF, the end-of-file character...) is lost, changed or taken for a control.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "programs.h"

namespace {

enum Exit {
    kDone = 0,
    kUsage = 1,
    kNoPort = 2,
    kSetupFailed = 3,
    kWriteFailed = 4,
    kReadFailed = 5,
    kShortBlock = 6,
    kWrongBytes = 7,
};

const DWORD kBlock = 16;

// A failed call reports the error; a broken promise speaks for itself.
int Say(int code, const char* what) {
    if (code == kNoPort || code == kSetupFailed || code == kWriteFailed || code == kReadFailed) {
        printf("binary_roundtrip: %s (error %lu)\n", what, (unsigned long)GetLastError());
    } else {
        printf("binary_roundtrip: %s\n", what);
    }
    return code;
}

BOOL Finish(HANDLE port, OVERLAPPED* ov, BOOL started, DWORD* count) {
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    return GetOverlappedResult(port, ov, count, TRUE);
}

int SetUp(HANDLE port) {
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        return Say(kSetupFailed, "GetCommState failed");
    }
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.EofChar = 0;
    dcb.EvtChar = 0;
    if (!SetCommState(port, &dcb)) {
        return Say(kSetupFailed, "SetCommState failed");
    }
    // A block waits up to two seconds, so a lost byte ends the run instead of hanging it.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadTotalTimeoutConstant = 2000;
    if (!SetCommTimeouts(port, &timeouts) || !PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        return Say(kSetupFailed, "port setup failed");
    }
    return kDone;
}

int RoundTrip(HANDLE port) {
    OVERLAPPED io;
    ZeroMemory(&io, sizeof io);
    io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    int code = kDone;
    for (DWORD first = 0; first < 256 && code == kDone; first += kBlock) {
        unsigned char sent[kBlock];
        for (DWORD i = 0; i < kBlock; ++i) {
            sent[i] = (unsigned char)(first + i);
        }
        DWORD count = 0;
        ResetEvent(io.hEvent);
        if (!Finish(port, &io, WriteFile(port, sent, kBlock, &count, &io), &count) ||
            count != kBlock) {
            code = Say(kWriteFailed, "WriteFile failed");
            break;
        }
        unsigned char got[kBlock];
        count = 0;
        ResetEvent(io.hEvent);
        if (!Finish(port, &io, ReadFile(port, got, kBlock, &count, &io), &count)) {
            code = Say(kReadFailed, "ReadFile failed");
        } else if (count != kBlock) {
            printf("binary_roundtrip: block at %lu: %lu of %lu bytes\n", (unsigned long)first,
                   (unsigned long)count, (unsigned long)kBlock);
            code = kShortBlock;
        } else if (memcmp(got, sent, kBlock) != 0) {
            printf("binary_roundtrip: block at %lu came back changed\n", (unsigned long)first);
            code = kWrongBytes;
        }
    }
    CloseHandle(io.hEvent);
    return code;
}

}  // namespace

// binary_roundtrip PORT: 0 when all 256 values came back in order.
int BinaryRoundTripMain(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: binary_roundtrip PORT\n");
        return kUsage;
    }
    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        return Say(kNoPort, "CreateFile failed");
    }
    int code = SetUp(port);
    if (code == kDone) {
        code = RoundTrip(port);
    }
    CloseHandle(port);
    if (code == kDone) {
        printf("binary_roundtrip: 256 values came back\n");
    }
    return code;
}
