#!/usr/bin/env python3
"""Helpers of bench/fleet/run: the generated documents and the final table.

  fleet.py documents WORK UNITS PERIOD U16 F32
      writes WORK/start.json (the start document) and WORK/registers.json
      (the units' register map)
  fleet.py table WORK
      reads WORK/facts (key=value lines written by run), the run-start frame
      logs and the subscriber's record, and prints the table
"""
import bisect
import datetime
import json
import os
import sys

PHONE = "139{:08}"  # fmt pattern of the units' phones (ravik-unit-sim --phone)
BROKER_NAMES = {"mqtt": "mosquitto", "rabbit": "rabbitmq-server", "kafka": "kafka mock"}
BROKERS = {"rabbit": "AMQP: rabbitmq-server, exchange ravik-fleet, one queue (data.#, logs.#)",
           "kafka": "Kafka: librdkafka mock cluster, topics data and logs, one partition each"}


def phone_index(phone):
    return int(phone[3:])


def documents(work, units, period, u16, f32):
    tags = []
    for i in range(u16):
        tag = {"id": f"u{i}", "dataType": "UInt16BE", "area": 3, "offset": i}
        if i % 3 == 0:
            tag["tagValue"] = {"minRaw": 0, "maxRaw": 1000, "minValue": 0, "maxValue": 100}
        tags.append(tag)
    for i in range(f32):
        tag = {"id": f"f{i}", "dataType": "FloatBE", "area": 3, "offset": 100 + 2 * i}
        if (u16 + i) % 3 == 0:
            tag["fixed"] = 2
        tags.append(tag)
    devices = [{"id": f"u{n}s{s}", "device": {"settings": {"phone": PHONE.format(n), "unit": s}}}
               for n in range(units) for s in (1, 2)]
    start = {"id": "fleet", "name": "fleet benchmark", "driverType": "ravik",
             "tables": [{"id": "T", "device": {"settings": {"interval": period}, "tags": tags},
                         "devices": devices}]}
    with open(os.path.join(work, "start.json"), "w") as f:
        json.dump(start, f, separators=(",", ":"))
    # Registers 0.. count up; the floats at 100.. are 1.5, 2.5, ... (big-endian words).
    import struct
    floats = []
    for i in range(f32):
        hi, lo = struct.unpack(">HH", struct.pack(">f", 1.5 + i))
        floats += [hi, lo]
    station = {"holding": {"0": [(7 * i + 1) % 1000 for i in range(u16)], "100": floats}}
    with open(os.path.join(work, "registers.json"), "w") as f:
        json.dump({"1": station, "2": station}, f)


def facts(work):
    out = {}
    with open(os.path.join(work, "facts")) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\n").split("=", 1)
                out[k] = v
    return out


def run_starts(path):
    """phone index -> sorted run-start times (s) from a --log-prefix frame log."""
    starts = {}
    if not os.path.exists(path):
        return starts
    with open(path) as f:
        for line in f:
            p = line.split(" ", 3)
            if len(p) < 3:
                continue
            try:
                t = datetime.datetime.strptime(p[0] + " " + p[1], "%Y/%m/%d %H:%M:%S.%f").timestamp()
            except ValueError:
                continue
            starts.setdefault(phone_index(p[2]), []).append(t)
    for v in starts.values():
        v.sort()
    return starts


def pct(values, q):
    """The q-quantile of sorted values."""
    if not values:
        return float("nan")
    i = min(len(values) - 1, max(0, int(round(q * (len(values) - 1)))))
    return values[i]


def ms(x):
    return "–" if x != x else f"{x * 1000:.1f}"


def cpu_row(cpu_s, window, tags):
    cores = cpu_s / window if window > 0 else float("nan")
    per_tag = cpu_s * 1e6 / tags if tags else float("nan")
    return cores, per_tag


def table(work):
    f = facts(work)
    units = int(f["units"])
    period = float(f["period"])
    tags_per_device = int(f["tags"])
    rows = []

    def row(name, value):
        rows.append((name, value))

    # ---- ravik
    w0, w1 = float(f["window_start"]), float(f["window_end"])
    window = w1 - w0
    starts = run_starts(os.path.join(work, "runs.log"))
    registered = sum(1 for v in starts.values() if v)
    # Polls done: runs that began in the window; due: every registered unit
    # once per period over the window.
    done = sum(1 for v in starts.values() for t in v if w0 <= t < w1)
    due = int(round(registered * window / period))
    # Points of those runs: a point belongs to the latest run of its unit
    # that began at or before the point's own time stamp.
    points_of_runs = 0
    points_in_window = 0
    to_point, publish, lateness = [], [], []
    logs = {"info": 0, "error": 0, "other": 0}
    sub = os.path.join(work, "points.txt")
    if os.path.exists(sub):
        with open(sub) as fh:
            for line in fh:
                p = line.split()
                if len(p) < 4:
                    continue
                recv = int(p[1]) / 1e6
                if p[0] == "L":
                    if w0 <= recv < w1:
                        logs[p[2] if p[2] in logs else "other"] += 1
                    continue
                stamp = int(p[2]) / 1e3
                if w0 <= recv < w1:
                    points_in_window += 1
                dev = p[3]
                try:
                    n = int(dev[1:dev.index("s")])
                except ValueError:
                    continue
                runs = starts.get(n)
                if not runs:
                    continue
                # Stamps are whole ms, cut down: the point was made within
                # the millisecond after its stamp, which may be before the
                # run's first frame was logged when a run takes under 1 ms.
                i = bisect.bisect_right(runs, stamp + 0.001) - 1
                if i < 0 or not (w0 <= runs[i] < w1):
                    continue
                points_of_runs += 1
                to_point.append(recv - runs[i])
                publish.append(recv - stamp)
    # How late each run began against its unit's own earliest phase.
    for v in starts.values():
        inwin = [t for t in v if w0 <= t < w1]
        if not inwin:
            continue
        base = min(((t - inwin[0]) % period, t) for t in inwin)[1]
        for t in inwin:
            k = round((t - base) / period)
            lateness.append(t - (base + k * period))
    to_point.sort()
    publish.sort()
    lateness.sort()

    cpu = float(f.get("ravik_cpu", "nan"))
    tags_polled = done * 2 * tags_per_device
    cores, per_tag = cpu_row(cpu, window, tags_polled)
    storm = f.get("storm")
    row("units logged in (connections) / registered (polled)", f"{f.get('logged_in', '?')} / {registered} of {units}")
    row("window", f"{window:.1f} s, period {period:g} s, {tags_per_device} tags per device, 2 devices per unit")
    if "fault" in f or "quiet_guard" in f:
        row("faults / quiet guard", f"{f.get('fault', 'none')} / {f.get('quiet_guard', 'default')}")
    if "mq" in f:
        row("broker", BROKERS.get(f["mq"], f["mq"]))
    row("load average at start / end of the window", f"{f.get('load_start', '?')} / {f.get('load_end', '?')}")
    row("polls due / done / skipped", f"{due} / {done} / {max(0, due - done)}")
    expected = 2 * done
    row("points of those runs delivered", f"{points_of_runs} of {expected} ({100.0 * points_of_runs / expected if expected else 0:.2f} %)")
    row("points received in the window (all runs)", f"{points_in_window} ({100.0 * points_in_window / (2 * due) if due else 0:.2f} % of 2 × polls due)")
    row("device-log lines in the window (info / error)", f"{logs['info']} / {logs['error']}")
    row("ravik CPU", f"{cores:.3f} cores, {per_tag:.3f} µs per polled tag")
    if "floor_cpu" in f:
        fdone = int(f["floor_done"])
        fwindow = float(f["floor_window"])
        fcores, fper_tag = cpu_row(float(f["floor_cpu"]), fwindow, fdone * 2 * tags_per_device)
        row("floor CPU (bare master)", f"{fcores:.3f} cores, {fper_tag:.3f} µs per polled tag "
            f"(polls due {f['floor_due']}, done {fdone}, skipped {f['floor_skipped']}, failed exchanges {f['floor_failed']}; "
            f"load {f.get('floor_load', '?')})")
        row("ravik ÷ floor (µs per polled tag)", f"{per_tag / fper_tag:.2f}" if fper_tag == fper_tag and fper_tag > 0 else "–")
    if "sim_cpu" in f:
        others = [float(f[k]) / window for k in ("sim_cpu", "broker_cpu", "sub_cpu")]
        broker = BROKER_NAMES.get(f.get("mq", "mqtt"), "broker")
        row(f"CPU of the rest: unit simulator / {broker} / subscriber (cores)",
            " / ".join(f"{c:.3f}" for c in others) + f"; with ravik {cores + sum(others):.2f} of {os.cpu_count()}")
    rss_idle, rss_busy = int(f.get("rss_idle_kb", 0)), int(f.get("rss_busy_kb", 0))
    row("resident memory", f"{rss_idle} kB idle, {rss_busy} kB with the fleet: {(rss_busy - rss_idle) * 1024 / units / 1024:.2f} KB per unit")
    row("first frame of a run → point received, p50 / p99 / max (ms)", f"{ms(pct(to_point, .5))} / {ms(pct(to_point, .99))} / {ms(pct(to_point, 1))}")
    row("point's time stamp → point received, p50 / p99 / max (ms)", f"{ms(pct(publish, .5))} / {ms(pct(publish, .99))} / {ms(pct(publish, 1))}")
    row("run start late against the unit's own tick, p50 / p99 / max (ms)", f"{ms(pct(lateness, .5))} / {ms(pct(lateness, .99))} / {ms(pct(lateness, 1))}")
    if storm:
        t0 = float(f["fleet_start"])
        first = [v[0] for v in starts.values() if v]
        last = max(first) if first else float("nan")
        row(f"storm at {storm} logins/s: every unit polled after", f"{last - t0:.1f} s (hold-off 10 s included; {len(first)} of {units} units)")
    row("fleet: logins / failed attempts (refused) / dropped", f"{f.get('sim_logins', '?')} / {f.get('sim_failed', '?')} / "
        f"{int(f['sim_logins']) - units if f.get('sim_logins', '').isdigit() else '?'}")
    row("ravik process log: error records", f.get("ravik_errors", "?"))

    width = max(len(n) for n, _ in rows)
    print(f"| {'measure'.ljust(width)} | value |")
    print(f"|{'-' * (width + 2)}|-------|")
    for n, v in rows:
        print(f"| {n.ljust(width)} | {v} |")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "documents":
        documents(sys.argv[2], int(sys.argv[3]), int(float(sys.argv[4])), int(sys.argv[5]), int(sys.argv[6]))
    elif len(sys.argv) >= 2 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
