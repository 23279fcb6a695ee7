#!/usr/bin/python3
"""The reference of the shells benchmark: the agent's shell (bash -l) on a
pseudo-terminal of our own, driven directly, with the same keystrokes and
the same output command as the benchmark sends through the agent.

  shells_direct.py --keystrokes N --bytes B

Prints one JSON line: the echo latency of each keystroke (seconds, in
order) and the output command's bytes and seconds.
"""
import argparse
import json
import os
import pty
import select
import signal
import sys
import time

DEADLINE = time.monotonic() + 600


def read_until(fd, needle, buffer=b""):
    """Reads `fd` until `needle` appears in what was read after `buffer`;
    returns (everything read, the time the needle arrived)."""
    while needle not in buffer:
        left = DEADLINE - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError("no %r from the shell" % needle)
        chunk = os.read(fd, 65536)
        if not chunk:
            raise EOFError("the shell ended")
        buffer += chunk
    return buffer, time.monotonic()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keystrokes", type=int, default=1000)
    parser.add_argument("--bytes", default="256M")
    args = parser.parse_args()

    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TERM"] = "xterm-256color"
        os.execv("/bin/bash", ["/bin/bash", "-l"])
    try:
        os.write(fd, b'echo "RE""ADY"\n')
        read_until(fd, b"READY\r\n")
        time.sleep(0.2)
        # Whatever the prompt printed is drained before timing starts.
        while select.select([fd], [], [], 0.05)[0]:
            os.read(fd, 65536)

        latencies = []
        for _ in range(args.keystrokes):
            start = time.monotonic()
            os.write(fd, b"x")
            _, at = read_until(fd, b"x")
            latencies.append(at - start)
        os.write(fd, b"\x15")  # the typed line is dropped

        command = 'head -c %s /dev/zero | base64; echo "EN""D"\n' % args.bytes
        start = time.monotonic()
        os.write(fd, command.encode())
        total = 0
        tail = b""
        while True:
            left = DEADLINE - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise TimeoutError("the output command did not end")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError("the shell ended")
            total += len(chunk)
            tail = (tail + chunk)[-16:]
            if b"END\r\n" in tail:
                break
        seconds = time.monotonic() - start
        print(json.dumps({"latencies": latencies, "bytes": total, "seconds": seconds}))
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main())
