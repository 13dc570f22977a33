"""Readings of this process from /proc, shared by the memory and soak benchmarks."""

import os


def status(field):
    """A number field of /proc/self/status (VmRSS in kB, Threads, ...)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def rss_mb():
    return status("VmRSS") / 1024


def open_sockets():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n
