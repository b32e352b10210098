// ComPort as a Win32 program: an overlapped handle, so that a WaitCommEvent or a long write may
// be outstanding while the program reads; every other call waits for its own end.
#include <windows.h>

#include <cstdio>

#include "tools/yoxsim/com_port.hpp"

namespace yox::tool {
namespace {

std::string ErrorText(DWORD error) {
    struct Name {
        DWORD error;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
        {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
        {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
        {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
        {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
        {ERROR_BUSY, "ERROR_BUSY"},
        {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED"},
        {ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED"},
        {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
        {ERROR_TIMEOUT, "ERROR_TIMEOUT"},
    };
    std::string text = "error " + std::to_string(error);
    for (const Name& n : kNames) {
        if (n.error == error) {
            text += std::string(" ") + n.name;
        }
    }
    return text;
}

// One overlapped request: its event, its OVERLAPPED and the word a WaitCommEvent fills, which
// must stay put until the request has ended.
class Win32Pending final : public PendingIo {
  public:
    explicit Win32Pending(HANDLE port) : port_(port) {
        ZeroMemory(&ov_, sizeof ov_);
        ov_.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    }
    ~Win32Pending() override {
        if (!ended_) {
            Cancel();
        }
        CloseHandle(ov_.hEvent);
    }

    OVERLAPPED* Overlapped() { return &ov_; }
    DWORD* Events() { return &events_; }
    // What the starting call returned; false when it failed at once.
    bool Started(BOOL returned, bool events) {
        events_kind_ = events;
        if (!returned && GetLastError() != ERROR_IO_PENDING) {
            ended_ = true;
            ok_ = false;
            error_ = GetLastError();
            return false;
        }
        return true;
    }

    bool Done() override { return Finish(0); }
    std::optional<bool> Wait(uint32_t timeout_ms) override {
        if (!Finish(timeout_ms)) {
            return std::nullopt;
        }
        return ok_;
    }
    uint32_t Result() const override { return events_kind_ ? events_ : count_; }
    std::string Error() const override { return ErrorText(error_); }
    void Cancel() override {
        if (ended_) {
            return;
        }
        // A wait on the mask ends when the mask is set again; anything else is cancelled.
        if (events_kind_) {
            DWORD mask = 0;
            GetCommMask(port_, &mask);
            SetCommMask(port_, mask);
        } else {
            CancelIo(port_);
        }
        Finish(INFINITE);
    }

  private:
    bool Finish(DWORD timeout_ms) {
        if (ended_) {
            return true;
        }
        if (WaitForSingleObject(ov_.hEvent, timeout_ms) != WAIT_OBJECT_0) {
            return false;
        }
        ok_ = GetOverlappedResult(port_, &ov_, &count_, FALSE) != FALSE;
        if (!ok_) {
            error_ = GetLastError();
        }
        ended_ = true;
        return true;
    }

    HANDLE port_;
    OVERLAPPED ov_;
    DWORD events_ = 0;
    DWORD count_ = 0;
    DWORD error_ = ERROR_SUCCESS;
    bool events_kind_ = false;
    bool ended_ = false;
    bool ok_ = false;
};

// A read or write the program waits for is given up after this long (milliseconds), so that a
// port that never answers ends the step instead of the run.
constexpr DWORD kLongestCall = 30'000;

class Win32ComPort final : public ComPort {
  public:
    explicit Win32ComPort(HANDLE port) : port_(port) {}
    ~Win32ComPort() override { CloseHandle(port_); }

    bool SetLine8N1(uint32_t baud) override {
        DCB dcb;
        ZeroMemory(&dcb, sizeof dcb);
        dcb.DCBlength = sizeof dcb;
        if (!Did(GetCommState(port_, &dcb))) {
            return false;
        }
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        // A fresh port may answer no flow-control characters; SetCommState wants two different.
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        return Did(SetCommState(port_, &dcb));
    }
    bool SetDtr(bool on) override { return Did(EscapeCommFunction(port_, on ? SETDTR : CLRDTR)); }
    bool SetRts(bool on) override { return Did(EscapeCommFunction(port_, on ? SETRTS : CLRRTS)); }
    bool SetReadTimeouts(uint32_t wait_ms) override {
        COMMTIMEOUTS t;
        ZeroMemory(&t, sizeof t);
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = wait_ms == 0 ? 0 : MAXDWORD;
        t.ReadTotalTimeoutConstant = wait_ms;
        return Did(SetCommTimeouts(port_, &t));
    }
    bool SetMask(uint32_t events) override { return Did(SetCommMask(port_, events)); }
    std::unique_ptr<PendingIo> StartWaitEvent() override {
        auto p = std::make_unique<Win32Pending>(port_);
        if (!p->Started(WaitCommEvent(port_, p->Events(), p->Overlapped()), true)) {
            last_ = GetLastError();
            return p;
        }
        // The port's device controls run one at a time in the order they came: once a later
        // one is answered the wait is armed, and an event from then on ends it (one before it
        // would only be kept for the next).
        DWORD mask = 0;
        GetCommMask(port_, &mask);
        return p;
    }
    std::optional<ModemLines> ModemStatus() override {
        DWORD status = 0;
        if (!Did(GetCommModemStatus(port_, &status))) {
            return std::nullopt;
        }
        return ModemLines{(status & MS_CTS_ON) != 0, (status & MS_DSR_ON) != 0,
                          (status & MS_RING_ON) != 0, (status & MS_RLSD_ON) != 0};
    }
    std::optional<uint32_t> InQueue() override {
        DWORD errors = 0;
        COMSTAT stat;
        ZeroMemory(&stat, sizeof stat);
        if (!Did(ClearCommError(port_, &errors, &stat))) {
            return std::nullopt;
        }
        return stat.cbInQue;
    }
    std::optional<size_t> Read(std::span<uint8_t> buffer) override {
        Win32Pending p(port_);
        DWORD got = 0;
        const BOOL done =
            ReadFile(port_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, p.Overlapped());
        return Finished(p, done);
    }
    std::optional<size_t> Write(std::span<const uint8_t> data) override {
        Win32Pending p(port_);
        DWORD put = 0;
        const BOOL done =
            WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &put, p.Overlapped());
        return Finished(p, done);
    }
    std::unique_ptr<PendingIo> StartWrite(std::span<const uint8_t> data) override {
        auto p = std::make_unique<Win32Pending>(port_);
        DWORD put = 0;
        const BOOL done =
            WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &put, p->Overlapped());
        if (!p->Started(done, false)) {
            last_ = GetLastError();
        }
        return p;
    }
    std::string LastError() const override { return ErrorText(last_); }

  private:
    bool Did(BOOL done) {
        if (!done) {
            last_ = GetLastError();
        }
        return done != FALSE;
    }
    std::optional<size_t> Finished(Win32Pending& p, BOOL done) {
        if (!p.Started(done, false)) {
            last_ = GetLastError();
            return std::nullopt;
        }
        const std::optional<bool> ended = p.Wait(kLongestCall);
        if (!ended) {
            p.Cancel();
            last_ = ERROR_TIMEOUT;
            return std::nullopt;
        }
        if (!*ended) {
            last_ = GetLastError();
            return std::nullopt;
        }
        return p.Result();
    }

    HANDLE port_;
    DWORD last_ = ERROR_SUCCESS;
};

}  // namespace

std::unique_ptr<ComPort> ComPort::Open(const std::string& name, std::string* error) {
    const std::string path = "\\\\.\\" + name;
    HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (port == INVALID_HANDLE_VALUE) {
        if (error != nullptr) {
            *error = ErrorText(GetLastError());
        }
        return nullptr;
    }
    return std::make_unique<Win32ComPort>(port);
}

}  // namespace yox::tool
