#include "pty_pair.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench.hpp"

namespace yox::bench {

double PtyPairRate(size_t chunk, size_t total) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return 0;
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        close(master);
        return 0;
    }
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);

    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        const std::vector<char> data(chunk, 0x5A);
        for (size_t sent = 0; sent < total;) {
            const ssize_t n = write(master, data.data(), std::min(chunk, total - sent));
            if (n <= 0) {
                return;
            }
            sent += static_cast<size_t>(n);
        }
    });
    std::vector<char> buffer(65536);
    size_t got = 0;
    while (got < total) {
        const ssize_t n = read(slave, buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    const double seconds = SecondsSince(start);
    writer.join();
    close(slave);
    close(master);
    return got == total ? static_cast<double>(total) / seconds : 0;
}

}  // namespace yox::bench
