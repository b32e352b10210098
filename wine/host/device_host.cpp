// The device host: the process behind the bus driver's child. It runs the simulation's own
// device models (the CDC modem with the AT modem behind it) in real time, answers every request
// the bus driver forwards, plugs and unplugs the device, and runs the steps it is given in
// order:
//   --run "CMDLINE"  run a program and wait for it (its exit code is reported)
//   --plug           wait for the bus driver, plug the device in, wait until the port opens
//   --unplug         pull the device out (surprise removal), wait until its PDO is removed
//   --device KIND    what the next plug brings: modem (the AT modem behind the CDC modem, the
//                    default) or loopback (the CDC modem's data side returns what it gets, under
//                    a product ID no INF lists, so that setup finds its driver by the class)
// Options: --port NAME (COM5), --timeout SECONDS for each program (180).
// Prints "host: ..." lines; exits with the number of steps that failed. YOXHOST_TRACE set in the
// environment adds a line for every request and its end.
#include <memory>
#include <string>
#include <vector>

#include "host/bus_link.hpp"
#include "host/usb_pump.hpp"
#include "sim/devices/at_modem.hpp"
#include "sim/devices/cdc_modem.hpp"

namespace yox::wine {
namespace {

// The device host's clock: real time, in the models' 100 ns units.
devices::Time Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<devices::Time>(count.QuadPart / frequency.QuadPart * 10000000 +
                                      count.QuadPart % frequency.QuadPart * 10000000 /
                                          frequency.QuadPart);
}

enum class StepKind { kRun, kPlug, kUnplug, kDevice };
struct Step {
    StepKind kind;
    std::string command;
};

struct Options {
    std::string port = "COM5";
    DWORD program_timeout_ms = 180 * 1000;
    std::vector<Step> steps;
};

constexpr uint16_t kUnlistedProductId = 0x0CFF;

std::shared_ptr<devices::CdcModem> MakeDevice(const std::string& kind) {
    if (kind == "loopback") {
        devices::CdcModemOptions options;
        options.product_id = kUnlistedProductId;
        return std::make_shared<devices::CdcModem>(options);
    }
    devices::AtModemOptions at;
    at.dial_delay = devices::kSecond;  // a second is as good as three here, and quicker
    return std::make_shared<devices::CdcModem>(devices::CdcModemOptions{},
                                               std::make_shared<devices::AtModem>(at));
}

class Host {
  public:
    explicit Host(Options options)
        : options_(std::move(options)),
          link_(inbox_),
          hello_(CreateEventA(NULL, TRUE, FALSE, NULL)),
          removed_(CreateEventA(NULL, TRUE, FALSE, NULL)) {
        Replace("modem");
    }

    int Run() {
        if (!link_.Start()) {
            return 1;
        }
        HANDLE script = CreateThread(NULL, 0, ScriptThread, this, 0, NULL);
        Loop();
        WaitForSingleObject(script, INFINITE);
        CloseHandle(script);
        return failures_;
    }

  private:
    // Called by the loop only, or before it runs.
    void Replace(const std::string& kind) {
        device_ = MakeDevice(kind);
        device_->SetWakeCallback([] {});  // the loop runs the pump after every event anyway
        pump_ =
            std::make_unique<UsbPump>(*device_, [this](const Completion& c) { SendCompletion(c); });
    }

    static DWORD WINAPI ScriptThread(LPVOID self) {
        static_cast<Host*>(self)->Script();
        return 0;
    }

    void Loop() {
        for (;;) {
            const devices::Time now = Now();
            pump_->Run(now);
            DWORD wait_ms = 1000;
            if (const auto next = pump_->NextDeadline()) {
                const devices::Time left = *next - Now();
                wait_ms =
                    left <= 0
                        ? 0
                        : static_cast<DWORD>(std::min<devices::Time>(left / 10000 + 1, wait_ms));
            }
            Inbox::Item item;
            if (!inbox_.Take(item, wait_ms)) {
                continue;
            }
            if (item.kind == Inbox::Kind::kQuit) {
                return;
            }
            Handle(item);
        }
    }

    void Handle(Inbox::Item& item) {
        const devices::Time now = Now();
        switch (item.kind) {
            case Inbox::Kind::kBus:
                HandleBus(item.message, now);
                break;
            case Inbox::Kind::kLinkLost:
                printf("host: the bus driver left the link\n");
                SetEvent(removed_);
                break;
            case Inbox::Kind::kPlug: {
                Replace(next_device_);
                YOXBUS_MESSAGE m = {};
                m.Kind = YOXBUS_MSG_PLUG;
                const YOXBUS_PLUG plug = PlugFor();
                link_.Send(m, &plug, sizeof(plug));
                last_plug_ = plug;
                SetEvent(plugged_);
                break;
            }
            case Inbox::Kind::kUnplug: {
                pump_->Unplug(now);
                YOXBUS_MESSAGE m = {};
                m.Kind = YOXBUS_MSG_UNPLUG;
                link_.Send(m, NULL, 0);
                break;
            }
            case Inbox::Kind::kQuit:
                break;
        }
    }

    void HandleBus(BusMessage& m, devices::Time now) {
        if (trace_ && m.header.Kind != YOXBUS_MSG_HELLO) {
            printf("host: trace: request %u kind %u endpoint 0x%02x setup %02x %02x length %u\n",
                   m.header.Id, m.header.Kind, m.header.Endpoint, m.header.Setup[0],
                   m.header.Setup[1], m.header.Length);
        }
        switch (m.header.Kind) {
            case YOXBUS_MSG_HELLO:
                printf("host: bus driver connected\n");
                SetEvent(hello_);
                break;
            case YOXBUS_MSG_CONTROL:
                pump_->Control(m.header.Id, m.header.Setup, std::move(m.data), now);
                break;
            case YOXBUS_MSG_TRANSFER:
                pump_->Transfer(m.header.Id, m.header.Endpoint, m.header.Length, std::move(m.data),
                                now);
                break;
            case YOXBUS_MSG_CANCEL:
                pump_->Cancel(m.header.Id, now);
                break;
            case YOXBUS_MSG_REMOVED:
                printf("host: the device's PDO is removed\n");
                SetEvent(removed_);
                break;
            default:
                break;
        }
    }

    void SendCompletion(const Completion& c) {
        if (trace_) {
            printf("host: trace: request %u ends 0x%08x, %u bytes\n", c.id, c.usbd, c.length);
        }
        YOXBUS_MESSAGE m = {};
        m.Kind = YOXBUS_MSG_COMPLETE;
        m.Id = c.id;
        m.Status = c.usbd;
        m.Length = c.length;
        link_.Send(m, c.data.data(), static_cast<uint32_t>(c.data.size()));
    }

    YOXBUS_PLUG PlugFor() const {
        const std::span<const uint8_t> d = device_->DeviceDescriptor();
        YOXBUS_PLUG plug = {};
        plug.DeviceClass = d[4];
        plug.DeviceSubClass = d[5];
        plug.DeviceProtocol = d[6];
        plug.VendorId = static_cast<uint16_t>(d[8] | d[9] << 8);
        plug.ProductId = static_cast<uint16_t>(d[10] | d[11] << 8);
        plug.Release = static_cast<uint16_t>(d[12] | d[13] << 8);
        snprintf(plug.Serial, sizeof(plug.Serial), "%s", device_->Options().serial.c_str());
        return plug;
    }

    // The device's key under Enum, as the Plug and Play manager names it from the bus's IDs.
    static std::string DeviceKey(const YOXBUS_PLUG& plug) {
        char path[200];
        snprintf(path, sizeof(path), "System\\CurrentControlSet\\Enum\\USB\\VID_%04X&PID_%04X\\%s",
                 static_cast<unsigned>(plug.VendorId), static_cast<unsigned>(plug.ProductId),
                 plug.Serial[0] != '\0' ? plug.Serial : "1");
        return path;
    }

    // Waits until setup has given the device its driver (the Driver value of its key).
    static bool WaitForInstall(const std::string& device_key, DWORD limit_ms) {
        for (DWORD waited = 0; waited < limit_ms; waited += 100) {
            HKEY key;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, device_key.c_str(), 0, KEY_QUERY_VALUE, &key) ==
                ERROR_SUCCESS) {
                const LONG rc = RegQueryValueExA(key, "Driver", NULL, NULL, NULL, NULL);
                RegCloseKey(key);
                if (rc == ERROR_SUCCESS) {
                    return true;
                }
            }
            Sleep(100);
        }
        return false;
    }

    // The port's name in the device's hardware key, where the Ports class installer puts it on
    // Windows while it installs the device. Wine runs no class installer, so the driver's first
    // add-device finds no name and fails; the host names the port once setup is done with the
    // device, and plugs it in again. True when it had to.
    bool NamePort(const YOXBUS_PLUG& plug) const {
        const std::string device_key = DeviceKey(plug);
        if (!WaitForInstall(device_key, 60000)) {
            printf("host: setup did not install the device (HKLM\\%s)\n", device_key.c_str());
            return false;
        }
        const std::string path = device_key + "\\Device Parameters";
        HKEY key;
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0,
                                  KEY_SET_VALUE | KEY_QUERY_VALUE, NULL, &key, NULL);
        if (rc != ERROR_SUCCESS) {
            printf("host: cannot open HKLM\\%s: error %ld\n", path.c_str(), rc);
            return false;
        }
        const bool named =
            RegQueryValueExA(key, "PortName", NULL, NULL, NULL, NULL) == ERROR_SUCCESS;
        if (!named) {
            const std::string& name = options_.port;
            rc = RegSetValueExA(key, "PortName", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(name.c_str()),
                                static_cast<DWORD>(name.size() + 1));
            printf("host: the device's port name is %s (%ld)\n", name.c_str(), rc);
        }
        RegCloseKey(key);
        return !named;
    }

    std::string PortPath() const { return "\\\\.\\" + options_.port; }

    // Generous: Wine starts the function driver in real time.
    bool WaitForPort(DWORD limit_ms) {
        DWORD last_error = 0;
        for (DWORD waited = 0; waited < limit_ms; waited += 250) {
            HANDLE h = CreateFileA(PortPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                                   OPEN_EXISTING, 0, NULL);
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                printf("host: %s opens\n", options_.port.c_str());
                return true;
            }
            last_error = GetLastError();
            Sleep(250);
        }
        printf("host: %s did not open: error %lu\n", options_.port.c_str(), last_error);
        return false;
    }

    bool RunProgram(const std::string& command) {
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        fflush(stdout);
        if (!CreateProcessA(NULL, line.data(), NULL, NULL, TRUE, 0, NULL, NULL, &si, &pi)) {
            printf("host: cannot run %s: error %lu\n", command.c_str(), GetLastError());
            return false;
        }
        const DWORD waited = WaitForSingleObject(pi.hProcess, options_.program_timeout_ms);
        DWORD code = 0;
        if (waited != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 255);
            WaitForSingleObject(pi.hProcess, 10000);
            printf("host: %s timed out\n", command.c_str());
            code = 255;
        } else {
            GetExitCodeProcess(pi.hProcess, &code);
            printf("host: %s exit %lu\n", command.c_str(), code);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code == 0;
    }

    bool Plug() {
        // Generous limits throughout: Wine loads drivers and installs devices in real time.
        if (WaitForSingleObject(hello_, 60000) != WAIT_OBJECT_0) {
            printf("host: the bus driver never connected\n");
            return false;
        }
        ResetEvent(removed_);
        ResetEvent(plugged_);
        inbox_.Post({Inbox::Kind::kPlug, {}});
        WaitForSingleObject(plugged_, INFINITE);
        if (NamePort(last_plug_)) {
            printf("host: plugging the device in again under its port name\n");
            inbox_.Post({Inbox::Kind::kUnplug, {}});
            WaitForSingleObject(removed_, 60000);
            ResetEvent(removed_);
            inbox_.Post({Inbox::Kind::kPlug, {}});
        }
        return WaitForPort(60000);
    }

    bool Unplug() {
        inbox_.Post({Inbox::Kind::kUnplug, {}});
        if (WaitForSingleObject(removed_, 60000) != WAIT_OBJECT_0) {
            printf("host: the device's PDO was not removed\n");
            return false;
        }
        HANDLE h = CreateFileA(PortPath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               OPEN_EXISTING, 0, NULL);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            printf("host: %s still opens after the removal\n", options_.port.c_str());
            return false;
        }
        printf("host: %s is gone (error %lu)\n", options_.port.c_str(), GetLastError());
        return true;
    }

    void Script() {
        for (const Step& step : options_.steps) {
            bool ok = false;
            switch (step.kind) {
                case StepKind::kRun:
                    ok = RunProgram(step.command);
                    break;
                case StepKind::kPlug:
                    ok = Plug();
                    break;
                case StepKind::kUnplug:
                    ok = Unplug();
                    break;
                case StepKind::kDevice:
                    next_device_ = step.command;  // read by the loop after the plug's post
                    ok = step.command == "modem" || step.command == "loopback";
                    printf("host: the next device is the %s\n", step.command.c_str());
                    break;
            }
            if (!ok) {
                failures_++;
            }
        }
        printf("host: all %zu steps done, %d failed\n", options_.steps.size(), failures_);
        fflush(stdout);
        inbox_.Post({Inbox::Kind::kQuit, {}});
    }

    Options options_;
    Inbox inbox_;
    std::shared_ptr<devices::CdcModem> device_;
    std::unique_ptr<UsbPump> pump_;
    std::string next_device_ = "modem";
    BusLink link_;
    HANDLE hello_;
    HANDLE removed_;
    HANDLE plugged_ = CreateEventA(NULL, TRUE, FALSE, NULL);  // the loop sent the plug
    YOXBUS_PLUG last_plug_ = {};                              // written before plugged_ is set
    int failures_ = 0;
    // YOXHOST_TRACE set: every request and its end on standard output.
    const bool trace_ = getenv("YOXHOST_TRACE") != nullptr;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            options.port = argv[++i];
        } else if (arg == "--timeout" && has_value) {
            options.program_timeout_ms = static_cast<DWORD>(atoi(argv[++i])) * 1000;
        } else if (arg == "--run" && has_value) {
            options.steps.push_back({StepKind::kRun, argv[++i]});
        } else if (arg == "--plug") {
            options.steps.push_back({StepKind::kPlug, {}});
        } else if (arg == "--device" && has_value) {
            options.steps.push_back({StepKind::kDevice, argv[++i]});
        } else if (arg == "--unplug") {
            options.steps.push_back({StepKind::kUnplug, {}});
        } else {
            printf("host: unknown argument %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace yox::wine

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    yox::wine::Options options;
    if (!yox::wine::ParseOptions(argc, argv, options)) {
        return 2;
    }
    return yox::wine::Host(std::move(options)).Run();
}
