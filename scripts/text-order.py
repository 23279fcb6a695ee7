#!/usr/bin/python3
"""Writes the list of functions the agent runs from start-up to rest.

    scripts/text-order.py AGENT CALLGRIND_OUT LIST

AGENT is the Release executable that ran under callgrind, CALLGRIND_OUT the
profile it wrote (callgrind --demangle=no), LIST the file to write
(cmake/text-order.txt). Each line of LIST is a pattern of the input section
that holds one such function in a build with -ffunction-sections; the Release
link places these sections together ahead of the rest of the code
(cmake/flags.cmake), so that the pages the agent touches at rest are few and
the code it never runs there stays on disk.

A pattern is cut short, with a trailing '*', where a shorter prefix names no
function outside the list in AGENT; the numbers of the copies that link-time
optimisation makes (.constprop.N, .isra.N, .part.N, .lto_priv.N) become '*'.
A pattern that matches nothing in a later build is ignored by the linker, and
a function it does not name is placed with the rest: the list only moves code,
it never changes what the code does.
"""

import bisect
import collections
import os
import re
import subprocess
import sys

CLONE = re.compile(r"\.(constprop|isra|part|lto_priv|cold)\.\d+")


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
            elif kind == "fn" and current and os.path.realpath(current) == agent:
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


def section(name):
    # g++ puts the cold part of a function split in two in .text.unlikely.<name>.
    if name.endswith(".cold"):
        return ".text.unlikely." + name[: -len(".cold")]
    return ".text." + name


def main():
    agent, profile, out = sys.argv[1:4]
    agent = os.path.realpath(agent)
    address, at = symbols(agent)
    ran = set()
    for name in executed(profile, agent):
        # Constructors and destructors have several names at one address.
        ran.update(at[address[name]] if name in address else [name])
    startup = {n for n in ran if n == "main" or n.startswith("_GLOBAL__sub_I_")}
    wanted = sorted({section(n) for n in ran})
    others = sorted({section(n) for n in address if n not in ran})
    patterns = set()
    for s in wanted:
        s = CLONE.sub(lambda m: "." + m.group(1) + ".*", s)
        pattern = s
        for cut in (48, 96, 160, 256):
            if len(s) <= cut:
                break
            prefix = s[:cut]
            # Shorter only where no function outside the list shares the prefix.
            i = bisect.bisect_left(others, prefix)
            if i == len(others) or not others[i].startswith(prefix):
                pattern = prefix + "*"
                break
        patterns.add(pattern)
    patterns.update(".text.startup." + n for n in startup)
    with open(out, "w") as f:
        f.write("# Input sections of the functions the agent runs from start-up to rest,\n")
        f.write("# placed together by the Release link. Written by scripts/text-order.\n")
        for p in sorted(patterns):
            f.write(p + "\n")
    print(f"{len(ran)} functions, {len(patterns)} patterns", file=sys.stderr)


if __name__ == "__main__":
    main()
