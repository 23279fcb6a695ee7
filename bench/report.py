#!/usr/bin/python3
"""Prints the benchmarks' rows (JSON lines, one file) as one Markdown table,
headed by the machine's core count and the date. With --smoke the goals are
not judged: a smoke run only shows that every benchmark still runs."""

import argparse
import datetime
import json
import os


def cell(text):
    return str(text).replace("|", "\\|")


KEYS = ("bench", "figure", "value", "reference", "ratio", "goal", "met", "note")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("results", nargs="+", help="the results file; with --row the row's eight fields")
    p.add_argument("--smoke", action="store_true")
    p.add_argument("--row", action="store_true", help="print one row as a JSON line (met: true, false or empty)")
    a = p.parse_args()
    if a.row:
        row = dict(zip(KEYS, a.results))
        row["met"] = None if row.get("met", "") == "" else row["met"] == "true"
        print(json.dumps(row, ensure_ascii=False))
        return
    rows = []
    with open(a.results[0], encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                rows.append(json.loads(line))
    today = datetime.date.today().isoformat()
    kind = "smoke run (small sizes, goals not judged)" if a.smoke else "benchmarks"
    print(f"{kind}: {os.cpu_count()} cores, {today}")
    print()
    print("| benchmark | figure | value | reference (same run) | ratio | goal | met | note |")
    print("|---|---|---|---|---|---|---|---|")
    met = judged = 0
    for r in rows:
        verdict = "—"
        if not a.smoke and r.get("met") is not None:
            judged += 1
            met += bool(r["met"])
            verdict = "yes" if r["met"] else "**no**"
        r["reference"] = r.get("reference") or "—"
        print("| " + " | ".join(cell(r.get(k, "")) for k in ("bench", "figure", "value", "reference", "ratio", "goal"))
              + f" | {verdict} | {cell(r.get('note', ''))} |")
    if not a.smoke:
        print()
        print(f"{met} of {judged} goals met")


if __name__ == "__main__":
    main()
