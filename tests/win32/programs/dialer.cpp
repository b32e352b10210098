// Dialer: dials a number on a modem port the way a dial-up client does. It sets the port to
// 115200 8-N-1, raises DTR and RTS, checks the modem with AT, dials, waits for CONNECT and for
// carrier, then hangs up by dropping DTR or by escaping with +++ and sending ATH.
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
    kNoModem = 5,
    kCallFailed = 6,
    kNoCarrier = 7,
    kHangupRefused = 8,
    kCarrierStayed = 9,
};

enum Result { kNone, kOk, kConnect, kRefused, kBroken };

const DWORD kCommandMs = 3000;
const DWORD kDialMs = 60000;  // a circuit call may take the modem's whole S7 wait
const DWORD kCarrierMs = 5000;
const DWORD kGuardMs = 1500;  // above the modem's default escape guard time of one second

struct Modem {
    HANDLE port;
    OVERLAPPED io;
    char line[128];
    DWORD length;
    char last[128];  // the last result line, for the report
};

// A failed call reports the error; a broken promise speaks for itself.
int Say(int code, const char* what) {
    if (code == kNoPort || code == kSetupFailed || code == kIoFailed) {
        printf("dialer: %s (error %lu)\n", what, (unsigned long)GetLastError());
    } else {
        printf("dialer: %s\n", what);
    }
    return code;
}

BOOL Finish(HANDLE port, OVERLAPPED* ov, BOOL started, DWORD* count) {
    if (!started && GetLastError() != ERROR_IO_PENDING) {
        return FALSE;
    }
    return GetOverlappedResult(port, ov, count, TRUE);
}

BOOL Send(Modem* m, const char* text) {
    DWORD length = (DWORD)strlen(text);
    DWORD count = 0;
    ResetEvent(m->io.hEvent);
    BOOL started = WriteFile(m->port, text, length, &count, &m->io);
    return Finish(m->port, &m->io, started, &count) && count == length;
}

Result Classify(const char* line) {
    static const char* const kRefusals[] = {"ERROR",       "BUSY",         "NO CARRIER",
                                            "NO DIALTONE", "NO DIAL TONE", "NO ANSWER"};
    if (strcmp(line, "OK") == 0) {
        return kOk;
    }
    if (strncmp(line, "CONNECT", 7) == 0) {
        return kConnect;
    }
    for (size_t i = 0; i < sizeof kRefusals / sizeof kRefusals[0]; ++i) {
        if (strcmp(line, kRefusals[i]) == 0) {
            return kRefused;
        }
    }
    return kNone;  // an echo or an information line
}

// Reads what the modem says until a final result line or until timeout_ms have passed.
Result AwaitResult(Modem* m, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < timeout_ms) {
        char chunk[64];
        DWORD got = 0;
        ResetEvent(m->io.hEvent);
        BOOL started = ReadFile(m->port, chunk, sizeof chunk, &got, &m->io);
        if (!Finish(m->port, &m->io, started, &got)) {
            return kBroken;
        }
        for (DWORD i = 0; i < got; ++i) {
            char c = chunk[i];
            if (c != '\r' && c != '\n') {
                if (m->length + 1 < sizeof m->line) {
                    m->line[m->length++] = c;
                }
                continue;
            }
            if (m->length == 0) {
                continue;
            }
            m->line[m->length] = '\0';
            m->length = 0;
            Result r = Classify(m->line);
            if (r != kNone) {
                strcpy(m->last, m->line);
                return r;
            }
        }
    }
    return kNone;
}

// Waits until carrier detect is on (or off). The wait is issued before the line is looked at,
// so a change in between completes it instead of being missed.
int AwaitCarrier(Modem* m, BOOL on, DWORD timeout_ms) {
    OVERLAPPED wait;
    ZeroMemory(&wait, sizeof wait);
    wait.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    const DWORD start = GetTickCount();
    int outcome = kIoFailed;
    for (;;) {
        DWORD events = 0;
        ResetEvent(wait.hEvent);
        BOOL done = WaitCommEvent(m->port, &events, &wait);
        if (!done && GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        DWORD status = 0;
        BOOL known = GetCommModemStatus(m->port, &status);
        BOOL matches = known && ((status & MS_RLSD_ON) != 0) == (on != FALSE);
        DWORD spent = GetTickCount() - start;
        if (!done && (!known || matches || spent >= timeout_ms ||
                      WaitForSingleObject(wait.hEvent, timeout_ms - spent) != WAIT_OBJECT_0)) {
            SetCommMask(m->port, EV_RLSD);  // releases our own wait
        }
        // The wait ends before its event and its answer go out of scope.
        DWORD ignored = 0;
        if ((!GetOverlappedResult(m->port, &wait, &ignored, TRUE) && !matches) || !known) {
            break;
        }
        if (matches) {
            outcome = kDone;
            break;
        }
        if (GetTickCount() - start >= timeout_ms) {
            outcome = on ? kNoCarrier : kCarrierStayed;
            break;
        }
    }
    CloseHandle(wait.hEvent);
    return outcome;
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
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    if (!SetCommState(port, &dcb)) {
        return Say(kSetupFailed, "SetCommState failed");
    }
    if (!EscapeCommFunction(port, SETDTR) || !EscapeCommFunction(port, SETRTS)) {
        return Say(kSetupFailed, "raising DTR and RTS failed");
    }
    // A read returns as soon as anything arrived, or after a fifth of a second with nothing.
    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 200;
    if (!SetCommTimeouts(port, &timeouts) || !SetCommMask(port, EV_RLSD) ||
        !PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR)) {
        return Say(kSetupFailed, "port setup failed");
    }
    return kDone;
}

int HangUp(Modem* m, BOOL by_dtr) {
    if (by_dtr) {
        if (!EscapeCommFunction(m->port, CLRDTR)) {
            return Say(kIoFailed, "dropping DTR failed");
        }
    } else {
        Sleep(kGuardMs);
        if (!Send(m, "+++")) {
            return Say(kIoFailed, "writing the escape failed");
        }
        Result r = AwaitResult(m, kGuardMs + kCommandMs);
        if (r == kBroken) {
            return Say(kIoFailed, "reading failed");
        }
        if (r != kOk) {
            return Say(kHangupRefused, "the escape was not acknowledged");
        }
        if (!Send(m, "ATH\r")) {
            return Say(kIoFailed, "writing ATH failed");
        }
        r = AwaitResult(m, kCommandMs);
        if (r == kBroken) {
            return Say(kIoFailed, "reading failed");
        }
        if (r != kOk) {
            return Say(kHangupRefused, "ATH was not acknowledged");
        }
    }
    int carrier = AwaitCarrier(m, FALSE, kCarrierMs);
    if (carrier != kDone) {
        return Say(carrier, "carrier did not drop");
    }
    return kDone;
}

int Dial(Modem* m, const char* number, BOOL by_dtr) {
    if (!Send(m, "AT\r")) {
        return Say(kIoFailed, "writing AT failed");
    }
    Result r = AwaitResult(m, kCommandMs);
    if (r == kBroken) {
        return Say(kIoFailed, "reading failed");
    }
    if (r != kOk) {
        return Say(kNoModem, "no modem answered AT");
    }

    char command[64];
    if (strlen(number) > sizeof command - 6) {
        return Say(kUsage, "number too long");
    }
    snprintf(command, sizeof command, "ATD%s\r", number);
    if (!Send(m, command)) {
        return Say(kIoFailed, "writing ATD failed");
    }
    // Nothing is written while the modem dials: a keystroke would abandon the call.
    r = AwaitResult(m, kDialMs);
    if (r == kBroken) {
        return Say(kIoFailed, "reading failed");
    }
    if (r != kConnect) {
        printf("dialer: call failed: %s\n", r == kNone ? "no answer from the modem" : m->last);
        return kCallFailed;
    }
    printf("dialer: %s\n", m->last);

    int carrier = AwaitCarrier(m, TRUE, kCarrierMs);
    if (carrier != kDone) {
        return Say(carrier, "no carrier after CONNECT");
    }
    printf("dialer: carrier up\n");
    return HangUp(m, by_dtr);
}

}  // namespace

// dialer PORT NUMBER [dtr|escape]: hangs up by dropping DTR unless told to escape.
int DialerMain(int argc, char** argv) {
    if (argc < 3 || argc > 4 ||
        (argc == 4 && strcmp(argv[3], "dtr") != 0 && strcmp(argv[3], "escape") != 0)) {
        printf("usage: dialer PORT NUMBER [dtr|escape]\n");
        return kUsage;
    }
    const BOOL by_dtr = argc < 4 || strcmp(argv[3], "dtr") == 0;

    Modem m;
    ZeroMemory(&m, sizeof m);
    m.port = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, NULL);
    if (m.port == INVALID_HANDLE_VALUE) {
        return Say(kNoPort, "CreateFile failed");
    }
    m.io.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    int code = SetUp(m.port);
    if (code == kDone) {
        code = Dial(&m, argv[2], by_dtr);
    }
    if (code == kDone) {
        printf("dialer: hung up\n");
    }
    CloseHandle(m.io.hEvent);
    CloseHandle(m.port);
    return code;
}
