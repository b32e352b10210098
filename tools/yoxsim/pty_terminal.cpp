#include "tools/yoxsim/pty_terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "tools/yoxsim/pty_termios2.hpp"

namespace yox::tool {
namespace {

std::string Failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A fresh serial tty's settings (9600 8N1, HUPCL and CLOCAL, the standard line discipline
// flags): a pty would start at 38400 without HUPCL. EXTPROC is what makes changes reported.
bool SerialDefaults(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0) {
        return false;
    }
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag |= EXTPROC;
    return cfsetspeed(&t, B9600) == 0 && tcsetattr(master, TCSANOW, &t) == 0;
}

bool KeepExtproc(int master) {
    termios t{};
    if (tcgetattr(master, &t) != 0) {
        return false;
    }
    if ((t.c_lflag & EXTPROC) != 0) {
        return true;
    }
    // A program that wrote its termios from scratch cleared it. Setting it back is a second
    // change of the slave's termios: one the program makes in between would be overwritten, a
    // window only such programs open, and only once per such change.
    t.c_lflag |= EXTPROC;
    return tcsetattr(master, TCSANOW, &t) == 0;
}

}  // namespace

std::unique_ptr<PseudoTerminal> PseudoTerminal::Open(std::string* error) {
    std::unique_ptr<PseudoTerminal> pty(new PseudoTerminal);
    pty->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (pty->master_ < 0) {
        *error = Failed("posix_openpt");
        return nullptr;
    }
    std::array<char, 128> name{};
    if (grantpt(pty->master_) != 0 || unlockpt(pty->master_) != 0 ||
        ptsname_r(pty->master_, name.data(), name.size()) != 0) {
        *error = Failed("unlocking the pseudo-terminal");
        return nullptr;
    }
    pty->slave_path_ = name.data();
    int packet = 1;
    if (ioctl(pty->master_, TIOCPKT, &packet) != 0 || !SerialDefaults(pty->master_)) {
        *error = Failed("packet mode");
        return nullptr;
    }
    pty->watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pty->watch_ < 0 || inotify_add_watch(pty->watch_, pty->slave_path_.c_str(),
                                             IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        *error = Failed("watching the slave");
        return nullptr;
    }
    // Setting them was itself a change: its status byte is not news.
    std::array<char, 64> stale{};
    while (read(pty->master_, stale.data(), stale.size()) > 0) {
    }
    return pty;
}

PseudoTerminal::~PseudoTerminal() {
    if (!link_.empty()) {
        std::array<char, 256> target{};
        const ssize_t n = readlink(link_.c_str(), target.data(), target.size() - 1);
        // Removed only while it is still ours.
        if (n > 0 && slave_path_ == std::string(target.data(), static_cast<size_t>(n))) {
            unlink(link_.c_str());
        }
    }
    if (watch_ >= 0) {
        close(watch_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

bool PseudoTerminal::TakeOpens() {
    bool opened = false;
    alignas(inotify_event) std::array<char, 4096> events{};
    for (;;) {
        const ssize_t n = read(watch_, events.data(), events.size());
        if (n <= 0) {
            return opened;
        }
        for (ssize_t at = 0; at < n;) {
            inotify_event event{};
            std::memcpy(&event, events.data() + at, sizeof event);
            opened = opened || (event.mask & IN_OPEN) != 0;
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

bool PseudoTerminal::SlaveHeld() const {
    // Once the last holder has closed the slave, the master reports a hang-up until the next
    // open.
    pollfd p{master_, 0, 0};
    return poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

std::optional<SlaveLine> PseudoTerminal::Line() {
    KeepExtproc(master_);
    return ReadSlaveLine(master_);
}

bool PseudoTerminal::MakeLink(const std::string& name, std::string* error) {
    struct stat st {};
    if (lstat(name.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = name + " exists and is not a symbolic link";
            return false;
        }
        unlink(name.c_str());
    }
    if (symlink(slave_path_.c_str(), name.c_str()) != 0) {
        *error = Failed(("symlink " + name).c_str());
        return false;
    }
    link_ = name;
    return true;
}

}  // namespace yox::tool
