// Serial client: uses a port the way a general-purpose serial library does on this platform, and
// checks its data against a port that loops back what is written. The library opens overlapped,
// sizes the queues with SetupComm(4096, 4096), watches EV_ERR, purges all four ways at open,
// calls ClearCommError before every read and does every read and write overlapped. Its read
// timeout is "none" (wait for all: every value 0), "non-blocking" (ReadIntervalTimeout MAXDWORD,
// totals 0: take what is there) or "t seconds" (a total constant of t seconds).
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
    kIoFailed = 4,
    kCommError = 5,
    kTimedReadWrong = 6,
    kBlockingReadWrong = 7,
    kEmptyReadWrong = 8,
    kWaitingDataWrong = 9,
};

enum Timeout { kNoTimeout, kNonBlocking, kSeconds };

struct Serial {
    HANDLE port;
    OVERLAPPED read;
    OVERLAPPED write;
    Timeout timeout;
};

// A failed call reports the error; a broken promise speaks for itself.
int Say(int code, const char* what) {
    if (code == kNoPort || code == kSetupFailed || code == kIoFailed || code == kCommError) {
        printf("serial_client: %s (error %lu)\n", what, (unsigned long)GetLastError());
    } else {
        printf("serial_client: %s\n", what);
    }
    return code;
}

BOOL SetTimeout(Serial* s, Timeout kind, DWORD seconds) {
    COMMTIMEOUTS t;
    ZeroMemory(&t, sizeof t);
    if (kind == kNonBlocking) {
        t.ReadIntervalTimeout = MAXDWORD;
    } else if (kind == kSeconds) {
        t.ReadTotalTimeoutConstant = seconds * 1000;
    }
    s->timeout = kind;
    return SetCommTimeouts(s->port, &t);
}

int Open(Serial* s, const char* name) {
    ZeroMemory(s, sizeof *s);
    s->port = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    if (s->port == INVALID_HANDLE_VALUE) {
        return Say(kNoPort, "CreateFile failed");
    }
    s->read.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    s->write.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (!SetupComm(s->port, 4096, 4096)) {
        return Say(kSetupFailed, "SetupComm failed");
    }
    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(s->port, &dcb)) {
        return Say(kSetupFailed, "GetCommState failed");
    }
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(s->port, &dcb)) {
        return Say(kSetupFailed, "SetCommState failed");
    }
    if (!SetCommMask(s->port, EV_ERR)) {
        return Say(kSetupFailed, "SetCommMask failed");
    }
    if (!PurgeComm(s->port, PURGE_TXCLEAR | PURGE_TXABORT | PURGE_RXCLEAR | PURGE_RXABORT)) {
        return Say(kSetupFailed, "PurgeComm failed");
    }
    if (!SetTimeout(s, kNoTimeout, 0)) {
        return Say(kSetupFailed, "SetCommTimeouts failed");
    }
    return kDone;
}

void Close(Serial* s) {
    if (s->port != INVALID_HANDLE_VALUE && s->port != NULL) {
        CloseHandle(s->port);
    }
    if (s->read.hEvent != NULL) {
        CloseHandle(s->read.hEvent);
    }
    if (s->write.hEvent != NULL) {
        CloseHandle(s->write.hEvent);
    }
}

// The bytes waiting to be read, or -1 when the port reports an error or the call fails.
long Waiting(Serial* s) {
    DWORD errors = 0;
    COMSTAT stat;
    if (!ClearCommError(s->port, &errors, &stat)) {
        return -1;
    }
    if (errors != 0) {
        printf("serial_client: port errors 0x%lx\n", (unsigned long)errors);
        return -1;
    }
    return (long)stat.cbInQue;
}

// Reads up to size bytes under the current timeout; -1 on failure. Non-blocking, the port gives
// what it has at once.
long Read(Serial* s, char* buffer, DWORD size) {
    if (Waiting(s) < 0) {
        return -1;
    }
    DWORD got = 0;
    ResetEvent(s->read.hEvent);
    if (!ReadFile(s->port, buffer, size, &got, &s->read) && GetLastError() != ERROR_IO_PENDING) {
        return -1;
    }
    if (!GetOverlappedResult(s->port, &s->read, &got, TRUE)) {
        return -1;
    }
    return (long)got;
}

BOOL Write(Serial* s, const char* data, DWORD size) {
    DWORD done = 0;
    ResetEvent(s->write.hEvent);
    if (!WriteFile(s->port, data, size, &done, &s->write) && GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    return GetOverlappedResult(s->port, &s->write, &done, TRUE) && done == size;
}

// Reads until size bytes came or a read returns nothing; the count, or -1 on failure.
long ReadAll(Serial* s, char* buffer, DWORD size) {
    DWORD total = 0;
    while (total < size) {
        long got = Read(s, buffer + total, size - total);
        if (got <= 0) {
            return got < 0 ? -1 : (long)total;
        }
        total += (DWORD)got;
    }
    return (long)total;
}

int Exchange(Serial* s) {
    char got[256];

    // "t seconds": a short text comes back well within the total.
    if (!SetTimeout(s, kSeconds, 2)) {
        return Say(kSetupFailed, "SetCommTimeouts failed");
    }
    static const char kPing[] = "ping";
    if (!Write(s, kPing, 4)) {
        return Say(kIoFailed, "write failed");
    }
    long n = ReadAll(s, got, 4);
    if (n < 0) {
        return Say(kCommError, "read failed");
    }
    if (n != 4 || memcmp(got, kPing, 4) != 0) {
        printf("serial_client: %ld of 4 bytes came back under a total timeout\n", n);
        return kTimedReadWrong;
    }

    // "none": one read waits for the whole block, however it arrives.
    if (!SetTimeout(s, kNoTimeout, 0)) {
        return Say(kSetupFailed, "SetCommTimeouts failed");
    }
    char block[200];
    for (DWORD i = 0; i < sizeof block; ++i) {
        block[i] = (char)('a' + i % 26);
    }
    if (!Write(s, block, sizeof block)) {
        return Say(kIoFailed, "write failed");
    }
    n = Read(s, got, sizeof block);
    if (n < 0) {
        return Say(kCommError, "read failed");
    }
    if (n != (long)sizeof block || memcmp(got, block, sizeof block) != 0) {
        printf("serial_client: a blocking read gave %ld of %lu bytes\n", n,
               (unsigned long)sizeof block);
        return kBlockingReadWrong;
    }

    // "non-blocking": nothing there gives nothing, and at once.
    if (!SetTimeout(s, kNonBlocking, 0)) {
        return Say(kSetupFailed, "SetCommTimeouts failed");
    }
    n = Read(s, got, 16);
    if (n != 0) {
        printf("serial_client: a read of an empty port gave %ld\n", n);
        return n < 0 ? kCommError : kEmptyReadWrong;
    }
    // Bytes are taken as they arrive and never waited for: reads of more than was written come
    // back at once with what is there, which together is what was written.
    static const char kData[] = "abc";
    if (!Write(s, kData, 3)) {
        return Say(kIoFailed, "write failed");
    }
    long total = 0;
    for (int polls = 0; polls < 200 && total < 3; ++polls) {
        n = Read(s, got + total, 16);
        if (n < 0) {
            return Say(kCommError, "read failed");
        }
        total += n;
        if (total < 3) {
            Sleep(10);
        }
    }
    if (total != 3 || memcmp(got, kData, 3) != 0) {
        printf("serial_client: non-blocking reads gave %ld of 3 bytes\n", total);
        return kWaitingDataWrong;
    }
    if (Waiting(s) != 0) {
        return Say(kWaitingDataWrong, "bytes left behind");
    }
    return kDone;
}

}  // namespace

// serial_client PORT: 0 when every exchange came back as the timeouts promise.
int SerialClientMain(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: serial_client PORT\n");
        return kUsage;
    }
    Serial s;
    int code = Open(&s, argv[1]);
    if (code == kDone) {
        code = Exchange(&s);
    }
    Close(&s);
    if (code == kDone) {
        printf("serial_client: every exchange came back\n");
    }
    return code;
}
