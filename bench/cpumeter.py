# SPDX-License-Identifier: Apache-2.0
"""The CPU that a set of cores spends over an interval, core by core, in
cycles per second: counted by `perf stat -a -C` where the machine has the
counters, else the cores' busy time in /proc/stat (user, nice, system, irq
and softirq; not idle, iowait or steal) times the nominal frequency. Both
take in what the kernel does on a core for anyone, so work done in softirq
on a sender's core counts where it runs.
"""
import gzip
import os
import shutil
import signal
import subprocess
import time

TICK = os.sysconf("SC_CLK_TCK")


def nominal_hz():
    """The cores' nominal frequency and where it was read."""
    for name in ("base_frequency", "cpuinfo_max_freq"):
        try:
            with open(f"/sys/devices/system/cpu/cpu0/cpufreq/{name}") as f:
                return int(f.read()) * 1000.0, f"cpufreq {name}"
        except (OSError, ValueError):
            pass
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("cpu MHz"):
                return float(line.split(":")[1]) * 1e6, "/proc/cpuinfo"
    return 1e9, "unknown, taken as 1 GHz"


def _cpulist(cores):
    return ",".join(str(c) for c in cores)


def _parse_perf(text):
    """perf stat -A -x, lines "CPUn,count,unit,event,runtime_ns,..." as
    core -> cycles per second, or None when a counter did not count."""
    rates = {}
    for line in text.splitlines():
        f = line.split(",")
        if len(f) < 5 or not f[0].startswith("CPU") or f[3] != "cycles":
            continue
        try:
            count, runtime = float(f[1]), float(f[4])
        except ValueError:
            return None  # "<not supported>", "<not counted>"
        if runtime <= 0:
            return None
        rates[int(f[0][3:])] = count * 1e9 / runtime
    return rates or None


def _perf_counts(cores):
    if not shutil.which("perf"):
        return False
    try:
        out = subprocess.run(["perf", "stat", "-a", "-C", _cpulist(cores), "-A", "-x,", "-e", "cycles", "--", "sleep",
                              "0.1"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return False
    rates = _parse_perf(out.stderr)
    return bool(rates) and all(r > 0 for r in rates.values())


def irq_time_accounting():
    """Whether the kernel keeps interrupt and softirq time apart from the
    tasks they interrupt (CONFIG_IRQ_TIME_ACCOUNTING); None when its
    configuration cannot be read."""
    for path, opener in ((f"/boot/config-{os.uname().release}", open), ("/proc/config.gz", gzip.open)):
        try:
            with opener(path, "rt") as f:
                return any(line.strip() == "CONFIG_IRQ_TIME_ACCOUNTING=y" for line in f)
        except OSError:
            pass
    return None


def _ticks(cores):
    """Each core's busy ticks and, of them, those in irq and softirq."""
    ticks = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                fields = line.split()
                core = int(fields[0][3:])
                if core in cores:
                    v = [int(x) for x in fields[1:9]]
                    ticks[core] = (v[0] + v[1] + v[2] + v[5] + v[6], v[5] + v[6])
    return ticks


class CpuMeter:
    def __init__(self, cores):
        self.cores = sorted(set(cores))
        self.hz, source = nominal_hz()
        self.perf = _perf_counts(self.cores)
        self.method = ("cycles counted by perf stat -a -C" if self.perf else
                       f"busy time from /proc/stat (perf counts no cycles here) times the nominal "
                       f"{self.hz / 1e9:.2f} GHz ({source})")
        self.proc = self.ticks = self.began = None
        self.irq = {}  # of the last interval: each core's irq and softirq time, as cycles per second

    def start(self):
        self.began = time.monotonic()
        if self.perf:
            self.proc = subprocess.Popen(["perf", "stat", "-a", "-C", _cpulist(self.cores), "-A", "-x,", "-e", "cycles"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.ticks = _ticks(self.cores)

    def stop(self):
        """Cycles per second of each core since start."""
        elapsed = time.monotonic() - self.began
        now = _ticks(self.cores)
        self.irq = {c: (now[c][1] - self.ticks[c][1]) / TICK * self.hz / elapsed for c in self.cores}
        if self.perf:
            self.proc.send_signal(signal.SIGINT)
            try:
                _, err = self.proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                _, err = self.proc.communicate()
            self.proc = None
            return _parse_perf(err) or {c: 0.0 for c in self.cores}
        return {c: (now[c][0] - self.ticks[c][0]) / TICK * self.hz / elapsed for c in self.cores}


def process_seconds(pids):
    """User and system CPU time of these processes (all their threads)."""
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total / TICK
