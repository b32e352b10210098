#include "tools/yoxsim/pty_bridge.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace yox::tool {
namespace {

// A read waits for its first byte as long as it takes and ends when its buffer is full or the
// line has paused this long: a stream moves in large reads, a keystroke waits a millisecond.
constexpr DWORD kReadPauseMs = 1;
constexpr DWORD kReadSize = 64 * 1024;
// The most one write to the port carries, and the most one read of the master gives (packet
// mode puts one status byte before what the slave wrote).
constexpr size_t kWriteSize = 64 * 1024;
constexpr size_t kPacketSize = 4096;
constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING;

std::string LinesText(DWORD status) {
    auto line = [status](const char* name, DWORD bit) {
        return std::string(name) + ((status & bit) != 0 ? " on" : " off");
    };
    return line("DCD", MS_RLSD_ON) + ", " + line("DSR", MS_DSR_ON) + ", " + line("CTS", MS_CTS_ON) +
           ", " + line("RI", MS_RING_ON);
}

std::string OnOff(bool on) {
    return on ? "on" : "off";
}

class Bridge {
  public:
    explicit Bridge(const BridgeSetup& setup) : s_(setup) {}

    int Run() {
        const std::string path = "\\\\.\\" + s_.port;
        port_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, NULL);
        if (port_ == INVALID_HANDLE_VALUE) {
            Say("CreateFile " + path + ": error " + std::to_string(GetLastError()));
            return 1;
        }
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = kReadPauseMs;
        stop_ = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (!SetCommTimeouts(port_, &t) || pipe(wake_.data()) != 0 || pipe(fatal_.data()) != 0) {
            Say("setting up " + s_.port + ": error " + std::to_string(GetLastError()));
            CloseHandle(port_);
            return 1;
        }
        // The port starts as the slave's settings say, DTR and RTS down until it is opened.
        ApplyLine();
        std::array<HANDLE, 3> threads{Start<&Bridge::ToPort>(), Start<&Bridge::FromPort>(),
                                      Start<&Bridge::WatchLines>()};
        s_.ready();
        std::array<pollfd, 2> fds{pollfd{s_.stop_fd, POLLIN, 0}, pollfd{fatal_[0], POLLIN, 0}};
        while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        const bool failed = fds[1].revents != 0;
        signalfd_siginfo signal{};
        if (!failed && read(s_.stop_fd, &signal, sizeof signal) == sizeof signal) {
            Say(std::string(strsignal(static_cast<int>(signal.ssi_signo))) + ": stopping");
        }
        SetEvent(stop_);
        const char wake = 1;
        (void)!write(wake_[1], &wake, 1);
        WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE h : threads) {
            CloseHandle(h);
        }
        // Closing the port drops DTR and RTS, as the last close of a serial tty does.
        CloseHandle(port_);
        CloseHandle(stop_);
        for (int fd : {wake_[0], wake_[1], fatal_[0], fatal_[1]}) {
            close(fd);
        }
        return failed ? 1 : 0;
    }

  private:
    template <void (Bridge::*Body)()>
    static DWORD WINAPI Thread(LPVOID self) {
        (static_cast<Bridge*>(self)->*Body)();
        return 0;
    }
    template <void (Bridge::*Body)()>
    HANDLE Start() {
        return CreateThread(NULL, 0, &Thread<Body>, this, 0, NULL);
    }

    void Fatal(const std::string& why) {
        Say(why);
        const char byte = 1;
        (void)!write(fatal_[1], &byte, 1);
    }

    // Waits for an overlapped request or the stop; a request that the stop overtakes is
    // cancelled (a wait on the mask ends when the mask is set again) and waited for.
    struct Ended {
        bool stopped = false;
        bool ok = false;
        DWORD count = 0;
        DWORD error = 0;
    };
    Ended Await(OVERLAPPED& ov, bool mask_wait = false) {
        const std::array<HANDLE, 2> both{ov.hEvent, stop_};
        const DWORD w = WaitForMultipleObjects(2, both.data(), FALSE, INFINITE);
        Ended e;
        if (w != WAIT_OBJECT_0) {
            e.stopped = true;
            if (mask_wait) {
                SetCommMask(port_, kModemEvents);
            } else {
                CancelIo(port_);
            }
        }
        e.ok = GetOverlappedResult(port_, &ov, &e.count, TRUE) != FALSE;
        e.error = e.ok ? 0 : GetLastError();
        return e;
    }

    // --- the slave to the port, and everything that follows the slave's settings ---

    void ToPort() {
        for (Outgoing& o : outgoing_) {
            o.ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        }
        Relay();
        // Whatever is still in flight is given up (the stop is set: Await cancels it).
        for (Outgoing& o : outgoing_) {
            Finish(o);
            CloseHandle(o.ov.hEvent);
        }
    }

    void Relay() {
        std::vector<uint8_t> packet(kPacketSize + 1);
        for (;;) {
            const int master = open_ ? s_.pty.Master() : -1;
            std::array<pollfd, 3> fds{pollfd{master, POLLIN, 0}, pollfd{s_.pty.Watch(), POLLIN, 0},
                                      pollfd{wake_[0], POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Fatal("poll: " + std::to_string(errno));
            }
            if (fds[2].revents != 0) {
                return;
            }
            if (fds[1].revents != 0 && s_.pty.TakeOpens() && !open_ && s_.pty.SlaveHeld()) {
                Opened();
            }
            if (fds[0].revents == 0) {
                continue;
            }
            // What the slave wrote in a row goes out as one write: each write is a request
            // through the driver, and the pty hands it over a few kilobytes at a time.
            std::vector<uint8_t> out;
            bool gone = false;
            while (out.size() + kPacketSize <= kWriteSize) {
                const ssize_t n = read(s_.pty.Master(), packet.data(), packet.size());
                if (n <= 0) {
                    // EIO: the last holder of the slave has closed it.
                    gone = n == 0 || errno != EAGAIN;
                    break;
                }
                if (packet[0] == TIOCPKT_DATA) {
                    out.insert(out.end(), packet.begin() + 1, packet.begin() + n);
                    continue;
                }
                // A change of settings applies to what follows it, not to what came before.
                if (!Send(out) || !Drain()) {
                    return;
                }
                Status(packet[0]);
            }
            if (!Send(out)) {
                return;
            }
            if (gone) {
                // What the slave wrote before its close still goes out before DTR drops.
                if (!Drain()) {
                    return;
                }
                Closed();
                if (s_.pty.SlaveHeld()) {
                    Opened();  // opened again before we looked
                }
            }
        }
    }

    // Two writes in flight: the driver has the next one queued while it sends the first, so the
    // line does not wait while the bridge reads the pty again.
    struct Outgoing {
        OVERLAPPED ov{};
        std::vector<uint8_t> data;
        bool busy = false;
    };

    // Takes the data; false when the bridge is stopping.
    bool Send(std::vector<uint8_t>& data) {
        if (data.empty()) {
            return true;
        }
        Outgoing& o = outgoing_.at(next_out_);
        if (!Finish(o)) {
            return false;
        }
        next_out_ ^= 1;
        o.data.swap(data);
        data.clear();
        ResetEvent(o.ov.hEvent);
        DWORD put = 0;
        if (!WriteFile(port_, o.data.data(), static_cast<DWORD>(o.data.size()), &put, &o.ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            Lost(o, GetLastError());
            return true;
        }
        o.busy = true;
        return true;
    }

    bool Finish(Outgoing& o) {
        if (!o.busy) {
            return true;
        }
        o.busy = false;
        const Ended e = Await(o.ov);
        if (e.stopped) {
            return false;
        }
        if (!e.ok || e.count != o.data.size()) {
            Lost(o, e.error);
        }
        return true;
    }

    // The older write first: it is the one Send would reuse next.
    bool Drain() { return Finish(outgoing_.at(next_out_)) && Finish(outgoing_.at(next_out_ ^ 1)); }

    // The bytes are lost, as on a line whose transmitter failed; the bridge goes on.
    void Lost(const Outgoing& o, DWORD error) {
        Say("write of " + std::to_string(o.data.size()) + " bytes to " + s_.port +
            " failed: error " + std::to_string(error));
    }

    void Status(uint8_t status) {
        if ((status & TIOCPKT_IOCTL) != 0) {
            ApplyLine();
        }
        // The slave's input was flushed (tcflush): what the port holds for it goes too, as a
        // serial driver empties its receive buffer.
        if ((status & TIOCPKT_FLUSHREAD) != 0) {
            PurgeComm(port_, PURGE_RXCLEAR);
        }
    }

    void Opened() {
        open_ = true;
        if (const uint64_t lost = dropped_.exchange(0); lost != 0) {
            Say(std::to_string(lost) +
                " bytes from the port were dropped while the slave was closed");
        }
        ApplyLine();
        if (!hung_up_) {
            Lines(true, true, "slave opened");
        }
    }

    void Closed() {
        open_ = false;
        if (hang_up_on_close_) {
            Lines(false, false, "slave closed (HUPCL)");
        } else {
            Say("slave closed; HUPCL is clear, DTR stays " + OnOff(dtr_));
        }
    }

    // DTR and RTS as a serial tty sets them at open and last close; RTS is the handshake's own
    // while RTS/CTS flow control is on.
    void Lines(bool dtr, bool rts, const std::string& why) {
        dtr_ = dtr;
        rts_ = rts;
        EscapeCommFunction(port_, dtr ? SETDTR : CLRDTR);
        if (!rts_cts_) {
            EscapeCommFunction(port_, rts ? SETRTS : CLRRTS);
        }
        Say(why + ": DTR " + OnOff(dtr) + ", RTS " + OnOff(rts) + DeviceText());
    }

    void ApplyLine() {
        const std::optional<SlaveLine> slave = s_.pty.Line();
        if (!slave || slave == last_slave_) {
            return;
        }
        last_slave_ = slave;
        const std::optional<PortLine> want = PortLineFor(*slave);
        if (!want) {
            // B0: hang up, as a serial tty does, until a rate is set again.
            hung_up_ = true;
            if (dtr_) {
                Lines(false, false, "rate 0 (hang-up)");
            }
            return;
        }
        hang_up_on_close_ = want->hang_up_on_close;
        local_ = want->local;
        // HUPCL and CLOCAL are the bridge's own business; the port needs no new state for them.
        PortLine port_part = *want;
        if (line_) {
            port_part.hang_up_on_close = line_->hang_up_on_close;
            port_part.local = line_->local;
        }
        if (port_part != line_) {
            SetLine(*want);
        } else {
            line_ = want;
        }
        if (hung_up_) {
            hung_up_ = false;
            if (open_) {
                Lines(true, true, "rate set again");
            }
        }
    }

    void SetLine(const PortLine& want) {
        DCB old{};
        old.DCBlength = sizeof old;
        if (!GetCommState(port_, &old)) {
            Say("GetCommState: error " + std::to_string(GetLastError()));
            return;
        }
        DCB dcb = old;
        dcb.BaudRate = want.baud;
        dcb.ByteSize = want.byte_size;
        dcb.Parity = want.parity;
        dcb.StopBits = want.stop_bits;
        dcb.fBinary = TRUE;
        dcb.fParity = want.parity != NOPARITY;
        dcb.fOutxCtsFlow = want.rts_cts;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        // SetCommState raises the lines it is told are enabled; they follow the slave instead.
        dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fRtsControl = want.rts_cts ? RTS_CONTROL_HANDSHAKE
                                       : (rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
        dcb.fOutX = want.xon_xoff_out;
        dcb.fInX = want.xon_xoff_in;
        // SetCommState wants two different characters; equal ones leave the old pair.
        if (want.xon_char != want.xoff_char) {
            dcb.XonChar = static_cast<char>(want.xon_char);
            dcb.XoffChar = static_cast<char>(want.xoff_char);
        }
        if (!SetCommState(port_, &dcb)) {
            const DWORD error = GetLastError();
            // SetCommState sends its settings one request after another: put back what went.
            SetCommState(port_, &old);
            Say("the driver refused " + PortLineText(want) + " (error " + std::to_string(error) +
                "); the port keeps " + (line_ ? PortLineText(*line_) : "its settings"));
            return;
        }
        line_ = want;
        rts_cts_ = want.rts_cts;
        Say("line " + PortLineText(want) + DeviceText());
    }

    // What the device model itself recorded, for a device that records it.
    std::string DeviceText() const {
        const ModemView m = s_.world.Modem();
        if (!m.has_line_coding) {
            return "";
        }
        return "; device: " + LineCodingText(m) + ", DTR " + OnOff(m.dtr) + ", RTS " + OnOff(m.rts);
    }

    // --- the port to the slave ---

    void FromPort() {
        std::vector<uint8_t> buffer(kReadSize);
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        for (;;) {
            ResetEvent(ov.hEvent);
            DWORD got = 0;
            const BOOL done = ReadFile(port_, buffer.data(), kReadSize, &got, &ov);
            Ended e;
            if (!done && GetLastError() != ERROR_IO_PENDING) {
                e.error = GetLastError();
            } else {
                e = Await(ov);
            }
            if (e.stopped) {
                break;
            }
            if (!e.ok) {
                Fatal("read from " + s_.port + " failed: error " + std::to_string(e.error));
                break;
            }
            // Data for a slave nobody holds is lost, as a closed serial tty loses it.
            if (e.count != 0 && !open_) {
                dropped_ += e.count;
            } else if (e.count != 0 && !Deliver(buffer.data(), e.count)) {
                break;
            }
        }
        CloseHandle(ov.hEvent);
    }

    // false when the bridge is stopping.
    bool Deliver(const uint8_t* data, size_t length) {
        while (length != 0) {
            const ssize_t n = write(s_.pty.Master(), data, length);
            if (n > 0) {
                data += n;
                length -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return true;  // the slave went away under us
            }
            std::array<pollfd, 2> fds{pollfd{s_.pty.Master(), POLLOUT, 0},
                                      pollfd{wake_[0], POLLIN, 0}};
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                return true;
            }
            if (fds[1].revents != 0) {
                return false;
            }
            if ((fds[0].revents & POLLOUT) == 0 && (fds[0].revents & POLLHUP) != 0) {
                return true;
            }
        }
        return true;
    }

    // --- the modem lines ---

    void WatchLines() {
        DWORD last = 0;
        if (!SetCommMask(port_, kModemEvents) || !GetCommModemStatus(port_, &last)) {
            Say("modem lines cannot be watched: error " + std::to_string(GetLastError()));
            return;
        }
        Say("modem lines: " + LinesText(last));
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
        for (;;) {
            ResetEvent(ov.hEvent);
            DWORD events = 0;
            const BOOL done = WaitCommEvent(port_, &events, &ov);
            Ended e;
            if (!done && GetLastError() != ERROR_IO_PENDING) {
                e.error = GetLastError();
            } else {
                e = Await(ov, true);
            }
            if (e.stopped || !e.ok) {
                break;
            }
            DWORD now = 0;
            if (!GetCommModemStatus(port_, &now)) {
                break;
            }
            Changes(last, now, events);
            last = now;
        }
        CloseHandle(ov.hEvent);
    }

    void Changes(DWORD last, DWORD now, DWORD events) {
        const DWORD changed = last ^ now;
        std::string text;
        for (auto [bit, name] : {std::pair{MS_RLSD_ON, "DCD"}, std::pair{MS_DSR_ON, "DSR"},
                                 std::pair{MS_CTS_ON, "CTS"}, std::pair{MS_RING_ON, "RI"}}) {
            if ((changed & bit) != 0) {
                text +=
                    std::string(text.empty() ? "" : ", ") + name + " " + OnOff((now & bit) != 0);
            }
        }
        // A ring that was over by the time the status was read shows only as its event.
        if ((events & EV_RING) != 0 && (changed & MS_RING_ON) == 0) {
            text += std::string(text.empty() ? "" : ", ") + "RI rang";
        }
        if (!text.empty()) {
            Say("modem lines: " + text);
        }
        if ((changed & MS_RLSD_ON) != 0 && (now & MS_RLSD_ON) == 0) {
            CarrierLost();
        }
    }

    // A serial tty without CLOCAL is hung up when carrier goes: its session gets SIGHUP and, with
    // HUPCL, DTR drops. A pty cannot be hung up from the master without being destroyed (its
    // path would go with it), so the bridge does the rest of it: DTR down until the slave is
    // next opened, and SIGHUP to the slave's foreground process group when it is some session's
    // controlling terminal. With CLOCAL set (pyserial and picocom set it) carrier is only shown.
    void CarrierLost() {
        if (!open_ || local_ || !hang_up_on_close_) {
            return;
        }
        ioctl(s_.pty.Master(), TIOCSIG, SIGHUP);
        Lines(false, false,
              "carrier lost, CLOCAL clear and HUPCL set: hung up until the next open");
    }

    const BridgeSetup& s_;
    HANDLE port_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = NULL;
    std::array<int, 2> wake_{-1, -1};
    std::array<int, 2> fatal_{-1, -1};
    // Shared between the threads; the rest belongs to ToPort (and to Run before it starts).
    std::atomic<bool> open_ = false;
    std::atomic<bool> dtr_ = false;
    std::atomic<bool> rts_ = false;
    std::atomic<bool> hang_up_on_close_ = true;
    std::atomic<bool> local_ = false;
    std::atomic<bool> rts_cts_ = false;
    std::atomic<uint64_t> dropped_ = 0;
    std::array<Outgoing, 2> outgoing_;
    size_t next_out_ = 0;
    std::optional<SlaveLine> last_slave_;
    std::optional<PortLine> line_;
    bool hung_up_ = false;
};

}  // namespace

void Say(const std::string& text) {
    const std::string line = "yoxsim pty: " + text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

int RunBridge(const BridgeSetup& setup) {
    Bridge bridge(setup);
    return bridge.Run();
}

}  // namespace yox::tool
