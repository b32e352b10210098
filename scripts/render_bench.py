#!/usr/bin/python3
"""render_bench.py FIGURES.csv OUT.png

Charts of the figures `yoxbench --csv` wrote: throughput by request size (the "N-byte reads:
rate" figures, and the writes' when there are any), with the floor each benchmark measured
beside them, and the read latencies (every figure in microseconds of a latency benchmark).
Figures that are missing leave their chart out.
"""
import csv
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))

    sized = {}  # "reads" / "writes" -> [(size, MB/s)]
    floors = {}
    for r in rows:
        m = re.match(r"^(\d+)-byte (reads|writes): rate$", r["figure"])
        if m and r["unit"] == "MB/s":
            sized.setdefault(m.group(2), []).append((int(m.group(1)), float(r["value"])))
        elif r["figure"].startswith("floor:") and r["unit"] == "MB/s" and "throughput" in r["benchmark"]:
            kind = "reads" if r["benchmark"].startswith("read") else "writes"
            floors[kind] = (r["figure"], float(r["value"]))
    latencies = [(r["figure"], float(r["value"])) for r in rows
                 if "latency" in r["benchmark"] and r["unit"] == "us"]

    charts = [k for k in ("reads", "writes") if k in sized] + (["latency"] if latencies else [])
    if not charts:
        sys.exit("render_bench.py: no throughput or latency figures in " + sys.argv[1])
    fig, axes = plt.subplots(1, len(charts), figsize=(6 * len(charts), 4.5), squeeze=False)
    for ax, chart in zip(axes[0], charts):
        if chart == "latency":
            labels = [name.replace("transfer complete to read complete", "read").replace(
                ", ", "\n", 1) for name, _ in latencies]
            ax.barh(range(len(latencies)), [v for _, v in latencies], color="#3b75af")
            ax.set_yticks(range(len(latencies)))
            ax.set_yticklabels(labels, fontsize=7)
            ax.invert_yaxis()
            ax.set_xlabel("microseconds")
            ax.set_title("read latency (free mode)", fontsize=10)
            continue
        points = sorted(sized[chart])
        ax.bar([str(s) for s, _ in points], [v for _, v in points], color="#4a9a4a")
        if chart in floors:
            name, value = floors[chart]
            ax.axhline(value, color="#a33", linestyle="--", linewidth=1)
            ax.text(0, value, " " + name.replace("floor: ", "floor, "), color="#a33",
                    fontsize=7, va="bottom")
        ax.set_xlabel("bytes per %s" % chart[:-1])
        ax.set_ylabel("MB/s")
        ax.set_title("%s: throughput by size (free mode, instant bus)" % chart[:-1], fontsize=10)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == "__main__":
    main()
