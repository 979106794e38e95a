#!/usr/bin/env python3
"""tavrun benchmark: relay throughput (to a file and to syslog), idle
footprint, detach latency and syscall profile, each against a baseline
measured in the same run, interleaved, reported as medians with min-max
and ratios.

-d and -e are measured beside the plain relay in a table of their own.

Usage: bench/bench.py [--rounds N] [--quick] [--build DIR] [--compare NAME=BINARY]... [--out FILE]

--compare NAME=BINARY adds another tavrun binary (an older build, the
packaged one) to the relay, footprint and detach tables, measured in the
same run. The log writers s6-log, svlogd
and multilog, and supervisord, join the relay table when they are
installed (scripts/deps.sh --bench).
"""
import argparse
import ctypes
import filecmp
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    # Detached processes come back to us, so we can wait for them exactly.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("bench: cannot become a child subreaper")


def our_children():
    me = str(os.getpid())
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[1] == me:
            kids.append(int(entry))
    return kids


def started_by_us(pid):
    """True if pid is above 1 and one of our descendants."""
    for _ in range(64):
        if pid <= 1:
            return False
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            return False
        if pid == os.getpid():
            return True
    return False


def signal_started(pid, sig):
    """The one way the benchmark signals a process: never one it did not start."""
    if not started_by_us(pid):
        print(f"bench: refusing to signal {pid}: not started here", file=sys.stderr)
        return
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def end_children():
    """Ends every process this benchmark started and left behind, by pid.
    Orphans of a killed supervisor come back to us, so repeat until none."""
    while True:
        for pid in our_children():
            signal_started(pid, signal.SIGKILL)
        while True:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                break
        if not our_children():
            return
        time.sleep(0.01)


def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt_range(values, unit, scale=1.0, digits=3):
    med, lo, hi = summary(values)
    return (f"{med * scale:.{digits}f} {unit} "
            f"({lo * scale:.{digits}f}-{hi * scale:.{digits}f})")


class Bench:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.tavrun = os.path.join(self.build, "tavrun")
        self.gen = os.path.join(self.build, "bench", "bench_gen")
        self.ideal = os.path.join(self.build, "bench", "bench_ideal_relay")
        self.log_reader = os.path.join(self.build, "bench", "bench_log_reader")
        self.others = [(name, os.path.abspath(path)) for name, path in
                       (c.split("=", 1) for c in args.compare)]
        self.rounds = args.rounds
        self.quick = args.quick
        self.dir = tempfile.mkdtemp(prefix="tavrun-bench.")
        self.lines_out = []

    def say(self, text=""):
        print(text, flush=True)
        self.lines_out.append(text)

    # Relay throughput -------------------------------------------------

    def lines_for_a_second(self, length):
        """N such that the ideal relay takes about a second on this machine."""
        n = 200000 if length < 500 else 50000
        out = os.path.join(self.dir, "calibrate")
        t = min(self.run_pipeline(n, length, out, "ideal") for _ in range(3))
        os.unlink(out)
        target = 0.1 if self.quick else 1.0
        return max(1000, int(n * target / t))

    # A supervisor's own start-up is left out: its command waits for a
    # word on a FIFO before it becomes the generator, and the time runs
    # from that word.
    def held_generator(self, n, length):
        fifo = os.path.join(self.dir, "go")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        return f"read go < {fifo} && exec {self.gen} {n} {length}"

    def release_generator(self, supervisor_ended):
        fifo = os.path.join(self.dir, "go")
        deadline = time.monotonic() + 20
        while True:
            try:
                go = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # no reader yet: the command has not started
                if time.monotonic() > deadline or supervisor_ended():
                    sys.exit("bench: the supervisor never started its command")
                time.sleep(0.001)
        start = time.perf_counter()
        os.write(go, b"go\n")
        os.close(go)
        return start

    def run_tavrun(self, n, length, out, binary, options=()):
        pidfile = os.path.join(self.dir, "sup.pid")
        subprocess.run([binary, "-f", *options, "-o", out, "-P", pidfile,
                        "sh", "-c", self.held_generator(n, length)], check=True)
        start = self.release_generator(lambda: False)
        _, status = os.wait()  # the supervisor, once it has relayed everything
        elapsed = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 1:
            sys.exit(f"bench: supervisor ended with {status}")
        return elapsed

    # Log writers that keep a directory; each is set up not to rotate within
    # a run (multilog cannot go past 16 MB a file, so it keeps them all).
    PEERS = {
        "s6-log": lambda d: ["s6-log", "-b", "n2", "s4000000000", d],
        "svlogd": lambda d: ["svlogd", "-b", "65536", d],
        "multilog": lambda d: ["multilog", "n1000", "s16777215", d],
    }

    @staticmethod
    def gather_peer_output(logdir, out):
        """A peer's files, oldest first, into one file to check."""
        names = sorted(n for n in os.listdir(logdir) if n.startswith("@")) + ["current"]
        with open(out, "wb") as dst:
            for name in names:
                with open(os.path.join(logdir, name), "rb") as src:
                    shutil.copyfileobj(src, dst, 1 << 20)

    def run_supervisord(self, n, length, out):
        """supervisord runs the generator and writes its log, until the log
        holds every byte."""
        conf = os.path.join(self.dir, "supervisord.conf")
        with open(conf, "w") as f:
            f.write(f"[supervisord]\nnodaemon=true\nlogfile={self.dir}/supervisord.log\n"
                    f"pidfile={self.dir}/supervisord.pid\nchildlogdir={self.dir}\n"
                    f"[program:gen]\ncommand=sh -c '{self.held_generator(n, length)}'\n"
                    f"autorestart=false\nstartsecs=0\nstdout_logfile={out}\n"
                    f"stdout_logfile_maxbytes=0\nstdout_logfile_backups=0\n")
        sup = subprocess.Popen(["supervisord", "-c", conf], stdout=subprocess.DEVNULL)
        start = self.release_generator(lambda: sup.poll() is not None)
        deadline = time.monotonic() + 60
        while not os.path.exists(out) or os.path.getsize(out) < n * length:
            if time.monotonic() > deadline:
                sys.exit("bench: supervisord never logged every byte")
            time.sleep(0.0005)
        elapsed = time.perf_counter() - start
        signal_started(sup.pid, signal.SIGTERM)
        sup.wait(timeout=30)
        return elapsed

    def run_pipeline(self, n, length, out, sink):
        if sink in self.PEERS:
            shutil.rmtree(out + ".d", ignore_errors=True)
            os.mkdir(out + ".d")
            if sink == "svlogd":
                with open(os.path.join(out + ".d", "config"), "w") as f:
                    f.write("s0\n")  # no rotation
        start = time.perf_counter()
        gen = subprocess.Popen([self.gen, str(n), str(length)], stdout=subprocess.PIPE)
        if sink == "cat":
            with open(out, "wb") as f:
                relay = subprocess.Popen(["cat"], stdin=gen.stdout, stdout=f)
        elif sink in self.PEERS:
            relay = subprocess.Popen(self.PEERS[sink](out + ".d"), stdin=gen.stdout)
        else:
            relay = subprocess.Popen([self.ideal, out], stdin=gen.stdout)
        gen.stdout.close()
        gen.wait()
        relay.wait()
        elapsed = time.perf_counter() - start
        if sink in self.PEERS:
            self.gather_peer_output(out + ".d", out)
            shutil.rmtree(out + ".d")
        return elapsed

    def relay(self, length, n):
        ref = os.path.join(self.dir, "ref")
        with open(ref, "wb") as f:
            subprocess.run([self.gen, str(n), str(length)], stdout=f, check=True)
        # Written back now, so the flusher does not wake in the middle of a run.
        os.sync()
        out = os.path.join(self.dir, "out")
        times = {"cat > FILE": [], "ideal per-line relay": [], "tavrun": []}
        for other, _ in self.others:
            times[other] = []
        for peer in list(self.PEERS) + ["supervisord"]:
            if shutil.which(peer):
                times[peer] = []
        names = list(times)
        for r in range(self.rounds):
            # The order turns every round, so no contender always follows another.
            k = r % len(names)
            for name in names[k:] + names[:k]:
                if os.path.exists(out):
                    os.unlink(out)
                if name == "tavrun":
                    t = self.run_tavrun(n, length, out, self.tavrun)
                elif name in dict(self.others):
                    t = self.run_tavrun(n, length, out, dict(self.others)[name])
                elif name == "cat > FILE":
                    t = self.run_pipeline(n, length, out, "cat")
                elif name in self.PEERS:
                    t = self.run_pipeline(n, length, out, name)
                elif name == "supervisord":
                    t = self.run_supervisord(n, length, out)
                else:
                    t = self.run_pipeline(n, length, out, "ideal")
                if not filecmp.cmp(ref, out, shallow=False):
                    sys.exit(f"bench: {name} output differs from the generated bytes")
                times[name].append(t)
        os.unlink(ref)
        os.unlink(out)
        ideal = statistics.median(times["ideal per-line relay"])
        cat = statistics.median(times["cat > FILE"])
        self.say(f"\n### Relay, {n} lines of {length} bytes ({self.rounds} rounds, "
                 f"output checked every run)\n")
        self.say("| relay | time, median (min-max) | lines/s | MB/s | ratio to ideal | "
                 "ratio to cat |")
        self.say("|---|---|---|---|---|---|")
        for name, values in times.items():
            med = statistics.median(values)
            self.say(f"| {name} | {fmt_range(values, 's')} | {n / med:,.0f} | "
                     f"{n * length / med / 1e6:.0f} | {med / ideal:.3f} | {med / cat:.2f} |")
        ours = statistics.median(times["tavrun"])
        peers = {p: statistics.median(times[p]) / ours
                 for p in list(self.PEERS) + ["supervisord"] if p in times}
        return ours / ideal, peers

    # Stamps and records -----------------------------------------------

    STAMP = re.compile(rb"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z ")

    def check_marked(self, out, n, length, options):
        """Every line of -d's output is a stamp and a generated line; -e's
        has the run's two record lines around the generated ones."""
        size = os.path.getsize(out)
        with open(out, "rb") as f:
            first = f.readline()
            f.seek(max(0, size - 2 * (length + 200)))
            last = f.read().splitlines()[-1]
        records = 0
        if "-e" in options:
            records = len(first) + len(last) + 1  # readline keeps the newline
            if b"run 1: pid" not in first or b"exited with status 0" not in last:
                sys.exit(f"bench: {options} records missing")
        stamps = n * 25 if "-d" in options else 0
        if "-d" in options and not self.STAMP.match(first):
            sys.exit(f"bench: {options} line without its stamp: {first[:40]!r}")
        if size != n * length + stamps + records:
            sys.exit(f"bench: {options} wrote {size} bytes, not {n * length + stamps + records}")

    def stamps(self, length, n):
        """-d of L-byte lines writes as many bytes as the plain relay of
        L+25-byte lines; -e with no event but the run's start and end
        beside the plain relay of the same lines."""
        rows = [(f"plain, {length} B", length, ()), (f"-e, {length} B", length, ("-e",)),
                (f"plain, {length + 25} B", length + 25, ()), (f"-d, {length} B", length, ("-d",))]
        rows += [(f"{name}, plain, {length} B", length, (), binary) for name, binary in self.others]
        times = {row[0]: [] for row in rows}
        out = os.path.join(self.dir, "out")
        for r in range(self.rounds):
            k = r % len(rows)
            for row in rows[k:] + rows[:k]:
                name, size, options = row[:3]
                binary = row[3] if len(row) > 3 else self.tavrun
                if os.path.exists(out):
                    os.unlink(out)
                times[name].append(self.run_tavrun(n, size, out, binary, options))
                if options:
                    self.check_marked(out, n, size, options)
                elif os.path.getsize(out) != n * size:
                    sys.exit(f"bench: {name} wrote {os.path.getsize(out)} bytes")
        os.unlink(out)
        med = {name: statistics.median(v) for name, v in times.items()}
        self.say(f"\n### Stamps and records, {n} lines ({self.rounds} rounds, sizes checked)\n")
        self.say("| relay | time, median (min-max) | ratio |")
        self.say("|---|---|---|")
        base = {f"-e, {length} B": f"plain, {length} B", f"-d, {length} B": f"plain, {length + 25} B"}
        for name, values in times.items():
            against = base.get(name, f"plain, {length} B")
            self.say(f"| {name} | {fmt_range(values, 's')} | "
                     f"{med[name] / med[against]:.3f} to {against} |")
        return med[f"-d, {length} B"] / med[f"plain, {length + 25} B"], \
            med[f"-e, {length} B"] / med[f"plain, {length} B"]

    # Syslog throughput ------------------------------------------------

    def run_syslog(self, n, length, binary):
        """tavrun -S in a mount namespace of its own whose /dev/log is the
        reader's socket; the time runs from the generator's start until the
        reader has every message."""
        sock = os.path.join(self.dir, "log")
        if os.path.exists(sock):
            os.unlink(sock)
        reader = subprocess.Popen([self.log_reader, sock, str(n), str(length)],
                                  stdout=subprocess.PIPE, text=True)
        if reader.stdout.readline() != "ready\n":
            sys.exit("bench: the log reader did not start")
        pidfile = os.path.join(self.dir, "sup.pid")
        private_dev = ("mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
                       f'ln -s "{sock}" /dev/log && exec "$0" "$@"')
        subprocess.run(["unshare", "--mount", "sh", "-c", private_dev, binary, "-f", "-S",
                        "-P", pidfile, "sh", "-c", self.held_generator(n, length)], check=True)
        start = self.release_generator(lambda: False)
        if reader.wait(timeout=120) != 0:
            sys.exit("bench: the log reader missed or misread a message")
        elapsed = time.perf_counter() - start
        deadline = time.monotonic() + 30
        while our_children():  # the supervisor, once it has sent everything
            if time.monotonic() > deadline:
                sys.exit("bench: the supervisor did not end")
            os.waitpid(-1, os.WNOHANG)
            time.sleep(0.005)
        return elapsed

    def syslog(self, length=40):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.say("\n(no syslog row: a private /dev/log needs root and unshare)")
            return None
        n = 20000 if self.quick else 200000
        times = {name: [] for name, _ in [("tavrun", self.tavrun)] + self.others}
        names = list(times)
        binaries = dict([("tavrun", self.tavrun)] + self.others)
        for r in range(self.rounds):
            k = r % len(names)
            for name in names[k:] + names[:k]:
                times[name].append(self.run_syslog(n, length, binaries[name]))
        ours = statistics.median(times["tavrun"])
        self.say(f"\n### Syslog, {n} lines of {length} bytes into a datagram socket "
                 f"({self.rounds} rounds, every message checked)\n")
        self.say("| supervisor | time, median (min-max) | lines/s | ratio to tavrun |")
        self.say("|---|---|---|---|")
        for name, values in times.items():
            med = statistics.median(values)
            self.say(f"| {name} | {fmt_range(values, 's')} | {n / med:,.0f} | {med / ours:.2f} |")
        return {name: statistics.median(v) / ours for name, v in times.items() if name != "tavrun"}

    # Idle footprint ---------------------------------------------------

    @staticmethod
    def memory(pid):
        values = {}
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                m = re.match(r"(\w+):\s+(\d+) kB", line)
                if m:
                    values[m.group(1)] = int(m.group(2))
        with open(f"/proc/{pid}/status") as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return {"VmRSS": rss, "Pss": values["Pss"],
                "USS": values["Private_Clean"] + values["Private_Dirty"]}

    def start_supervisor(self, command, binary=None, options=()):
        pidfile = os.path.join(self.dir, "idle.pid")
        subprocess.run([binary or self.tavrun, "-f", "-P", pidfile, *options] + command, check=True)
        for _ in range(500):
            if os.path.exists(pidfile) and open(pidfile).read().endswith("\n"):
                return int(open(pidfile).read())
            time.sleep(0.01)
        sys.exit("bench: supervisor pid file never appeared")

    def footprint(self):
        # Side by side, the bare sleep shares its program text with the sleep
        # that tavrun supervises, so that text is not in its USS while
        # tavrun's own text is in tavrun's. Alone, each process is measured
        # with nothing of its kind running: both programs' text counts.
        samples = {"sleep, side by side": [], "tavrun supervising sleep": [],
                   "sleep, alone": [], "tavrun supervising sleep, alone": []}
        for _ in range(self.rounds):
            bare = subprocess.Popen(["sleep", "1000"])
            sup = self.start_supervisor(["sleep", "1000"])
            time.sleep(0.3)
            samples["sleep, side by side"].append(self.memory(bare.pid))
            samples["tavrun supervising sleep"].append(self.memory(sup))
            end_children()
            bare = subprocess.Popen(["sleep", "1000"])
            time.sleep(0.3)
            samples["sleep, alone"].append(self.memory(bare.pid))
            end_children()
            sup = self.start_supervisor(["sleep", "1000"])
            time.sleep(0.3)
            samples["tavrun supervising sleep, alone"].append(self.memory(sup))
            end_children()
            for other, binary in self.others:
                sup = self.start_supervisor(["sleep", "1000"], binary)
                time.sleep(0.3)
                samples.setdefault(f"{other}, alone", []).append(self.memory(sup))
                end_children()
            for name, binary in [("tavrun", self.tavrun)] + self.others:
                at_once, later = self.after_flood(binary)
                samples.setdefault(f"{name} after a flood, at once", []).append(at_once)
                samples.setdefault(f"{name} after a flood, 1 s later", []).append(later)
        self.say(f"\n### Idle footprint ({self.rounds} rounds, KiB, median (min-max))\n")
        self.say("| process | VmRSS | Pss | USS |")
        self.say("|---|---|---|---|")
        med = {}
        for name, rows in samples.items():
            cells = []
            for key in ("VmRSS", "Pss", "USS"):
                values = [r[key] for r in rows]
                med[(name, key)] = statistics.median(values)
                cells.append(fmt_range(values, "", digits=0).strip())
            self.say(f"| {name} | " + " | ".join(cells) + " |")
        alone = (med[("tavrun supervising sleep, alone", "USS")] / med[("sleep, alone", "USS")],
                 med[("tavrun supervising sleep, alone", "Pss")] / med[("sleep, alone", "Pss")])
        self.say(f"\nRatios to sleep alone: USS {alone[0]:.2f}, Pss {alone[1]:.2f}")
        uss = med[("tavrun supervising sleep", "USS")] / med[("sleep, side by side", "USS")]
        pss = med[("tavrun supervising sleep", "Pss")] / med[("sleep, side by side", "Pss")]
        self.say(f"Ratios to sleep side by side: USS {uss:.2f}, Pss {pss:.2f}")
        idle = med[("tavrun supervising sleep, alone", "USS")]
        flood = med[("tavrun after a flood, 1 s later", "USS")] - idle
        self.say(f"USS after a flood, 1 s later, above an idle supervisor: {flood:.0f} KiB")
        stripped = os.path.join(self.dir, "tavrun.stripped")
        shutil.copy(self.tavrun, stripped)
        subprocess.run(["strip", stripped], check=True)
        libs = subprocess.run(["ldd", self.tavrun], capture_output=True, text=True).stdout
        libs = ", ".join(line.split()[0] for line in libs.splitlines() if line.strip())
        self.say(f"Binary: {os.path.getsize(self.tavrun):,} bytes as built, "
                 f"{os.path.getsize(stripped):,} stripped; shared libraries: {libs}")
        return uss, pss, alone, flood

    def after_flood(self, binary):
        """A supervisor's memory once 100 MB of 1000-byte lines are in its
        file, at once and after a second of quiet, beside an idle one."""
        out = os.path.join(self.dir, "flood.log")
        n = 100000
        command = ["sh", "-c", f'"{self.gen}" {n} 1000; exec sleep 1000']
        sup = self.start_supervisor(command, binary, ["-o", out])
        while not os.path.exists(out) or os.path.getsize(out) < n * 1000:
            time.sleep(0.005)
        at_once = self.memory(sup)
        time.sleep(1)
        later = self.memory(sup)
        end_children()
        os.unlink(out)
        return at_once, later

    # Idle CPU ---------------------------------------------------------

    @staticmethod
    def cpu_and_wakeups(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        switches = sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", status))
        return int(fields[11]) + int(fields[12]), switches

    def idle_cpu(self):
        seconds = 3 if self.quick else 10
        sup = self.start_supervisor(["sleep", "1000"])
        time.sleep(0.3)
        ticks0, wakes0 = self.cpu_and_wakeups(sup)
        time.sleep(seconds)
        ticks1, wakes1 = self.cpu_and_wakeups(sup)
        end_children()
        self.say(f"\n### Idle supervisor over {seconds} s\n")
        self.say(f"CPU time used: {ticks1 - ticks0} clock ticks; "
                 f"context switches (wake-ups): {wakes1 - wakes0}")
        return ticks1 - ticks0, wakes1 - wakes0

    # Detach latency ---------------------------------------------------

    def detach(self):
        reps = 15 if self.quick else 60
        pidfile = os.path.join(self.dir, "lat.pid")
        cases = {
            "setsid -f sleep": ["setsid", "-f", "sleep", "30"],
            "tavrun sleep (in place)": [self.tavrun, "sleep", "30"],
            "tavrun -P pid sleep (supervised)": [self.tavrun, "-P", pidfile, "sleep", "30"],
        }
        for other, binary in self.others:
            cases[f"{other}, in place"] = [binary, "sleep", "30"]
            cases[f"{other}, supervised"] = [binary, "-P", pidfile, "sleep", "30"]
        times = {name: [] for name in cases}
        names = list(cases)
        for rep in range(reps):
            # The order turns every repetition, as in the relay table.
            k = rep % len(names)
            for name in names[k:] + names[:k]:
                argv = cases[name]
                start = time.perf_counter()
                subprocess.run(argv, check=True)
                times[name].append(time.perf_counter() - start)
                end_children()
                # Let the clean-up of this run settle, so that no contender
                # pays for the exits of the one before it.
                time.sleep(0.02)
        base = statistics.median(times["setsid -f sleep"])
        self.say(f"\n### Detach latency ({reps} repetitions, until the invoker returns)\n")
        self.say("| command | time, median (min-max) | ratio to setsid -f |")
        self.say("|---|---|---|")
        for name, values in times.items():
            self.say(f"| {name} | {fmt_range(values, 'ms', 1000, 2)} | "
                     f"{statistics.median(values) / base:.2f} |")
        return (statistics.median(times["tavrun sleep (in place)"]) / base,
                statistics.median(times["tavrun -P pid sleep (supervised)"]) / base)

    # Syscall profile --------------------------------------------------

    def syscalls(self):
        if shutil.which("strace") is None:
            self.say("\n(strace not installed: no syscall profile)")
            return
        n = 20000
        self.say(f"\n### System calls of the relaying process, per 1,000 lines "
                 f"({n} lines, strace -f)\n")
        self.say("| lines | relay | read | write | poll | ppoll | rt_sigprocmask |")
        self.say("|---|---|---|---|---|---|---|")
        for length in (40, 1000):
            for name in ("ideal per-line relay", "tavrun"):
                out = os.path.join(self.dir, "out")
                trace = os.path.join(self.dir, "trace")
                if os.path.exists(out):
                    os.unlink(out)
                if name == "tavrun":
                    cmd = ["strace", "-f", "-qq", "-o", trace, "-e",
                           "trace=read,write,poll,ppoll,rt_sigprocmask", self.tavrun, "-f", "-o", out,
                           "-P", os.path.join(self.dir, "s.pid"), self.gen, str(n), str(length)]
                else:
                    cmd = ["sh", "-c", f'"{self.gen}" {n} {length} | strace -f -qq -o "{trace}" '
                           f'-e trace=read,write,poll,ppoll,rt_sigprocmask "{self.ideal}" "{out}"']
                subprocess.run(cmd, check=True)
                counts = {}
                with open(trace) as f:
                    for line in f:
                        m = re.match(r"(\d+)\s+(\w+)\(", line)
                        if m:
                            per = counts.setdefault(m.group(1), {})
                            per[m.group(2)] = per.get(m.group(2), 0) + 1
                # The relaying process is the one that read the most: the
                # generator, which may write more often, reads nothing.
                relay = max(counts.values(), key=lambda c: c.get("read", 0))
                k = n / 1000
                cells = [f"{relay.get(c, 0) / k:.1f}" for c in
                         ("read", "write", "poll", "ppoll", "rt_sigprocmask")]
                self.say(f"| {length} B | {name} | " + " | ".join(cells) + " |")

    def machine(self):
        cpu = "?"
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
        self.say(f"Machine: {os.cpu_count()} cores, {cpu}, kernel {os.uname().release}; "
                 f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--quick", action="store_true", help="smaller runs, for a smoke test")
    parser.add_argument("--only", choices=["relay", "stamps", "syslog", "footprint", "idle",
                                           "detach", "syscalls"],
                        help="run one part only")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=BINARY",
                        help="another tavrun binary to measure in the same run")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results.md"))
    args = parser.parse_args()
    if args.quick:
        args.rounds = min(args.rounds, 3)
    become_subreaper()
    bench = Bench(args)
    try:
        bench.machine()
        if args.only:
            if args.only in ("relay", "stamps"):
                scale = 8 if args.only == "stamps" else 1
                getattr(bench, args.only)(40, scale * bench.lines_for_a_second(40))
                getattr(bench, args.only)(1000, scale // 4 * bench.lines_for_a_second(1000) or
                                          bench.lines_for_a_second(1000))
            else:
                getattr(bench, {"idle": "idle_cpu"}.get(args.only, args.only))()
            return
        relay40, peers40 = bench.relay(40, bench.lines_for_a_second(40))
        relay1000, peers1000 = bench.relay(1000, bench.lines_for_a_second(1000))
        # Runs long enough that a ratio of a few percent stands out of the noise.
        stamped40, recorded40 = bench.stamps(40, 8 * bench.lines_for_a_second(40))
        stamped1000, recorded1000 = bench.stamps(1000, 2 * bench.lines_for_a_second(1000))
        syslog = bench.syslog()
        uss, pss, alone, flood = bench.footprint()
        ticks, wakes = bench.idle_cpu()
        inplace, supervised = bench.detach()
        bench.syscalls()
        bench.say("\n### Against the targets\n")
        bench.say(f"- relay / ideal: {relay40:.3f} (40 B, target <= 0.15), "
                  f"{relay1000:.3f} (1000 B, target <= 0.75)")
        for peer in peers40:
            bench.say(f"- {peer} time / tavrun time: {peers40[peer]:.2f} (40 B), "
                      f"{peers1000[peer]:.2f} (1000 B); target > 1")
        bench.say(f"- -d of 40 B / plain of 65 B: {stamped40:.3f} (target <= 1.3); "
                  f"-d of 1000 B / plain of 1025 B: {stamped1000:.3f} (target <= 1.1); "
                  f"-e / plain: {recorded40:.3f} (40 B), {recorded1000:.3f} (1000 B), "
                  f"target about 1")
        for other, ratio in (syslog or {}).items():
            bench.say(f"- {other} syslog time / tavrun syslog time: {ratio:.2f} (target >= 1)")
        bench.say(f"- USS / sleep: {uss:.2f} side by side, {alone[0]:.2f} alone (target <= 1.0); "
                  f"Pss / sleep: {pss:.2f} side by side, {alone[1]:.2f} alone (target <= 1.1)")
        bench.say(f"- USS after a flood, 1 s later, above idle: {flood:.0f} KiB (target <= 12)")
        bench.say(f"- detach / setsid -f: {inplace:.2f} in place (target <= 1.3), "
                  f"{supervised:.2f} supervised (target <= 1.3)")
        bench.say(f"- idle supervisor: {ticks} ticks of CPU, {wakes} wake-ups (target 0)")
    finally:
        end_children()
        shutil.rmtree(bench.dir, ignore_errors=True)
    if args.only:
        return
    with open(args.out, "w") as f:
        f.write("\n".join(bench.lines_out) + "\n")
    print(f"\nresults written to {args.out}")


if __name__ == "__main__":
    main()
