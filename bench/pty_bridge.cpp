// `yoxsim pty` against a plain pseudo-terminal, pumped the same way in the same run: a writer and
// a reader on the slave, the data going out through the master and coming back. Behind the
// bridge's master are the driver and the bulk-only loopback device on an instant bus; behind the
// anchor's master is a bare relay thread that writes back what it reads.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench.hpp"

namespace yox::bench {
namespace {

constexpr size_t kVolume = 16u << 20;
constexpr size_t kChunk = 4096;
constexpr int kRounds = 3;

bool MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        return false;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&t, B921600);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Bytes per second through the slave and back; none when the data did not come back whole.
std::optional<double> Pump(const std::string& slave_path) {
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0 || !MakeRaw(slave)) {
        return std::nullopt;
    }
    std::vector<uint8_t> data(kVolume);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        for (size_t at = 0; at < data.size();) {
            const ssize_t n = write(slave, data.data() + at, std::min(kChunk, data.size() - at));
            if (n <= 0) {
                return;
            }
            at += static_cast<size_t>(n);
        }
    });
    std::vector<uint8_t> back(kVolume);
    size_t got = 0;
    while (got < back.size()) {
        pollfd p{slave, POLLIN, 0};
        if (poll(&p, 1, 30'000) <= 0) {
            break;  // stalled: reported as a failed run, not as a figure
        }
        const ssize_t n = read(slave, back.data() + got, back.size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    const double seconds = SecondsSince(start);
    writer.join();
    close(slave);
    if (back != data) {
        return std::nullopt;
    }
    return static_cast<double>(kVolume) / seconds;
}

// The anchor: a pty whose master echoes through a relay thread.
std::optional<double> PlainPair() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    std::array<char, 128> name{};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name.data(), name.size()) != 0) {
        return std::nullopt;
    }
    std::thread relay([master] {
        std::vector<uint8_t> buffer(16 * 1024);
        size_t moved = 0;
        while (moved < kVolume) {
            const ssize_t n = read(master, buffer.data(), buffer.size());
            if (n <= 0) {
                return;
            }
            for (ssize_t at = 0; at < n;) {
                const ssize_t w = write(master, buffer.data() + at, static_cast<size_t>(n - at));
                if (w <= 0) {
                    return;
                }
                at += w;
            }
            moved += static_cast<size_t>(n);
        }
    });
    const std::optional<double> rate = Pump(name.data());
    relay.join();
    close(master);
    return rate;
}

struct Child {
    pid_t pid = -1;
    std::string slave;
};

Child StartBridge() {
    Child child;
    int out[2];
    if (pipe(out) != 0) {
        return child;
    }
    child.pid = fork();
    if (child.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(out[0]);
        execl(YOXSIM_PROGRAM, "yoxsim", "pty", "--model", "loop", "--speed", "instant",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') {
        child.slave += c;
    }
    close(out[0]);
    return child;
}

void Run() {
    const Child bridge = StartBridge();
    if (bridge.slave.empty()) {
        std::printf("  the bridge did not start\n");
        return;
    }
    std::vector<double> through_bridge;
    std::vector<double> through_pair;
    for (int round = 0; round < kRounds; ++round) {
        const std::optional<double> b = Pump(bridge.slave);
        const std::optional<double> p = PlainPair();
        if (!b || !p) {
            std::printf("  round %d: the data did not come back whole\n", round);
            continue;
        }
        through_bridge.push_back(*b);
        through_pair.push_back(*p);
    }
    kill(bridge.pid, SIGTERM);
    int status = 0;
    waitpid(bridge.pid, &status, 0);
    if (through_bridge.empty()) {
        return;
    }
    const double b = Median(through_bridge);
    const double p = Median(through_pair);
    Figure("bridge, out and back at once (16 MiB, loopback, instant bus)", b / 1e6, "MB/s");
    Figure("anchor: plain pty pair with an echo relay, same pump", p / 1e6, "MB/s");
    Figure("bridge / plain pty pair (target >= 0.5)", b / p, "x");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("  the bridge ended with status %d\n", status);
    }
}

const Register kRegister("pty: bridge throughput (free mode, instant bus)", Run);

}  // namespace
}  // namespace yox::bench
