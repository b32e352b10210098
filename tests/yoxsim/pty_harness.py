"""`yoxsim pty` as a child process: the slave's path from its first line, its standard error
watched line by line, and its end on SIGTERM.

The bridge runs in real time. Every wait here has a guard far longer than the step needs (a
fraction of a second on an idle machine), so that a loaded machine does not fail it: the guards
end a hang, they measure nothing."""

import os
import select
import signal
import subprocess
import sys
import threading

GUARD = 120.0  # seconds; a limit against a hang, not a measurement


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


class Bridge:
    def __init__(self, program, *args):
        self.proc = subprocess.Popen([program, "pty", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.seen = 0
        self.cond = threading.Condition()
        self.watcher = threading.Thread(target=self._watch, daemon=True)
        self.watcher.start()
        ready, _, _ = select.select([self.proc.stdout], [], [], GUARD)
        if not ready:
            self.proc.kill()
            fail("no slave path on the first line")
        self.path = self.proc.stdout.readline().decode().strip()
        if not self.path.startswith("/dev/pts/"):
            fail("first line is not a slave path: %r" % self.path)

    def _watch(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # the end of the output
            self.cond.notify_all()

    def wait_for(self, *texts):
        """Waits until each text is in some line of standard error after the lines earlier waits
        took, in any order (the bridge's threads report side by side); returns the last."""
        def found():
            places = []
            for text in texts:
                for i in range(self.seen, len(self.lines)):
                    if self.lines[i] is None:
                        return -1
                    if text in self.lines[i]:
                        places.append(i)
                        break
                else:
                    return None
            return max(places)
        with self.cond:
            if not self.cond.wait_for(lambda: found() is not None, GUARD):
                fail("no line with %r; standard error so far:\n%s" % (texts, self.log()))
            at = found()
            if at < 0:
                fail("the bridge ended before %r:\n%s" % (texts, self.log()))
            self.seen = at + 1
            return self.lines[at]

    def log(self):
        return "\n".join(line for line in self.lines if line is not None)

    def stop(self):
        """SIGTERM; returns the exit status and the rest of standard output."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            out = self.proc.stdout.read()
            status = self.proc.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("the bridge did not end after SIGTERM:\n" + self.log())
        self.watcher.join(GUARD)
        return status, out.decode()

    def stop_cleanly(self):
        status, out = self.stop()
        if status != 0 or "the verifier found nothing wrong" not in out:
            fail("exit status %d, output %r:\n%s" % (status, out, self.log()))
