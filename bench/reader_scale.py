"""The reader at fleet scale: a generated monitoring stream on the mock
cluster, read by kcat and by each view of telvane-reader, wall time, CPU
and resident memory of each side by side, pinned to the same CPUs. Prints
table rows like scripts/bench.

usage: reader_scale.py BUILD_DIR [--producers N --consumers N --tps N --passes N]
       [--instructions]   also callgrind's instructions per record, on a smaller stream
       [--live]           also the live rows: a steady writer, the reader serving
                          /metrics with every label, scraped every second
       [--fetch-curve]    instead: tail and metrics under librdkafka fetch settings
       [--smoke]          small streams, a short live run; checks the figures, times nothing
"""
import argparse
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

EVERY_LABEL = ["--labels", "topic,group,partition,client"]
# librdkafka's read-ahead as the reader set it before it read 64 MiB ahead.
SMALL_QUEUE = ["-X", "queued.max.messages.kbytes=8192", "-X", "queued.min.messages=100000"]
# Each view as the rows name it, and its command line.
VIEWS = (("tail", ["tail"]), ("audit", ["audit"]), ("audit-json", ["audit", "--json"]),
         ("sessions", ["sessions"]), ("metrics", ["metrics"]),
         ("metrics-all-labels", ["metrics"] + EVERY_LABEL))


def pinned(cpus, cmd):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def run(cmd, out=subprocess.DEVNULL, cpus=None):
    """Wall seconds, CPU seconds (user + system) and peak resident KiB of one
    command, as GNU time measures them: the peak of a child forked from this
    script would count the script's own pages too."""
    stats = "/tmp/telvane-scale-%d.time" % os.getpid()
    r = subprocess.run(pinned(cpus, ["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats] + cmd),
                       stdout=out, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    with open(stats) as f:
        wall, user, system, rss = f.read().split()[-4:]
    os.unlink(stats)
    return float(wall), float(user) + float(system), int(rss)


def row(label, value, unit, target="", verdict=""):
    print("| %-70s | %12s %-6s | %-14s | %-4s |" % (label, value, unit, target, verdict))


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def other_cpus(cpus):
    """Every CPU this process may use but those given: where the cluster and
    the writer run, away from what is measured."""
    if not cpus:
        return None
    mine = set()
    for part in cpus.split(","):
        lo, _, hi = part.partition("-")
        mine.update(range(int(lo), int(hi or lo) + 1))
    rest = sorted(os.sched_getaffinity(0) - mine)
    return ",".join(map(str, rest)) if rest else None


class Cluster:
    """librdkafka's mock cluster in a process of its own, with the topics
    given ("NAME:PARTITIONS"). It serves for at most 600 s."""

    def __init__(self, build, topics, cpus=None):
        self.build = build
        self.proc = subprocess.Popen(pinned(cpus, [os.path.join(build, "tests", "mock_cluster")]
                                            + topics),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.bootstrap = self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()

    def write(self, topic, shape, rate, live=False, cpus=None, timeout=600):
        """Writes the stream; (records, produced, consumed, {partition: records})."""
        p = self.writer(topic, shape, rate, live, cpus)
        out, _ = p.communicate(timeout=timeout)
        if p.returncode != 0:
            raise SystemExit("reader_stream failed (%d)" % p.returncode)
        return parse_written(out)

    def writer(self, topic, shape, rate, live=False, cpus=None, first_pass=0):
        cmd = [os.path.join(self.build, "bench", "reader_stream"), self.bootstrap, topic] + \
              [str(x) for x in shape] + [str(rate)] + (["live", str(first_pass)] if live else [])
        return subprocess.Popen(pinned(cpus, cmd), stdout=subprocess.PIPE, text=True)

    def check_kept(self, topic, per_partition):
        """Fails unless kcat reads back what each partition was delivered: a
        partition of the mock cluster filled past about 5 MB silently drops
        its oldest records, and every row after would be wrong."""
        kcat = subprocess.run(["kcat", "-b", self.bootstrap, "-C", "-t", topic, "-e", "-q", "-o",
                               "beginning", "-f", "%p\n"], capture_output=True, text=True,
                              timeout=600, check=True)
        kept = {}
        for line in kcat.stdout.splitlines():
            kept[int(line)] = kept.get(int(line), 0) + 1
        if kept != per_partition:
            short = ["%d: %d of %d" % (p, kept.get(p, 0), n)
                     for p, n in sorted(per_partition.items()) if kept.get(p, 0) != n]
            raise SystemExit("the mock cluster holds %d of the %d records written to %s; "
                             "partitions short: %s" % (sum(kept.values()),
                                                       sum(per_partition.values()), topic,
                                                       ", ".join(short[:10])))


def parse_written(out):
    lines = out.splitlines()
    records, produced, consumed = map(int, lines[0].split())
    per_partition = {int(p): int(n) for p, n in (x.split(":") for x in lines[1].split())}
    return records, produced, consumed, per_partition


def partitions_for(records):
    # About 20,000 records of about 110 bytes (2.2 MB) a partition, where the
    # mock cluster keeps 5 MB: room for the writer's uneven sticks.
    return max(4, records // 20000 + 1)


def total(text, name):
    return sum(float(m.group(1)) for m in re.finditer(r"^%s\{[^}]*\} (\S+)$" % name, text, re.M))


def backlog_rows(a, reader, shape, records):
    """kcat and every view on one stream, a round at a time."""
    others = other_cpus(a.cpus)
    cluster = Cluster(a.build, ["mon:%d" % partitions_for(records)], others)
    try:
        written, produced, consumed, per_partition = cluster.write("mon", shape, a.rate,
                                                                   cpus=others)
        if written != records:
            raise SystemExit("reader_stream wrote %d of %d records" % (written, records))
        cluster.check_kept("mon", per_partition)
        # --max-window: the latency maxima of the stream's passes stay
        # exported however long the runs before took, so that every run of
        # metrics exports the same series.
        common = [reader, "-b", cluster.bootstrap, "-t", "mon", "--from-beginning", "--exit",
                  "--max-window", "1d"]
        kcat_cmd = ["kcat", "-b", cluster.bootstrap, "-C", "-t", "mon", "-e", "-q", "-o",
                    "beginning"]
        # Each round runs kcat and then every view: a view's ratios are the
        # medians over rounds of its wall time and CPU against kcat's of the
        # same round (a shared machine's load moves within minutes).
        runs, kcat_runs, outputs, memory = {}, [], {}, {}
        # The timed runs write to /dev/null, as kcat's do (writing a file
        # would count the file system's work as the reader's); what each
        # view writes is checked from a run of its own.
        catch_ups = {}
        for _ in range(a.rounds):
            kcat = run(kcat_cmd, cpus=a.cpus)
            kcat_runs.append(kcat)
            for view, args in VIEWS:
                wall, cpu, rss = run(common + args, cpus=a.cpus)
                runs.setdefault(view, []).append((wall / max(kcat[0], 0.01),
                                                  cpu / max(kcat[1], 0.01), rss, wall))
            for view, labels in (("metrics", []), ("metrics-all-labels", EVERY_LABEL)):
                took = catch_up(a, reader, cluster.bootstrap, labels)
                catch_ups.setdefault(view, []).append((took / max(kcat[0], 0.01), took))
            # The default labels' memory row compares metrics with tail
            # read through the same 8 MiB queue: the reader's own 64 MiB
            # fills to a depth of its own in each run.
            for view in ("tail", "metrics"):
                memory.setdefault(view, []).append(
                    run(common + SMALL_QUEUE + dict(VIEWS)[view], cpus=a.cpus)[2])
        for view, args in VIEWS:
            if view not in ("tail", "metrics", "metrics-all-labels"):
                continue
            path = "/tmp/telvane-scale-%d-%s" % (os.getpid(), view)
            with open(path, "w") as f:
                run(common + args, out=f)
            with open(path) as f:
                # tail's lines are only counted: a fleet's stream is large.
                outputs[view] = sum(1 for _ in f) if view == "tail" else f.read()
            os.unlink(path)
    finally:
        cluster.close()

    series = {v: sum(1 for line in outputs[v].splitlines() if line and not line.startswith("#"))
              for v in ("metrics", "metrics-all-labels")}
    # The figures must be right at any scale: every record read, every
    # message counted once on each side.
    for v in ("metrics", "metrics-all-labels"):
        got = (total(outputs[v], "messaging_client_sent_messages_total"),
               total(outputs[v], "messaging_client_consumed_messages_total"))
        if got != (produced, consumed):
            raise SystemExit("%s: sent/consumed %s, the stream has %s" % (v, got, (produced, consumed)))
        if total(outputs[v], "telvane_messages_not_yet_consumed") != 0:
            raise SystemExit("%s: a balanced stream shows messages not yet consumed" % v)
    if outputs["tail"] != records:
        raise SystemExit("tail: %d lines for %d records" % (outputs["tail"], records))

    def verdict(ok):
        return "" if a.smoke else ("ok" if ok else "MISS")

    print("reader at scale: %s, median of %d round(s)%s" % (
        describe(shape), a.rounds, ", pinned to CPUs " + a.cpus if a.cpus else ""))
    row("kcat -C -e, wall time", "%.2f" % median(w for w, _, _ in kcat_runs), "s")
    row("kcat -C -e, CPU per record", "%.0f" % (median(c for _, c, _ in kcat_runs) / records * 1e9),
        "ns")
    # Each ratio's least and greatest beside its median: a run whose read
    # queue filled waited out librdkafka's second before fetching again.
    def spread(xs):
        return "%.2f-%.2f" % (min(xs), max(xs))

    for v, _ in VIEWS:
        wall_ratio = median(r[0] for r in runs[v])
        row("reader %s: wall time (%.2f s) / kcat's (%s)" % (
            v, median(r[3] for r in runs[v]), spread([r[0] for r in runs[v]])),
            "%.2f" % wall_ratio, "x", "<= 1.5 x", verdict(wall_ratio <= 1.5))
    for v, r in catch_ups.items():
        ratio = median(x[0] for x in r)
        row("reader %s --listen: catch-up (%.2f s) / kcat's wall (%s)" % (
            v, median(x[1] for x in r), spread([x[0] for x in r])),
            "%.2f" % ratio, "x", "<= 1.5 x", verdict(ratio <= 1.5))
    for v, _ in VIEWS:
        cpu_ratio = median(r[1] for r in runs[v])
        row("reader %s: CPU per record / kcat's (%s)" % (v, spread([r[1] for r in runs[v]])),
            "%.2f" % cpu_ratio, "x", "<= 1.2 x", verdict(cpu_ratio <= 1.2))
    rss = {v: median(r[2] for r in runs[v]) for v in runs}
    per = rss["metrics-all-labels"] * 1024 / max(1, series["metrics-all-labels"])
    row("reader metrics-all-labels: %d series, resident memory per series"
        % series["metrics-all-labels"], "%.0f" % per, "B", "<= 1024 B", verdict(per <= 1024))
    # With the default labels the series are few and memory follows the
    # sessions' topic-partitions (each with its sequence state and what it
    # adds to), over the consumer's own (tail's: reading, decoding and
    # librdkafka's queue), both with 8 MiB read ahead. Measured at 478 B
    # (46 MiB over tail's 63 for 100,000), then at 624 to 689 B after the
    # messages' states and reader groups came (each partition's producer
    # sessions among them); the two runs' fetch queues may differ by their
    # 8 MiB (84 B here), and the bound leaves that and a tenth more.
    session_tps = (shape[0] + shape[1]) * shape[2]
    per = (median(memory["metrics"]) - median(memory["tail"])) * 1024 / session_tps
    row("reader metrics: resident over tail's per session t-p (%d, 8 MiB queues)"
        % session_tps,
        "%.0f" % per, "B", "<= 800 B", verdict(per <= 800))
    row("reader metrics: %d series, resident memory" % series["metrics"],
        "%.0f" % (rss["metrics"] / 1024), "MiB")
    row("reader tail: resident memory", "%.0f" % (rss["tail"] / 1024), "MiB")
    row("kcat: resident memory", "%.0f" % (median(r for _, _, r in kcat_runs) / 1024), "MiB")


def catch_up(a, reader, bootstrap, labels):
    """Seconds from a serving reader's start to its first answer on /metrics
    with the messaging series, the stream read from the beginning (before
    that it answers with its health alone)."""
    port = free_port()
    path = "/tmp/telvane-catch-up-%d" % os.getpid()
    start = time.perf_counter()
    proc = subprocess.Popen(pinned(a.cpus, [reader, "-b", bootstrap, "-t", "mon", "--from-beginning",
                                            "--max-window", "1d", "metrics", "--listen",
                                            "127.0.0.1:%d" % port] + labels),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        took = serving(port, proc, path, 0.02, start)
        if took is None:
            raise SystemExit("catch-up: the reader did not serve the series")
        return took
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        if os.path.exists(path):
            os.unlink(path)


def describe(shape):
    p, c, tps, passes = shape
    return "%d producers + %d consumers x %d t-p x %d passes = %d records" % (
        p, c, tps, passes, (p + c) * tps * passes)


def callgrind(cmd):
    """Instructions the command executes, every thread of it, as callgrind
    counts them (exact from run to run, whatever the machine's load)."""
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise SystemExit("failed under callgrind: %s" % " ".join(cmd))
    return int(m.group(1))


def instruction_rows(a, reader, shape):
    """Instructions per record of kcat and each view: a run on the stream
    less a run on an empty topic (start, metadata, shutting down), over the
    records."""
    records = (shape[0] + shape[1]) * shape[2] * shape[3]
    cluster = Cluster(a.build, ["mon:%d" % partitions_for(records), "empty:1"])
    try:
        _, _, _, per_partition = cluster.write("mon", shape, a.rate)
        cluster.check_kept("mon", per_partition)
        rows_ = []
        kcat = ["kcat", "-b", cluster.bootstrap, "-C", "-e", "-q", "-o", "beginning", "-t"]
        reader_cmd = [reader, "-b", cluster.bootstrap, "--from-beginning", "--exit",
                      "--max-window", "1d", "-t"]
        for name, cmd, args in [("kcat -C -e", kcat, [])] + \
                               [("reader " + v, reader_cmd, args) for v, args in VIEWS]:
            rows_.append((name, (callgrind(cmd + ["mon"] + args) -
                                 callgrind(cmd + ["empty"] + args)) / records))
    finally:
        cluster.close()
    print("instructions (callgrind, one run each, less an empty topic's): " + describe(shape))
    base = rows_[0][1]
    for name, per in rows_:
        row("%s: instructions per record%s" % (name, "" if name.startswith("kcat") else
                                              " (%.2f x kcat's)" % (per / base)),
            "{:,.0f}".format(per), "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, body=None):
    """(status, seconds to the head of the answer, seconds to its end) of
    one GET of /metrics, the body written to the file body if given."""
    start = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", "/metrics")
        r = c.getresponse()
        first = time.perf_counter() - start
        buf = bytearray(1 << 20)
        with open(body or os.devnull, "wb") as out:
            while True:
                n = r.readinto(buf)
                if not n:
                    break
                if body:
                    out.write(memoryview(buf)[:n])
        return r.status, first, time.perf_counter() - start
    finally:
        c.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def counted(path, build=None):
    """Records a live exposition has counted: each live record is one
    message, sent or consumed. build, a list, gets the seconds the reader
    took to build the exposition before it."""
    n = 0
    with open(path) as f:
        for line in f:
            if line.startswith(("messaging_client_sent_messages_total{",
                                "messaging_client_consumed_messages_total{")):
                n += float(line.rsplit(" ", 1)[1])
            elif build is not None and line.startswith("telvane_reader_build_seconds "):
                build.append(float(line.split()[1]))
    return int(n)


def live_run(a, reader, shape, rate, seconds, scrapers):
    """One live run: the reader (on a.cpus) serving every label while a
    writer writes at rate for about seconds and scrapers ask /metrics every
    second. The lag is the records written less those the exposition served
    then has counted: what a scrape at that moment misses."""
    per_pass = (shape[0] + shape[1]) * shape[2]
    passes = max(1, round(rate * seconds / per_pass))
    records = (1 + passes) * per_pass
    others = other_cpus(a.cpus)
    cluster = Cluster(a.build, ["mon:%d" % partitions_for(records)], others)
    # A first pass before the reader starts: its series are there from the
    # first complete exposition on, as a running service's are (and a reader
    # takes about half a second per empty partition to start), at 0: a
    # served reader counts what it reads after its start.
    _, _, _, warm_partitions = cluster.write("mon", shape[:3] + (1,), a.rate, live=True,
                                             cpus=others)
    port = free_port()
    tmp = "/tmp/telvane-live-%d" % os.getpid()
    proc = subprocess.Popen(pinned(a.cpus, [reader, "-b", cluster.bootstrap, "-t", "mon",
                                            "metrics", "--listen", "127.0.0.1:%d" % port] +
                                   EVERY_LABEL),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if serving(port, proc, tmp + ".now", 0.2, time.perf_counter()) is None:
            raise SystemExit("live: the reader did not serve /metrics")
        stop = threading.Event()
        latencies = []

        def scraper(i):
            # Each asks once a second, the scrapers spread over the second.
            next_at = time.monotonic() + i / scrapers
            while not stop.is_set():
                time.sleep(max(0, next_at - time.monotonic()))
                code, first, last = scrape(port)
                if code == 200:
                    latencies.append((first, last))
                next_at += 1
        threads = [threading.Thread(target=scraper, args=(i,)) for i in range(scrapers)]
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        writer = cluster.writer("mon", shape[:3] + (passes,), rate, live=True, cpus=others,
                                first_pass=1)
        for t in threads:
            t.start()
        out, _ = writer.communicate(timeout=seconds * 10 + 120)
        t_end = time.monotonic()
        cpu_end = cpu_seconds(proc.pid)
        scrape(port, tmp + ".end")
        if writer.returncode != 0:
            raise SystemExit("live: reader_stream failed")
        written, _, _, per_partition = parse_written(out)
        size = os.path.getsize(tmp + ".end")
        for p, n in warm_partitions.items():
            per_partition[p] = per_partition.get(p, 0) + n
        time.sleep(max(0, t_end + a.live_after - time.monotonic()))
        scrape(port, tmp + ".after")
        stop.set()
        for t in threads:
            t.join()
        builds = []
        lag_end = written - counted(tmp + ".end", builds)
        lag_after = written - counted(tmp + ".after", builds)
        # Every record written is counted in the end: the figures above are
        # of a reader that reads them all.
        deadline = time.monotonic() + (30 if a.smoke else 120)
        while counted_now(port, tmp) != written:
            if time.monotonic() > deadline:
                raise SystemExit("live: the reader did not count the %d records written" % written)
            time.sleep(1)
        cluster.check_kept("mon", per_partition)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
        cluster.close()
        for s in (".end", ".after", ".now"):
            if os.path.exists(tmp + s):
                os.unlink(tmp + s)
    return {"written": written, "size": size, "writer_s": t_end - t0, "cpus": (cpu_end - cpu0) / (t_end - t0),
            "lag_end": lag_end, "lag_after": lag_after, "builds": builds, "latencies": latencies}


def serving(port, proc, path, every, start):
    """Seconds from start until the reader proc first answers /metrics with
    the messaging series, asked every `every` seconds (the answer in path);
    None if it exits first or takes over 120 s."""
    while True:
        try:
            if scrape(port, path)[0] == 200 and series_served(path):
                return time.perf_counter() - start
        except OSError:
            pass
        if time.perf_counter() - start > 120 or proc.poll() is not None:
            return None
        time.sleep(every)


def series_served(path):
    """Whether the exposition in path has the messaging series (not the
    reader's health alone, which it serves while it catches up)."""
    with open(path) as f:
        return any(line.startswith("messaging_client_sent_messages_total{") for line in f)


def counted_now(port, tmp):
    scrape(port, tmp + ".now")
    return counted(tmp + ".now")


def percentile(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))] if xs else float("nan")


def live_rows(a, reader, shape):
    print("live, every label: %s per pass, the reader pinned to CPUs %s, /metrics asked every "
          "second by each scraper" % (describe(shape[:3] + (1,)), a.cpus or "(any)"))
    for rate in a.live_rates:
        for scrapers in a.live_scrapers:
            r = live_run(a, reader, shape, rate, a.live_seconds, scrapers)
            what = "live %dk rec/s, %d scraper(s)" % (rate // 1000, scrapers)
            actual = r["written"] / r["writer_s"]
            row("%s: writer's rate (%d records in %.1f s)" % (what, r["written"], r["writer_s"]),
                "%.0f" % actual, "rec/s")
            row("%s: reader's CPUs used while written" % what, "%.2f" % r["cpus"], "CPUs")
            row("%s: exposition at the writer's end (built in %s s)" % (
                what, " and ".join("%.2f" % b for b in r["builds"])), "%.1f" % (r["size"] / 1e6), "MB")
            for when, lag in (("at the writer's end", r["lag_end"]),
                              ("%g s after" % a.live_after, r["lag_after"])):
                behind = lag / actual
                row("%s: lag %s (%.1f s)" % (what, when, behind), "%d" % lag, "rec",
                    "<= 2 s", "" if a.smoke else ("ok" if behind <= 2 else "MISS"))
            firsts = [f for f, _ in r["latencies"]]
            lasts = [l for _, l in r["latencies"]]
            row("%s: scrape p50 first byte / whole (%d scrapes)" % (what, len(lasts)),
                "%.3f / %.3f" % (percentile(firsts, 50), percentile(lasts, 50)), "s")
            row("%s: scrape p99 first byte / whole" % what,
                "%.3f / %.3f" % (percentile(firsts, 99), percentile(lasts, 99)), "s")


def fetch_curve(a, reader, shape, records):
    """tail and metrics under each setting of librdkafka's fetching, kcat
    beside them, every setting in every round."""
    variants = [v.split(",") for v in a.variant] or [
        ["queued.max.messages.kbytes=%d" % k] for k in (8192, 16384, 32768, 65536, 131072)]
    cluster = Cluster(a.build, ["mon:%d" % partitions_for(records)], other_cpus(a.cpus))
    try:
        _, _, _, per_partition = cluster.write("mon", shape, a.rate, cpus=other_cpus(a.cpus))
        cluster.check_kept("mon", per_partition)
        common = [reader, "-b", cluster.bootstrap, "-t", "mon", "--from-beginning", "--exit",
                  "--max-window", "1d"]
        kcat_cmd = ["kcat", "-b", cluster.bootstrap, "-C", "-t", "mon", "-e", "-q", "-o",
                    "beginning"]
        kcat_runs, runs = [], {}
        for _ in range(a.rounds):
            kcat_runs.append(run(kcat_cmd, cpus=a.cpus))
            for i, v in enumerate(variants):
                x = sum((["-X", kv] for kv in v), [])
                for view in ("tail", "metrics"):
                    runs.setdefault((i, view), []).append(run(common + x + [view], cpus=a.cpus))
    finally:
        cluster.close()
    kw = [w for w, _, _ in kcat_runs]
    print("fetch curve: %s, %d round(s), pinned to CPUs %s; kcat's wall %.2f s (%.2f-%.2f)" % (
        describe(shape), a.rounds, a.cpus, median(kw), min(kw), max(kw)))
    print("| %-64s | %-8s | %-16s | %-7s | %-8s | %-8s |" % (
        "-X", "view", "wall s (min-max)", "CPU s", "MiB", "wall/kcat"))
    for i, v in enumerate(variants):
        for view in ("tail", "metrics"):
            r = runs[(i, view)]
            walls = [w for w, _, _ in r]
            print("| %-64s | %-8s | %5.2f (%.2f-%.2f) | %7.2f | %8.0f | %8.2f |" % (
                " ".join(v), view, median(walls), min(walls), max(walls),
                median(c for _, c, _ in r), median(m for _, _, m in r) / 1024,
                median(w / k for (w, _, _), k in zip(r, kw))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--producers", type=int, default=1000)
    ap.add_argument("--consumers", type=int, default=1000)
    ap.add_argument("--tps", type=int, default=50)
    ap.add_argument("--passes", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rate", type=int, default=200000,
                    help="records a second the backlog is written at")
    ap.add_argument("--cpus", help="taskset's CPU list for what is measured (default: the last "
                    "two this process may use)")
    ap.add_argument("--instructions", action="store_true")
    ap.add_argument("--live", action="store_true")
    ap.add_argument("--live-rates", default="150000")
    ap.add_argument("--live-scrapers", default="1,4,8")
    ap.add_argument("--live-seconds", type=float, default=20)
    ap.add_argument("--live-after", type=float, default=5)
    ap.add_argument("--fetch-curve", action="store_true")
    ap.add_argument("--variant", action="append", default=[],
                    help="fetch curve: KEY=VALUE,KEY=VALUE of -X for the reader (repeatable)")
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    small = (200, 200, 50, 10)
    if a.smoke:
        a.producers, a.consumers, a.tps, a.passes, a.rounds = 40, 40, 10, 3, 1
        small = (20, 20, 10, 3)
        a.live_rates, a.live_scrapers, a.live_seconds, a.live_after = "2000", "2", 1, 1
        a.live = True
    elif a.cpus is None:
        a.cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[-2:]))
    a.live_rates = [int(x) for x in a.live_rates.split(",")]
    a.live_scrapers = [int(x) for x in a.live_scrapers.split(",")]
    reader = os.path.join(a.build, "telvane-reader")
    shape = (a.producers, a.consumers, a.tps, a.passes)
    records = (a.producers + a.consumers) * a.tps * a.passes
    if a.fetch_curve:
        fetch_curve(a, reader, shape, records)
        return
    backlog_rows(a, reader, shape, records)
    if a.instructions:
        instruction_rows(a, reader, small)
    if a.live:
        live_rows(a, reader, shape[:3] + (1,))


if __name__ == "__main__":
    main()
