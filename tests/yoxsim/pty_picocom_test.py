"""picocom, run under a pseudo-terminal of its own as at a keyboard, on the slave of
`yoxsim pty`: AT typed, OK seen, C-a C-x quits."""

import os
import pty
import select
import shutil
import sys

from pty_harness import GUARD, Bridge, fail


def screen_until(fd, text, seen):
    """Reads picocom's screen until text appears; the guard bounds each wait."""
    while text not in seen:
        ready, _, _ = select.select([fd], [], [], GUARD)
        if not ready:
            fail("no %r on the screen:\n%r" % (text, seen))
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            fail("picocom ended before %r:\n%r" % (text, seen))
        seen += chunk
    return seen


def main(program):
    picocom = shutil.which("picocom") or "/usr/bin/picocom"
    bridge = Bridge(program)
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execv(picocom, ["picocom", "-b", "115200", bridge.path])
        finally:
            os._exit(127)  # no picocom: the screen stays empty and the wait below says so
    seen = screen_until(fd, b"Terminal ready", b"")
    bridge.wait_for("slave opened: DTR on, RTS on")
    os.write(fd, b"AT\r")
    seen = screen_until(fd, b"OK", seen)
    os.write(fd, b"\x01\x18")  # C-a C-x: picocom's exit
    _, status = os.waitpid(pid, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail("picocom ended with %d:\n%r" % (status, seen))
    bridge.wait_for("slave closed (HUPCL): DTR off")
    bridge.stop_cleanly()
    print("picocom: passed")


if __name__ == "__main__":
    main(sys.argv[1])
