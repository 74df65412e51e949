"""The reader at fleet scale: a generated monitoring stream on the mock
cluster, read by kcat and by each view of telvane-reader, CPU and resident
memory of each side by side. Prints table rows like scripts/bench.

usage: reader_scale.py BUILD_DIR [--producers N --consumers N --tps N --passes N]
       [--smoke]   (small stream; checks the figures, times nothing)
"""
import argparse
import os
import re
import subprocess
import sys
import time


def run(cmd, out=subprocess.DEVNULL):
    """CPU seconds (user + system) and peak resident KiB of one command,
    as GNU time measures them: the peak of a child forked from this script
    would count the script's own pages too."""
    stats = "/tmp/telvane-scale-%d.time" % os.getpid()
    r = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", stats] + cmd, stdout=out,
                       stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        raise SystemExit("failed: %s" % " ".join(cmd))
    with open(stats) as f:
        user, system, rss = f.read().split()[-3:]
    os.unlink(stats)
    return float(user) + float(system), int(rss)


def row(label, value, unit, target="", verdict=""):
    print("| %-70s | %12s %-6s | %-14s | %-4s |" % (label, value, unit, target, verdict))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--producers", type=int, default=1000)
    ap.add_argument("--consumers", type=int, default=1000)
    ap.add_argument("--tps", type=int, default=50)
    ap.add_argument("--passes", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true")
    a = ap.parse_args()
    if a.smoke:
        a.producers, a.consumers, a.tps, a.passes, a.rounds = 40, 40, 10, 3, 1
    reader = os.path.join(a.build, "telvane-reader")
    records = (a.producers + a.consumers) * a.tps * a.passes
    # The mock cluster keeps about 5 MB per partition: a partition per
    # 20,000 records of about 100 bytes.
    partitions = max(4, records // 20000 + 1)
    mock = subprocess.Popen([os.path.join(a.build, "tests", "mock_cluster"), "mon:%d" % partitions],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        bootstrap = mock.stdout.readline().strip()
        gen = subprocess.run([os.path.join(a.build, "bench", "reader_stream"), bootstrap, "mon",
                              str(a.producers), str(a.consumers), str(a.tps), str(a.passes),
                              str(partitions)],
                             capture_output=True, text=True, timeout=600, check=True)
        written, produced, consumed = map(int, gen.stdout.split())
        assert written == records, (written, records)
        kcat = subprocess.run(["kcat", "-b", bootstrap, "-C", "-t", "mon", "-e", "-q", "-o",
                               "beginning", "-f", "x\n"], capture_output=True, text=True,
                              timeout=600, check=True)
        if kcat.stdout.count("\n") != records:
            raise SystemExit("the mock cluster holds %d of the %d records written"
                             % (kcat.stdout.count("\n"), records))
        # --max-window: the latency maxima of the stream's passes stay
        # exported however long the runs before took, so that every run of
        # metrics exports the same series.
        common = [reader, "-b", bootstrap, "-t", "mon", "--from-beginning", "--exit",
                  "--max-window", "1d"]
        # Each round runs kcat and then every view: a view's ratio is the
        # median over rounds of its CPU against kcat's of the same round
        # (a shared machine's load moves within minutes).
        views = (("tail", []), ("audit", ["--json"]), ("sessions", []), ("metrics", []),
                 ("metrics-all-labels", ["--labels", "topic,group,partition,client"]))
        ratios, rss_runs, kcat_runs, outputs = {}, {}, [], {}
        # The timed runs write to /dev/null, as kcat's do (writing a file
        # would count the file system's work as the reader's); what each
        # view writes is checked from a run of its own.
        for _ in range(a.rounds):
            kcat_cpu, kcat_rss = run(["kcat", "-b", bootstrap, "-C", "-t", "mon", "-e", "-q",
                                      "-o", "beginning"])
            kcat_runs.append((kcat_cpu, kcat_rss))
            for view, extra in views:
                cpu, rss = run(common + [view.split("-")[0]] + extra)
                ratios.setdefault(view, []).append(cpu / max(kcat_cpu, 0.01))
                rss_runs.setdefault(view, []).append(rss)
        for view, extra in views:
            path = "/tmp/telvane-scale-%d-%s" % (os.getpid(), view)
            with open(path, "w") as f:
                run(common + [view.split("-")[0]] + extra, out=f)
            with open(path) as f:
                # tail's lines are only counted: a fleet's stream is large.
                outputs[view] = sum(1 for _ in f) if view == "tail" else f.read()
            os.unlink(path)
    finally:
        mock.stdin.close()
        mock.wait(timeout=60)
        mock.stdout.close()

    series = {v: sum(1 for line in outputs[v].splitlines() if line and not line.startswith("#"))
              for v in ("metrics", "metrics-all-labels")}
    # The figures must be right at any scale: every record read, every
    # message counted once on each side.
    def total(text, name):
        return sum(float(m.group(1)) for m in re.finditer(r"^%s\{[^}]*\} (\S+)$" % name, text, re.M))
    for v in ("metrics", "metrics-all-labels"):
        got = (total(outputs[v], "messaging_client_sent_messages_total"),
               total(outputs[v], "messaging_client_consumed_messages_total"))
        if got != (produced, consumed):
            raise SystemExit("%s: sent/consumed %s, the stream has %s" % (v, got, (produced, consumed)))
        if total(outputs[v], "telvane_messages_not_yet_consumed") != 0:
            raise SystemExit("%s: a balanced stream shows messages not yet consumed" % v)
    if outputs["tail"] != records:
        raise SystemExit("tail: %d lines for %d records" % (outputs["tail"], records))

    shape = "%d producers + %d consumers x %d t-p x %d passes = %d records" % (
        a.producers, a.consumers, a.tps, a.passes, records)
    def median(xs):
        xs = sorted(xs)
        return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2

    print("reader at scale: " + shape + ", median of %d round(s)" % a.rounds)
    row("kcat -C -e, CPU per record", "%.0f" % (median(c for c, _ in kcat_runs) / records * 1e9), "ns")
    for v, _ in views:
        ratio = median(ratios[v])
        row("reader %s: CPU per record / kcat's" % v, "%.2f" % ratio, "x", "<= 1.5 x",
            "" if a.smoke else ("ok" if ratio <= 1.5 else "MISS"))
    rss = {v: median(r) for v, r in rss_runs.items()}
    for v in ("metrics", "metrics-all-labels"):
        per = rss[v] * 1024 / max(1, series[v])
        row("reader %s: %d series, resident memory per series" % (v, series[v]), "%.0f" % per,
            "B", "<= 1024 B", "" if a.smoke else ("ok" if per <= 1024 else "MISS"))
    row("reader metrics: resident memory", "%.0f" % (rss["metrics"] / 1024), "MiB")
    row("kcat: resident memory", "%.0f" % (median(r for _, r in kcat_runs) / 1024), "MiB")


if __name__ == "__main__":
    main()
