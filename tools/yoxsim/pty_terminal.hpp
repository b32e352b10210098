// The Linux side of `yoxsim pty`: a pseudo-terminal whose master the bridge holds, in packet mode
// with EXTPROC set on the slave, so that every change of the slave's settings arrives on the
// master as a TIOCPKT_IOCTL status byte instead of having to be polled for. Opens and closes of
// the slave are watched with inotify: the master alone cannot tell "never opened" from "open".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/yoxsim/pty_line.hpp"

namespace yox::tool {

class PseudoTerminal {
  public:
    // Null with the reason when the pseudo-terminal cannot be had.
    static std::unique_ptr<PseudoTerminal> Open(std::string* error);
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    const std::string& SlavePath() const { return slave_path_; }
    int Master() const { return master_; }  // non-blocking, packet mode
    int Watch() const { return watch_; }    // readable when the slave was opened or closed

    // Empties the watch; true when an open of the slave was among its events.
    bool TakeOpens();
    // Whether some program holds the slave open now. Only meaningful once it was opened.
    bool SlaveHeld() const;
    // The slave's settings now; EXTPROC is put back first if a program's change cleared it, so
    // that the next change is reported too.
    std::optional<SlaveLine> Line();

    // A symbolic link NAME -> the slave, removed again with this object. An existing symbolic
    // link of that name (one a killed run left) is replaced; anything else is refused.
    bool MakeLink(const std::string& name, std::string* error);

  private:
    PseudoTerminal() = default;

    int master_ = -1;
    int watch_ = -1;
    std::string slave_path_;
    std::string link_;
};

}  // namespace yox::tool
