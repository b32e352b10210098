"""pyserial on the slave of `yoxsim pty`: the AT modem answers and dials, speed and framing
reach the device, lost carrier without CLOCAL hangs the line up, closing drops DTR at the device
(modem); and 1 MiB goes through the bulk-only loopback device intact at two rates (loopback).

The parts are sessions of their own, each with its own bridge. Each takes seconds of real time
mostly spent waiting (the modem's dial and guard times, the bus's payload rate), so they run side
by side as child processes; naming a part after the program runs that one alone."""

import os
import random
import subprocess
import sys
import tempfile
import termios
import threading
import time

import serial

from pty_harness import GUARD, Bridge, fail


def modem(program):
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "ttyYOX0")
        bridge = Bridge(program, "--link", link)
        if os.path.realpath(link) != bridge.path:
            fail("%s does not lead to %s" % (link, bridge.path))
        port = serial.Serial(link, 115200, timeout=GUARD)
        bridge.wait_for("slave opened: DTR on, RTS on", "device: 115200 8N1, DTR on, RTS on")
        port.write(b"AT\r")
        answer = port.read_until(b"OK\r\n")
        if not answer.endswith(b"OK\r\n"):
            fail("AT answered %r" % answer)
        port.write(b"ATD5551234\r")
        answer = port.read_until(b"CONNECT")
        if not answer.endswith(b"CONNECT"):
            fail("ATD answered %r" % answer)
        bridge.wait_for("modem lines: DCD on")
        # A pty keeps PARODD and CMSPAR but clears PARENB: odd, mark and space get through.
        settings = [
            (57600, serial.PARITY_ODD, serial.STOPBITS_TWO, "57600 8O2"),
            (921600, serial.PARITY_MARK, serial.STOPBITS_ONE, "921600 8M1"),
            (2400, serial.PARITY_SPACE, serial.STOPBITS_TWO, "2400 8S2"),
            (115200, serial.PARITY_NONE, serial.STOPBITS_ONE, "115200 8N1"),
        ]
        for rate, parity, stop_bits, text in settings:
            port.apply_settings({"baudrate": rate, "parity": parity, "stopbits": stop_bits})
            bridge.wait_for("line %s; device: %s, DTR on" % (text, text))
        # Carrier lost with CLOCAL clear and HUPCL set: the bridge hangs up the line itself.
        attributes = termios.tcgetattr(port.fd)
        attributes[2] &= ~termios.CLOCAL
        termios.tcsetattr(port.fd, termios.TCSANOW, attributes)
        time.sleep(1.5)  # the escape wants a silent line before it; a longer one does no harm
        port.write(b"+++")
        answer = port.read_until(b"OK\r\n")
        if not answer.endswith(b"OK\r\n"):
            fail("the escape answered %r" % answer)
        port.write(b"ATH\r")
        bridge.wait_for("modem lines: DCD off",
                        "carrier lost, CLOCAL clear and HUPCL set: hung up until the next open: "
                        "DTR off, RTS off; device: 115200 8N1, DTR off, RTS off")
        port.close()
        bridge.wait_for("slave closed (HUPCL): DTR off, RTS off; device: 115200 8N1, DTR off, "
                        "RTS off")
        bridge.stop_cleanly()
        if os.path.lexists(link):
            fail("the link outlived the bridge")


def loopback(program):
    bridge = Bridge(program, "--model", "loop")
    data = random.Random(23).randbytes(1 << 20)
    for rate in (115200, 921600):
        port = serial.Serial(bridge.path, rate, timeout=GUARD)
        bridge.wait_for("slave opened", "line %d 8N1" % rate)
        got = bytearray()

        def read_all():
            while len(got) < len(data):
                chunk = port.read(len(data) - len(got))
                if not chunk:
                    return  # the guard ran out
                got.extend(chunk)

        reader = threading.Thread(target=read_all)
        reader.start()
        port.write(data)
        reader.join()
        port.close()
        if got != data:
            first = next((i for i, (a, b) in enumerate(zip(got, data)) if a != b), len(got))
            fail("at %d: %d of %d bytes back, first difference at %d" %
                 (rate, len(got), len(data), first))
        bridge.wait_for("slave closed (HUPCL)")
    bridge.stop_cleanly()


PARTS = {"modem": modem, "loopback": loopback}


def every_part(program):
    """Each part in a child at once; every child's output shown, failed if any failed."""
    children = {name: subprocess.Popen([sys.executable, __file__, program, name],
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                for name in PARTS}
    failed = []
    for name, child in children.items():
        out, _ = child.communicate()
        sys.stdout.write(out.decode(errors="replace"))
        if child.returncode != 0:
            failed.append(name)
    if failed:
        fail("failed: " + ", ".join(failed))
    print("pyserial: passed")


if __name__ == "__main__":
    if len(sys.argv) == 2:
        every_part(sys.argv[1])
    elif len(sys.argv) == 3 and sys.argv[2] in PARTS:
        PARTS[sys.argv[2]](sys.argv[1])
        print("pyserial %s: passed" % sys.argv[2])
    else:
        fail("usage: %s YOXSIM [%s]" % (sys.argv[0], "|".join(PARTS)))
