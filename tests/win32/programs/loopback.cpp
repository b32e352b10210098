// Loopback: configures a port as 115200 8-N-1, waits for received data with an overlapped
// WaitCommEvent while it writes a text, then reads back what arrived and compares.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "programs.h"

static int Fail(const char* what) {
    printf("loopback: %s failed, error %lu\n", what, (unsigned long)GetLastError());
    return 1;
}

// Waits for an overlapped request started on port; TRUE when it ended well.
static BOOL Finish(HANDLE port, OVERLAPPED* ov, BOOL started, DWORD* count) {
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    return GetOverlappedResult(port, ov, count, TRUE);
}

int LoopbackMain(int argc, char** argv) {
    if (argc != 3) {
        printf("usage: loopback PORT TEXT\n");
        return 2;
    }
    const char* text = argv[2];
    const DWORD length = (DWORD)strlen(text);

    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        return Fail("CreateFile");
    }

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        return Fail("GetCommState");
    }
    if (!BuildCommDCBA("baud=115200 parity=N data=8 stop=1 dtr=on rts=on", &dcb)) {
        return Fail("BuildCommDCB");
    }
    dcb.fBinary = TRUE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(port, &dcb)) {
        return Fail("SetCommState");
    }

    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;  // a read takes what is there
    if (!SetCommTimeouts(port, &timeouts) || !SetCommMask(port, EV_RXCHAR) ||
        !PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        return Fail("port setup");
    }

    OVERLAPPED wait;
    ZeroMemory(&wait, sizeof wait);
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD events = 0;
    BOOL waiting = WaitCommEvent(port, &events, &wait);

    OVERLAPPED io;
    ZeroMemory(&io, sizeof io);
    io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    DWORD count = 0;
    if (!Finish(port, &io, WriteFile(port, text, length, &count, &io), &count) || count != length) {
        return Fail("WriteFile");
    }

    DWORD ignored = 0;
    if (!Finish(port, &wait, waiting, &ignored) || (events & EV_RXCHAR) == 0) {
        return Fail("WaitCommEvent");
    }

    char received[256];
    DWORD got = 0;
    while (got < length) {
        DWORD errors = 0;
        COMSTAT stat;
        if (!ClearCommError(port, &errors, &stat)) {
            return Fail("ClearCommError");
        }
        DWORD want = stat.cbInQue;
        if (want == 0 || got + want > sizeof received) {
            break;
        }
        if (!Finish(port, &io, ReadFile(port, received + got, want, &count, &io), &count)) {
            return Fail("ReadFile");
        }
        got += count;
    }

    CloseHandle(io.hEvent);
    CloseHandle(wait.hEvent);
    CloseHandle(port);

    if (got != length || memcmp(received, text, length) != 0) {
        printf("loopback: %lu of %lu bytes came back\n", (unsigned long)got, (unsigned long)length);
        return 1;
    }
    printf("loopback: %lu bytes came back\n", (unsigned long)got);
    return 0;
}
