#include "tools/yoxsim/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cctype>
#include <iostream>
#include <map>

namespace yox::tool {
namespace {

const std::map<std::string, Model> kModels = {
    {"cdc", Model::kCdc},
    {"diag", Model::kDiag},
    {"loop", Model::kLoop},
};
const std::map<std::string, BusSpeed> kSpeeds = {
    {"instant", BusSpeed::kInstant}, {"full", BusSpeed::kFull}, {"high", BusSpeed::kHigh}};

// Names as typed; turned into the options' values once the line is parsed.
struct Names {
    std::string model = "cdc";
    std::string speed = "full";
};

void AddOptions(CLI::App& app, Options& o, Names& names) {
    app.add_option("--model", names.model,
                   "device model: cdc (CDC modem), diag (bulk-only) or loop (bulk-only loopback)")
        ->check(CLI::IsMember(kModels, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--port", o.port, "port name the device is installed as")
        ->type_name("NAME")
        ->capture_default_str()
        ->check([](const std::string& name) {
            const bool fits = !name.empty() && name.size() <= 50 &&
                              name.find_first_of("\\/ ") == std::string::npos;
            return fits ? std::string() : std::string("not a port name: " + name);
        });
    app.add_option("--speed", names.speed, "bus speed: instant, full or high")
        ->check(CLI::IsMember(kSpeeds, CLI::ignore_case))
        ->capture_default_str();
    app.add_option("--config", o.config, "YoxDriverConfig value (0x... for hex); unset: absent")
        ->type_name("DWORD");
    app.add_option("--debug-mask", o.debug_mask,
                   "YoxDriverDebugMask value; its low four bits are the debug level (non-zero "
                   "shows the configuration dump); unset: absent")
        ->type_name("DWORD");
    app.add_option("--in-transfers", o.in_transfers,
                   "YoxDriverInTransfers value: bulk-in transfers kept in flight (1 to 23, the "
                   "driver keeps it below YoxDriverL2Buffers); unset: absent (one)")
        ->type_name("N")
        ->check(CLI::Range(1, 23));
    app.add_option("--out-transfers", o.out_transfers,
                   "YoxDriverOutTransfers value: bulk-out transfers kept in flight (1 to 8); "
                   "unset: absent (one)")
        ->type_name("N")
        ->check(CLI::Range(1, 8));
    app.add_option("--seed", o.seed, "scheduler seed")->capture_default_str();
    app.add_option("--trace", o.trace,
                   "write a timeline of the run to FILE (Chrome trace-event JSON: Perfetto, "
                   "chrome://tracing)")
        ->type_name("FILE");
    app.add_option("--trace-events", o.trace_events,
                   "keep only the latest N events of the timeline (default 1048576)")
        ->type_name("N");
}

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    CommandLine line;
    CLI::App app{
        "yoxsim: the driver in the simulated machine. With no command, the default session in "
        "deterministic mode.",
        "yoxsim"};
    Names names;
    AddOptions(app, line.options, names);
    CLI::App* term = app.add_subcommand(
        "term", "an interactive terminal to the simulated modem (free mode; Ctrl-] quits)");
    term->fallthrough();
    term->footer("The options of yoxsim apply here too (yoxsim --help).");
    CLI::App* pty = app.add_subcommand(
        "pty",
        "the port bridged to a Linux pseudo-terminal for serial programs (free mode; prints the "
        "slave's path first; Ctrl-C or SIGTERM ends it)");
    pty->fallthrough();
    pty->add_option("--link", line.pty.link, "also a symbolic link of this name to the slave")
        ->type_name("NAME");
    pty->footer("The options of yoxsim apply here too (yoxsim --help).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        line.exit_status = app.exit(e);
        return line;
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        std::cerr << "yoxsim: " << what << " (see --help)\n";
        line.exit_status = 2;
        return line;
    }
    line.options.model = kModels.at(Lower(names.model));
    line.options.speed = kSpeeds.at(Lower(names.speed));
    if (term->parsed()) {
        line.command = Command::kTerminal;
    }
    if (pty->parsed()) {
        line.command = Command::kPty;
    }
    return line;
}

}  // namespace yox::tool
