#!/usr/bin/python3
"""Runs a command and samples its anonymous resident memory ("RssAnon" of /proc/<pid>/status; the
pages of mapped files are the page cache's and not counted) every millisecond until it ends.

    /usr/bin/python3 bench/restore/peak_rss.py OUT -- COMMAND...

The command's standard output and error go to the file OUT; the last stdout lines are "seconds: S"
(the command's wall time, from its start to its end) and "peak RssAnon KiB: N". Ends with the
command's status.
"""
import subprocess
import sys
import time


def rss_anon(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: peak_rss.py OUT -- COMMAND...")
    with open(sys.argv[1], "wb") as out:
        start = time.monotonic()
        child = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        peak = 0
        while child.poll() is None:
            peak = max(peak, rss_anon(child.pid))
            time.sleep(0.001)
        seconds = time.monotonic() - start
    print("seconds: %.3f" % seconds)
    print("peak RssAnon KiB: %d" % peak, flush=True)
    sys.exit(child.returncode)


if __name__ == "__main__":
    main()
