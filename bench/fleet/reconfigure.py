#!/usr/bin/env python3
"""Helpers of bench/fleet/reconfigure.

  reconfigure.py second WORK
      writes WORK/second.json: WORK/start.json with a device added to the
      first unit (station 3, which WORK/registers.json then also holds)
  reconfigure.py result WORK
      one JSON line of figures from WORK/facts and the subscriber's record
  reconfigure.py table RESULTS
      the table of the result lines in RESULTS
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet import facts  # noqa: E402  the fleet run's facts file, read one way

PHONE = "139{:08}"
BEFORE = (-35.0, -5.0)  # the steady window, seconds from the request
ACROSS = (-5.0, 25.0)   # the window across the reconfiguration


def second(work):
    with open(os.path.join(work, "start.json")) as f:
        doc = json.load(f)
    doc["tables"][0]["devices"].append({"id": "u0s3", "device": {"settings": {"phone": PHONE.format(0), "unit": 3}}})
    with open(os.path.join(work, "second.json"), "w") as f:
        json.dump(doc, f, separators=(",", ":"))
    with open(os.path.join(work, "registers.json")) as f:
        regs = json.load(f)
    regs["3"] = regs["1"]
    with open(os.path.join(work, "registers.json"), "w") as f:
        json.dump(regs, f)


def result(work):
    f = facts(work)
    units, period = int(f["units"]), float(f["period"])
    sent, answered = float(f["sent"]), float(f["answered"])
    devices = [f"u{n}s{s}" for n in range(units) for s in (1, 2)]
    before = dict.fromkeys(devices, 0)
    across = dict.fromkeys(devices, 0)
    added_first = None
    with open(os.path.join(work, "points.txt")) as fh:
        for line in fh:
            p = line.split()
            if len(p) < 4 or p[0] != "D":
                continue
            t = int(p[2]) / 1000 - sent
            device = p[3]
            if device == "u0s3":
                if t >= 0 and (added_first is None or t < added_first):
                    added_first = t
                continue
            if device not in before:
                continue
            if BEFORE[0] <= t < BEFORE[1]:
                before[device] += 1
            elif ACROSS[0] <= t < ACROSS[1]:
                across[device] += 1
    due = (ACROSS[1] - ACROSS[0]) / period
    # A window's edges cut a period: one point either way is no loss.
    missed = sorted(max(0.0, due - across[d]) for d in devices)
    steady = sorted(max(0.0, due - before[d]) for d in devices)
    answer = f.get("answer", "")
    row = {
        "mode": f["mode"], "units": units, "devices": len(devices), "period": period,
        "redial_ms": int(f["redial_ms"]), "request_ms": (answered - sent) * 1000,
        "accepted": '\\"code\\":200' in answer or '"code":200' in answer,
        "due": due,
        "steady_mean": sum(steady) / len(steady), "steady_max": steady[-1],
        "missed_mean": sum(missed) / len(missed), "missed_median": missed[len(missed) // 2],
        "missed_max": missed[-1], "devices_missing": sum(1 for m in missed if m > 1),
        "added_first_s": added_first, "sim_logins": int(f.get("sim_logins") or 0),
    }
    print(json.dumps(row))


def table(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    if not rows:
        return
    r0 = rows[0]
    print(f"{r0['units']} units ({r0['devices']} devices), period {r0['period']:g} s, units redial "
          f"{r0['redial_ms']} ms after their connection closed; points per device due in the 30 s window "
          f"from 5 s before the request: {r0['due']:g}")
    print()
    print("| server.reconfigure | " + " | ".join(r["mode"] for r in rows) + " |")
    print("|---|" + "---|" * len(rows))

    def line(name, fmt):
        print(f"| {name} | " + " | ".join(fmt(r) for r in rows) + " |")

    line("start request, sent to answered", lambda r: f"{r['request_ms']:.1f} ms" + ("" if r["accepted"] else " (refused)"))
    line("points missed per device, steady 30 s before (mean / max)",
         lambda r: f"{r['steady_mean']:.2f} / {r['steady_max']:g}")
    line("points missed per device across the reconfiguration (mean / median / max)",
         lambda r: f"{r['missed_mean']:.2f} / {r['missed_median']:g} / {r['missed_max']:g}")
    line("devices missing more than one point", lambda r: f"{r['devices_missing']} of {r['devices']}")
    line("added device's first point after the request",
         lambda r: "none" if r["added_first_s"] is None else f"{r['added_first_s']:.2f} s")
    line("logins of the fleet (first ones included)", lambda r: str(r["sim_logins"]))


if __name__ == "__main__":
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "second":
        second(sys.argv[2])
    elif cmd == "result":
        result(sys.argv[2])
    elif cmd == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)
