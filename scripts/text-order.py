#!/usr/bin/python3
"""Writes the list of functions the agent runs from start-up to rest.

    scripts/text-order.py AGENT CALLGRIND_OUT LIST

AGENT is the Release executable that ran under callgrind, CALLGRIND_OUT the
profile it wrote (callgrind --demangle=no), LIST the file to write
(cmake/text-order.txt). Each line of LIST names one such function, a pattern
of its symbol; the Release link places the sections of these functions (a
build with -ffunction-sections has one per function) together ahead of the
rest of the code (cmake/flags.cmake), so that the pages the agent touches at
rest are few and the code it never runs there stays on disk.

A pattern is cut short, with a trailing '*', where a shorter prefix names no
function outside the list in AGENT; the numbers of the copies that link-time
optimisation makes (.constprop.N, .isra.N, .part.N, .lto_priv.N) become '*'.
A pattern that matches nothing in a later build is ignored by the linker, and
a function it does not name is placed with the rest: the list only moves
code, it never changes what the code does.
"""

import bisect
import collections
import os
import re
import subprocess
import sys

CLONE = re.compile(r"\.(constprop|isra|part|lto_priv)\.\d+")


def executed(profile, agent):
    """The names of the functions of AGENT that the callgrind profile saw run."""
    objects, functions, names = {}, {}, set()
    current = None
    entry = re.compile(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?$")
    with open(profile, errors="replace") as f:
        for line in f:
            m = entry.match(line.rstrip("\n"))
            if not m:
                continue
            kind, ident, name = m.groups()
            table = objects if kind.endswith("ob") else functions
            if name:
                table[ident] = name
            if kind == "ob":
                current = objects[ident]
            elif kind == "fn" and current and (current == "???" or os.path.realpath(current) == agent):
                # valgrind 3.19 names the executable's mapping "???" once its
                # code is in more than one section, as the ordered link makes
                # it; the names found there are checked against AGENT below.
                # callgrind marks recursion levels with 'N.
                name = re.sub(r"'\d+$", "", functions[ident])
                # Not a symbol: callgrind's "(below main)", or an address
                # where it found none.
                if " " not in name and not name.startswith("0x"):
                    names.add(name)
    return names


def symbols(agent):
    """The code symbols of AGENT: name -> address, address -> names."""
    out = subprocess.run(["nm", agent], capture_output=True, text=True, check=True).stdout
    address, at = {}, collections.defaultdict(list)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            a = int(parts[0], 16)
            address[parts[2]] = a
            at[a].append(parts[2])
    return address, at


def main():
    agent, profile, out = sys.argv[1:4]
    agent = os.path.realpath(agent)
    address, at = symbols(agent)
    ran = set()
    for name in executed(profile, agent):
        # Constructors and destructors have several names at one address.
        if name in address:
            ran.update(at[address[name]])
    wanted = sorted(ran)
    others = sorted(n for n in address if n not in ran)
    patterns = set()
    for name in wanted:
        name = CLONE.sub(lambda m: "." + m.group(1) + ".*", name)
        pattern = name
        for cut in (48, 96, 160, 256):
            if len(name) <= cut:
                break
            prefix = name[:cut]
            # Shorter only where no function outside the list shares the prefix.
            i = bisect.bisect_left(others, prefix)
            if i == len(others) or not others[i].startswith(prefix):
                pattern = prefix + "*"
                break
        patterns.add(pattern)
    with open(out, "w") as f:
        f.write("# The functions the agent runs from start-up to rest, placed together\n")
        f.write("# by the Release link (cmake/flags.cmake). Written by scripts/text-order.\n")
        for p in sorted(patterns):
            f.write(p + "\n")
    print(f"{len(ran)} functions, {len(patterns)} patterns", file=sys.stderr)


if __name__ == "__main__":
    main()
