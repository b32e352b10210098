#include "tools/yoxsim/pty.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <iostream>

#include "sim/win32/run_program.hpp"
#include "tools/yoxsim/pty_bridge.hpp"
#include "tools/yoxsim/pty_terminal.hpp"
#include "tools/yoxsim/world.hpp"

namespace yox::tool {
namespace {

void ShowDriver(World& world) {
    for (const std::string& line : world.NewDriverLines()) {
        std::cerr << "  dbg| " << line << '\n';
    }
}

// SIGINT and SIGTERM are taken as a readable descriptor, blocked in every thread from here on
// (the kernel's threads included), so that a stop is an ordinary event for the bridge.
int StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A reader of standard output that went away is no reason to drop the port.
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int RunPty(const Options& options, const PtyOptions& pty_options) {
    const int stop_fd = StopSignals();
    std::string error;
    std::unique_ptr<PseudoTerminal> pty = PseudoTerminal::Open(&error);
    if (!pty || stop_fd < 0) {
        std::cerr << "yoxsim pty: " << (pty ? "signalfd" : error) << '\n';
        return 1;
    }
    if (!pty_options.link.empty() && !pty->MakeLink(pty_options.link, &error)) {
        std::cerr << "yoxsim pty: " << error << '\n';
        return 1;
    }
    std::cerr << "yoxsim pty: a " << ModelName(options.model) << " on "
              << SpeedArticle(options.speed) << " bus as " << options.port
              << ", free mode; Ctrl-C ends\n";
    World world(options, true);
    const bool started = world.Plug();
    ShowDriver(world);
    if (!started) {
        std::cerr << "yoxsim pty: the device did not start\n";
        return 1;
    }
    BridgeSetup setup{world, *pty, options.port, stop_fd, [&pty, &pty_options] {
                          std::cout << pty->SlavePath() << std::endl;
                          if (!pty_options.link.empty()) {
                              Say(pty_options.link + " -> " + pty->SlavePath());
                          }
                      }};
    // The bridge is a program of the machine: its handles and threads end with it.
    const int status =
        win32::RunProgram([&setup](int, char**) { return RunBridge(setup); }, {"yoxsim"});
    world.Unplug();
    world.Shutdown();
    ShowDriver(world);
    close(stop_fd);
    if (status == 0) {
        std::cout << "yoxsim pty: closed; the verifier found nothing wrong" << std::endl;
    }
    return status;
}

}  // namespace yox::tool
