#!/usr/bin/python3
"""render_timeline.py TRACE.json OUT.png [--from MS] [--to MS]

Draws a timeline of a trace that `yoxsim --trace` (or YOXSIM_TRACE) wrote: a row per simulated
thread with its run slices (and its waits, faint), a row of requests in flight by kind, a row per
USB pipe with its URBs, and the timers. The window defaults to the whole trace; --from and --to
narrow it (milliseconds).
"""
import argparse
import json

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("trace")
    parser.add_argument("out")
    parser.add_argument("--from", dest="begin", type=float, default=None)
    parser.add_argument("--to", dest="end", type=float, default=None)
    args = parser.parse_args()

    with open(args.trace) as f:
        trace = json.load(f)
    events = trace["traceEvents"]
    names = {}
    for e in events:
        if e["ph"] == "M" and e["name"] == "thread_name":
            names[(e["pid"], e["tid"])] = e["args"]["name"]

    runs, waits, urbs, irps, timers = {}, {}, {}, {}, []
    open_async = {}
    for e in events:
        ph, pid = e["ph"], e["pid"]
        if ph == "M":
            continue
        ts = e["ts"] / 1000.0  # ms
        if ph == "X" and pid == 1:
            slot = runs if e.get("cat") == "thread" else waits
            slot.setdefault(e["tid"], []).append((ts, e["dur"] / 1000.0))
        elif ph == "b":
            open_async[(pid, e["id"])] = (ts, e)
        elif ph == "e" and (pid, e["id"]) in open_async:
            begin, b = open_async.pop((pid, e["id"]))
            if pid == 2:
                irps.setdefault(b["name"], []).append((begin, ts - begin))
            else:
                urbs.setdefault(e["tid"], []).append((begin, ts - begin))
        elif ph == "i" and e.get("cat") == "timer":
            timers.append(ts)

    everything = [s for group in (runs, waits, urbs) for v in group.values() for s in v]
    lo = args.begin if args.begin is not None else min((s[0] for s in everything), default=0)
    hi = args.end if args.end is not None else max((s[0] + s[1] for s in everything), default=1)

    # Rows, top to bottom: threads in order of their ids, then the busiest request kinds, pipes.
    # Threads of one name (the short-lived completion threads, a port's threads after a replug)
    # share a row, in the order the first of them appeared.
    rows = []
    by_name = {}
    for tid in sorted(set(runs) | set(waits)):
        label = names.get((1, tid), "thread %d" % tid).rsplit(" (", 1)[0]
        if label not in by_name:
            by_name[label] = len(rows)
            rows.append((label, "thread", [], []))
        rows[by_name[label]][2].extend(runs.get(tid, []))
        rows[by_name[label]][3].extend(waits.get(tid, []))
    busiest = sorted(irps, key=lambda k: -len(irps[k]))[:6]
    for name in busiest:
        rows.append((name.replace("IOCTL_INTERNAL_USB_", "").replace("IRP_MJ_", ""), "irp",
                     irps[name], []))
    for tid in sorted(urbs):
        rows.append((names.get((3, tid), "pipe %d" % tid), "urb", urbs[tid], []))

    colours = {"thread": "#3b75af", "irp": "#d1861b", "urb": "#4a9a4a"}
    height = 0.35 * (len(rows) + 2) + 1
    fig, ax = plt.subplots(figsize=(12, height))
    for i, (label, kind, slices, faint) in enumerate(rows):
        y = len(rows) - i
        shown = [(b, max(d, (hi - lo) / 2000.0)) for b, d in slices if b + d >= lo and b <= hi]
        ax.broken_barh(shown, (y - 0.35, 0.7), facecolors=colours[kind], linewidth=0)
        faint_shown = [(b, d) for b, d in faint if b + d >= lo and b <= hi]
        ax.broken_barh(faint_shown, (y - 0.12, 0.24), facecolors="#cccccc", linewidth=0)
    shown_timers = [t for t in timers if lo <= t <= hi]
    ax.plot(shown_timers, [0] * len(shown_timers), "|", color="#a33", markersize=8)
    ax.set_yticks(list(range(len(rows), 0, -1)) + [0])
    ax.set_yticklabels([r[0] for r in rows] + ["timers"], fontsize=7)
    ax.set_xlim(lo, hi)
    ax.set_ylim(-0.8, len(rows) + 0.8)
    clock = trace.get("otherData", {}).get("clock", "virtual")
    ax.set_xlabel("%s time, ms" % clock)
    ax.set_title("yoxsim session: threads (blue: running, grey: waiting), requests in flight "
                 "(orange), URBs per pipe (green), timers", fontsize=9)
    ax.grid(axis="x", color="#eeeeee")
    fig.tight_layout()
    fig.savefig(args.out, dpi=110)


if __name__ == "__main__":
    main()
