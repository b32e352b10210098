#include "tools/yoxsim/session.hpp"

#include <algorithm>

#include "sim/win32/run_program.hpp"
#include "tools/yoxsim/modem_chat.hpp"

namespace yox::tool {
namespace {

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [text](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string Hex(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (int shift = 60; shift >= 0; shift -= 4) {
        text += kDigits[(value >> shift) & 0xF];
    }
    return text;
}

}  // namespace

bool Session::Plug(bool again) {
    t.Section(again ? "plug the modem back" : "plug the modem in");
    const bool started = world.Plug(again ? StreamPlan{} : Plan());
    const std::vector<std::string> lines = world.NewDriverLines();
    t.Driver(lines);
    bool ok = t.Check(started, "the PnP manager started the device's stack");
    ok &= t.Check(Contains(lines, "Loaded"), "the driver printed its load banner");
    const std::optional<std::string> link = world.PortLink();
    ok &= t.Check(link.has_value(), "\\??\\" + options.port + " -> " + link.value_or("?"),
                  "no such link");
    ok &= t.Check(world.InSerialCommMap(), "SERIALCOMM lists " + options.port);
    return ok;
}

bool Session::Removal() {
    t.Section("pull the modem out under an open port");
    std::string error;
    std::unique_ptr<ComPort> port = ComPort::Open(options.port, &error);
    if (!t.Check(port != nullptr, "CreateFile " + Port(), error)) {
        t.Skip("the removal", "the port did not open");
        world.Unplug();
        ShowDriver();
        return false;
    }
    bool ok = Did(*port, port->SetDtr(true), "EscapeCommFunction SETDTR");
    ok &= Did(*port, port->SetMask(ev::kCts | ev::kDsr | ev::kRlsd),
              "SetCommMask EV_CTS|EV_DSR|EV_RLSD");
    std::unique_ptr<PendingIo> wait = port->StartWaitEvent();
    // The cable is pulled a moment later, with the wait pending in the driver by then.
    world.Sleep(100);
    world.Unplug();
    ShowDriver();
    t.Note("unplugged: the PnP manager sent surprise removal, then remove");
    ok &= WaitedFor(*wait, ev::kDsr, "WaitCommEvent ends: EV_DSR");
    const std::optional<ModemLines> lines = port->ModemStatus();
    ok &= t.Check(!lines || !lines->dsr, "GetCommModemStatus: DSR off");
    if (options.model == Model::kCdc) {
        const bool dtr = port->SetDtr(true);
        const std::string dtr_error = port->LastError();
        ok &=
            t.Check(!dtr, "EscapeCommFunction SETDTR refused (" + dtr_error + ")", "it succeeded");
        const bool line = port->SetLine8N1(115200);
        const std::string line_error = port->LastError();
        ok &= t.Check(!line, "SetCommState refused (" + line_error + ")", "it succeeded");
    } else {
        // A bulk-only device's settings live in the driver: nothing is sent, nothing fails.
        ok &= Did(*port, port->SetDtr(true), "EscapeCommFunction SETDTR held by the driver");
    }
    static constexpr uint8_t kLost[] = {'l', 'o', 's', 't', '\r'};
    const std::optional<size_t> written = port->Write(kLost);
    const std::string write_error = port->LastError();
    ok &= t.Check(!written, "WriteFile refused (" + write_error + ")",
                  written ? std::to_string(*written) + " bytes written" : "");
    ok &= t.Check(!world.PortLink(), "\\??\\" + options.port + " is gone");
    std::string refused;
    const bool second = ComPort::Open(options.port, &refused) != nullptr;
    ok &= t.Check(!second, "CreateFile " + Port() + " refused (" + refused + ")", "it opened");
    port.reset();
    t.Note("CloseHandle");
    ShowDriver();
    return ok;
}

bool Session::UseAgain() {
    std::string error;
    std::unique_ptr<ComPort> port = ComPort::Open(options.port, &error);
    if (!t.Check(port != nullptr, "CreateFile " + Port(), error)) {
        return false;
    }
    bool ok = Did(*port, port->SetLine8N1(115200), "SetCommState 115200 8N1");
    ok &= Did(*port, port->SetDtr(true) && port->SetRts(true), "EscapeCommFunction SETDTR, SETRTS");
    ok &= Did(*port, port->SetReadTimeouts(50), "SetCommTimeouts: reads wait up to 50 ms");
    ModemChat chat(*port, world);
    for (const char* command : {"AT", "ATI3"}) {
        const Reply r = chat.Command(command);
        ok &= t.Check(r.result == "OK", std::string(command) + " -> OK",
                      r.error.empty() ? "got \"" + r.result + "\"" : r.error);
        if (r.result.empty() && !r.error.empty()) {
            t.Skip("ATI3", "the port moves no data (" + r.error + ")");
            break;
        }
        for (const std::string& info : r.Information(command)) {
            t.Note(info);
        }
    }
    port.reset();
    t.Note("CloseHandle");
    return ok;
}

void Session::Unplug() {
    t.Section("unplug and unload");
    world.Unplug();
    ShowDriver();
    t.Check(!world.PortLink(), "\\??\\" + options.port + " is gone");
}

void Session::Unload() {
    const VerifierSummary summary = world.Shutdown();
    const std::vector<std::string> lines = world.NewDriverLines();
    t.Driver(lines);
    t.Check(Contains(lines, "Unloaded by System"), "the driver printed its unload banner");
    // A broken rule would have ended the run with the verifier's report before this line.
    t.Check(true, "verifier: every rule held; no pool, IRP, thread, handle, device or link left");
    t.Note(std::to_string(summary.pool_allocations) + " pool allocations, " +
           std::to_string(summary.scheduler_switches) + " scheduler switches, " +
           std::to_string(summary.virtual_ms) + " ms of virtual time, trace " +
           Hex(summary.trace_hash));
}

void Session::Story() {
    if (Plug(false)) {
        Call();
    } else {
        t.Skip("the call", "the device did not start");
    }
    Removal();
    if (Plug(true)) {
        UseAgain();
    } else {
        t.Skip("using the port again", "the device did not start");
    }
    Unplug();
}

int RunSession(const Options& options, std::ostream& out) {
    Transcript t(out);
    t.Heading(std::string("yoxsim: a ") + ModelName(options.model) + " on " +
              SpeedArticle(options.speed) + " bus as " + options.port + ", deterministic, seed " +
              std::to_string(options.seed));
    World world(options, false);
    Session s{options, world, t};
    // The program's side runs as a process of the machine, so that its handles and threads
    // are gone before the machine's teardown looks for leftovers.
    win32::RunProgram(
        [&s](int, char**) {
            s.Story();
            return 0;
        },
        {"yoxsim"});
    s.Unload();
    out << '\n';
    if (t.Failed() == 0) {
        out << "yoxsim: all " << t.Passed() << " steps ok\n";
        return 0;
    }
    out << "yoxsim: " << t.Failed() << " of " << t.Passed() + t.Failed() << " steps did not pass\n";
    return 1;
}

}  // namespace yox::tool
