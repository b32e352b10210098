// Comm events: what WaitCommEvent promises for EV_TXEMPTY on a port that loops back what is
// written. On a port nothing was written to, a wait for EV_TXEMPTY stays pending; a second wait
// is refused while it pends; SetCommMask releases it with no events; and a wait issued before a
// write ends with EV_TXEMPTY once the write has gone.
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
    kEventWithoutWrite = 4,
    kSecondWaitTaken = 5,
    kNotReleased = 6,
    kNoTxEmpty = 7,
    kIoFailed = 8,
};

// Long enough for any event the port had in store to have shown up.
const DWORD kQuietMs = 500;
const DWORD kEventMs = 5000;

// A failed call reports the error; a broken promise speaks for itself.
int Say(int code, const char* what) {
    if (code == kNoPort || code == kSetupFailed || code == kIoFailed) {
        printf("comm_events: %s (error %lu)\n", what, (unsigned long)GetLastError());
    } else {
        printf("comm_events: %s\n", what);
    }
    return code;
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
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(port, &dcb)) {
        return Say(kSetupFailed, "SetCommState failed");
    }
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(port, &timeouts) || !SetCommMask(port, EV_TXEMPTY)) {
        return Say(kSetupFailed, "port setup failed");
    }
    return kDone;
}

// Starts an overlapped wait; TRUE when it is pending.
BOOL StartWait(HANDLE port, OVERLAPPED* ov, DWORD* events) {
    *events = 0xDEAD;
    ResetEvent(ov->hEvent);
    return !WaitCommEvent(port, events, ov) && GetLastError() == ERROR_IO_PENDING;
}

// The requests and their answers, alive until the port is closed, which ends any request a
// failed check leaves pending.
struct Requests {
    OVERLAPPED wait;
    OVERLAPPED second;
    OVERLAPPED io;
    DWORD events;
    DWORD other;
};

int Check(HANDLE port, Requests* r) {
    OVERLAPPED* wait = &r->wait;
    OVERLAPPED* second = &r->second;
    OVERLAPPED* io = &r->io;
    DWORD& events = r->events;
    DWORD& other = r->other;
    DWORD count = 0;

    // Nothing written: the wait for EV_TXEMPTY has nothing to end with.
    if (!StartWait(port, wait, &events)) {
        printf("comm_events: the first wait did not pend (0x%lx)\n", (unsigned long)events);
        return kEventWithoutWrite;
    }
    if (WaitForSingleObject(wait->hEvent, kQuietMs) != WAIT_TIMEOUT) {
        GetOverlappedResult(port, wait, &count, TRUE);
        printf("comm_events: a wait ended with 0x%lx and nothing written\n", (unsigned long)events);
        return kEventWithoutWrite;
    }

    // One wait at a time. The refusal may come at once or, when the port queues its requests,
    // as the end of the overlapped call.
    ResetEvent(second->hEvent);
    BOOL accepted = WaitCommEvent(port, &other, second);
    if (!accepted && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(second->hEvent, kEventMs) != WAIT_OBJECT_0) {
            SetCommMask(port, EV_TXEMPTY);
            GetOverlappedResult(port, second, &count, TRUE);
            GetOverlappedResult(port, wait, &count, TRUE);
            return Say(kSecondWaitTaken, "a second wait was left pending");
        }
        accepted = GetOverlappedResult(port, second, &count, FALSE);
    }
    if (accepted) {
        return Say(kSecondWaitTaken, "a second wait was accepted");
    }
    if (WaitForSingleObject(wait->hEvent, 0) != WAIT_TIMEOUT) {
        GetOverlappedResult(port, wait, &count, TRUE);
        return Say(kSecondWaitTaken, "the refused wait ended the first");
    }

    // Setting the mask lets the pending wait go, with no events.
    if (!SetCommMask(port, EV_TXEMPTY)) {
        return Say(kIoFailed, "SetCommMask failed");
    }
    if (WaitForSingleObject(wait->hEvent, kEventMs) != WAIT_OBJECT_0) {
        CancelIo(port);
        GetOverlappedResult(port, wait, &count, TRUE);
        return Say(kNotReleased, "SetCommMask left the wait pending");
    }
    if (!GetOverlappedResult(port, wait, &count, TRUE) || events != 0) {
        printf("comm_events: the released wait gave 0x%lx\n", (unsigned long)events);
        return kNotReleased;
    }

    // A write, then EV_TXEMPTY.
    if (!StartWait(port, wait, &events)) {
        printf("comm_events: the wait before the write did not pend (0x%lx)\n",
               (unsigned long)events);
        return kEventWithoutWrite;
    }
    // A port may take its controls in order on a thread of its own, so a pending WaitCommEvent
    // is not yet armed; one that armed after the write saw its EV_TXEMPTY only as history, which
    // such a port keeps for the next event instead of ending the wait with it. A control that
    // has ended means the wait before it is armed.
    DWORD mask = 0;
    if (!GetCommMask(port, &mask) || mask != EV_TXEMPTY) {
        SetCommMask(port, EV_TXEMPTY);
        GetOverlappedResult(port, wait, &count, TRUE);
        return Say(kIoFailed, "GetCommMask failed");
    }
    static const char kText[] = "0123456789";
    ResetEvent(io->hEvent);
    BOOL wrote = WriteFile(port, kText, 10, &count, io);
    if ((!wrote && GetLastError() != ERROR_IO_PENDING) ||
        !GetOverlappedResult(port, io, &count, TRUE) || count != 10) {
        SetCommMask(port, EV_TXEMPTY);
        GetOverlappedResult(port, wait, &count, TRUE);
        return Say(kIoFailed, "WriteFile failed");
    }
    if (WaitForSingleObject(wait->hEvent, kEventMs) != WAIT_OBJECT_0) {
        SetCommMask(port, EV_TXEMPTY);
        GetOverlappedResult(port, wait, &count, TRUE);
        return Say(kNoTxEmpty, "no event after the write");
    }
    if (!GetOverlappedResult(port, wait, &count, TRUE) || (events & EV_TXEMPTY) == 0) {
        printf("comm_events: the wait after the write gave 0x%lx\n", (unsigned long)events);
        return kNoTxEmpty;
    }
    return kDone;
}

}  // namespace

// comm_events PORT: 0 when the port kept every promise.
int CommEventsMain(int argc, char** argv) {
    if (argc != 2) {
        printf("usage: comm_events PORT\n");
        return kUsage;
    }
    HANDLE port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        return Say(kNoPort, "CreateFile failed");
    }
    Requests r;
    ZeroMemory(&r, sizeof r);
    r.wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    r.second.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    r.io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    int code = SetUp(port);
    if (code == kDone) {
        code = Check(port, &r);
    }
    CloseHandle(port);
    CloseHandle(r.io.hEvent);
    CloseHandle(r.second.hEvent);
    CloseHandle(r.wait.hEvent);
    if (code == kDone) {
        printf("comm_events: every promise kept\n");
    }
    return code;
}
