"""Prometheus itself scraping telvane-reader: every query that the section
"Queries" of docs/reader.md gives, asked through Prometheus's HTTP API, in
seven set-ups run side by side on the mock cluster, against what the
applications themselves counted (messages acknowledged, consumed per group,
latencies measured). Run by CTest with TELVANE_READER, TELVANE_MOCK and
TELVANE_PLUGIN set; uses Debian's prometheus and python3-confluent-kafka.
TELVANE_PROM_RESULTS=FILE writes every answer beside the expected one as
JSON."""
import bisect
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from confluent_kafka import Consumer, Producer

sys.path.insert(0, os.path.dirname(__file__))
import grafana_test  # noqa: E402
from serving_reader import ServingReader, free_port  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
READER = os.environ.get("TELVANE_READER")
MOCK = os.environ.get("TELVANE_MOCK")
PLUGIN = os.environ.get("TELVANE_PLUGIN")
PROMETHEUS = os.environ.get("PROMETHEUS", "prometheus")
DOCS = os.path.join(ROOT, "docs", "reader.md")
RULES = os.path.join(ROOT, "monitoring", "telvane-alerts.yml")

PUBLISH_MS = 500
GRACE_S = 3
BUCKETS_PER_POWER = 4  # the reader's default

# What each set-up of readers must be able to answer (docs/reader.md says
# why a reader group cannot tell skipped messages, surplus, lag or silent
# clients).
ANSWERS = ("backlog", "skipped", "surplus", "lag", "silent", "produced", "consumed",
           "p99_produce", "p99_end_to_end", "avg_produce")
MODE_ANSWERS = {"single": ANSWERS, "pair": ANSWERS,
                "group": ("backlog", "produced", "consumed", "p99_produce", "p99_end_to_end",
                          "avg_produce"),
                "restart": ()}
# How a row of each answer is keyed.
KEYS = {"produced": ("messaging_destination_name",), "p99_produce": ("messaging_destination_name",),
        "avg_produce": ("messaging_destination_name",), "silent": ("messaging_client_id",)}
PAIR_KEY = ("messaging_destination_name", "messaging_consumer_group_name")


def documented_queries(path=DOCS):
    """{(answer, mode): PromQL} from the blocks marked
    <!-- query: ANSWER; mode: MODE ... --> before a promql block."""
    with open(path) as f:
        text = f.read()
    out = {}
    for m in re.finditer(r"<!-- query: (\w+); mode: ([a-z ]+) -->\n```promql\n(.*?)```", text, re.S):
        for mode in m.group(2).split():
            out[(m.group(1), mode)] = m.group(3).strip()
    return out


def reader_options(look_back):
    """The reader's options for a look-back ("1h", ...). Replaced to run the
    same set-ups against an older reader."""
    return ["--look-back", look_back, "--grace", "%ds" % GRACE_S]


def bounds_s(n=BUCKETS_PER_POWER):
    """The reader's histogram bounds in seconds: 2^e (1 + k/n) us."""
    return sorted({(1 << e) * (1 + k / n) / 1e6 for e in range(6, 35) for k in range(n)})


def nearest_rank(values, q):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, -(-int(q * len(ordered) * 1000000) // 1000000) - 1))]


def within_resolution(p, largest):
    """(lo, hi) for a percentile whose true value is p: one bound of the
    histogram on either side of p's bucket (the applications time a message
    a little later than the plug-in), never above the largest value."""
    b = bounds_s()
    i = bisect.bisect_left(b, p)
    return b[max(0, i - 2)], min(b[min(len(b) - 1, i + 1)], largest)


def end(proc):
    """Stops a process we started: SIGTERM, then SIGKILL after 30 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class Prometheus:
    """Debian's prometheus on loopback, scraping every second."""

    def __init__(self, jobs, rules=None, alertmanager=None):
        """jobs: {job: [port]}; rules: a rule file to evaluate; alertmanager:
        the port of the Alertmanager its alerts go to."""
        self.dir = tempfile.mkdtemp(prefix="telvane-prom-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "  evaluation_interval: 1s\n")
            if rules:
                f.write("rule_files: ['%s']\n" % rules)
            if alertmanager:
                f.write("alerting:\n  alertmanagers:\n    - static_configs:\n"
                        "        - targets: ['127.0.0.1:%d']\n" % alertmanager)
            f.write("scrape_configs:\n")
            for job, ports in jobs.items():
                f.write("  - job_name: %s\n    static_configs:\n      - targets: [%s]\n"
                        % (job, ", ".join("'127.0.0.1:%d'" % p for p in ports)))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + self.dir + "/data",
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                if urllib.request.urlopen(self.url("/-/ready"), timeout=2).status == 200:
                    return
            except OSError:
                time.sleep(0.3)
        self.stop()
        with open(self.log.name) as f:
            raise AssertionError("prometheus did not start:\n" + f.read()[-2000:])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def query(self, expr, at=None):
        """[(labels, value)] of an instant query."""
        args = {"query": expr}
        if at is not None:
            args["time"] = "%.3f" % at
        with urllib.request.urlopen(self.url("/api/v1/query?" + urllib.parse.urlencode(args)),
                                    timeout=10) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        assert body["data"]["resultType"] == "vector", body
        return [(s["metric"], float(s["value"][1])) for s in body["data"]["result"]]

    def query_range(self, expr, start, end_at):
        """The series of a range query, one step a second."""
        args = {"query": expr, "start": "%.3f" % start, "end": "%.3f" % end_at, "step": "1"}
        with urllib.request.urlopen(self.url("/api/v1/query_range?" + urllib.parse.urlencode(args)),
                                    timeout=30) as r:
            body = json.load(r)
        assert body["status"] == "success", body
        return body["data"]["result"]

    def stop(self):
        end(self.proc)
        self.log.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)


class Reader(ServingReader):
    """telvane-reader metrics --listen, its stderr kept."""

    def __init__(self, bootstrap, mon, port, look_back="1h", extra=()):
        super().__init__(READER, bootstrap, mon, [*reader_options(look_back), *extra,
                                                  "--duration", "280"],
                         port=port, keep_stderr=True)

    def stop(self):
        return super().stop(wait_s=30)

    def partitions(self):
        """The monitoring topic's partitions this reader of a group last said it reads."""
        said = [re.search(r"this reader reads (?:\S+ partitions ([0-9, ]+)|no partition)$", x)
                for x in list(self.lines)]
        said = [m for m in said if m]
        return {int(x) for x in (said[-1].group(1) or "").split(", ") if x} if said else set()


HISTOGRAMS = {"tessarine.telvane.histogram": "true"}


def client_conf(bootstrap, mon, client_id, extra=None):
    return dict({"bootstrap.servers": bootstrap, "plugin.library.paths": PLUGIN,
                 "tessarine.telvane.topic": mon, "tessarine.telvane.publishms": str(PUBLISH_MS),
                 "client.id": client_id}, **(extra or {}))


class ProducerApp:
    """Produces n messages at a steady rate over two partitions; counts what
    was acknowledged and the latency of each (librdkafka's, produce call to
    delivery report, reported at once by a thread that waits on poll)."""

    def __init__(self, bootstrap, mon, topic, client_id, n, seconds, extra=None):
        self.p = Producer(client_conf(bootstrap, mon, client_id, extra))
        self.p.list_topics(topic, timeout=20)  # brokers and metadata before the first message
        self.topic, self.n, self.seconds = topic, n, seconds
        self.acked, self.latencies, self.sent_at = 0, [], {}

    def on_delivery(self, err, msg):
        if err is None:
            self.acked += 1
            self.latencies.append(msg.latency())

    def run(self):
        stop = threading.Event()

        def poll():
            while not stop.is_set():
                self.p.poll(0.05)
        poller = threading.Thread(target=poll)
        poller.start()
        start = time.monotonic()
        try:
            for i in range(self.n):
                wait = start + self.seconds * i / self.n - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.sent_at[i] = time.time()
                self.p.produce(self.topic, key=b"%d" % i, value=b"v" * (i % 40), partition=i % 2,
                               on_delivery=self.on_delivery)
            self.p.flush(30)
        finally:
            stop.set()
            poller.join()
        return self

    def close(self):
        self.p.flush(10)
        del self.p  # the plug-in's final pass, with the end marker


def crashed_producer(bootstrap, mon, topic, client_id, n=40):
    """A producer that sends n messages, lets its passes report them, and is
    killed (SIGKILL): no end marker, a silent client. Gives the latencies of
    those acknowledged."""
    child = ("import os, signal, sys, time\n"
             "from confluent_kafka import Producer\n"
             "conf = dict(zip(sys.argv[1::2], sys.argv[2::2]))\n"
             "topic, n = conf.pop('x.topic'), int(conf.pop('x.n'))\n"
             "p, acked = Producer(conf), []\n"
             "for i in range(n):\n"
             "    p.produce(topic, b'c', partition=i %% 2,\n"
             "              on_delivery=lambda e, m: e is None and acked.append(m.latency()))\n"
             "p.flush(20)\n"
             "time.sleep(%f)\n"
             "print(repr(acked), flush=True)\n"
             "os.kill(os.getpid(), signal.SIGKILL)\n" % (4 * PUBLISH_MS / 1000))
    conf = dict(client_conf(bootstrap, mon, client_id), **{"x.topic": topic, "x.n": str(n)})
    r = subprocess.run([sys.executable, "-c", child, *[x for kv in conf.items() for x in kv]],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == -signal.SIGKILL, r.stderr
    return [float(x) for x in r.stdout.strip(" []\n").split(",") if x.strip()]


class GroupApp:
    """A consumer group of one member on a topic: counts what it consumed
    and each message's end-to-end latency; with pause_after, pauses its
    partitions after that many messages and goes on polling (alive,
    consuming nothing) until stopped."""

    def __init__(self, bootstrap, mon, topic, group, client_id, pause_after=None, extra=None):
        self.c = Consumer(client_conf(bootstrap, mon, client_id,
                                      dict({"group.id": group, "auto.offset.reset": "earliest"},
                                           **(extra or {}))))
        self.group, self.pause_after = group, pause_after
        self.assigned, self.paused, self.stopped = threading.Event(), None, threading.Event()
        self.consumed, self.keys, self.e2e = 0, set(), []
        self.c.subscribe([topic], on_assign=lambda c, parts: self.assigned.set())
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline = time.monotonic() + 240
        while not self.stopped.is_set() and time.monotonic() < deadline:
            m = self.c.poll(0.1)
            if m is None or m.error():
                continue
            self.consumed += 1
            if m.key() is not None:  # the killed producer's have none
                self.keys.add(int(m.key()))
            self.e2e.append(time.time() - m.timestamp()[1] / 1000)
            if self.pause_after is not None and self.consumed >= self.pause_after and not self.paused:
                self.c.pause(self.c.assignment())
                self.paused = time.time()
        self.c.close()

    def wait_for(self, count, seconds=60):
        deadline = time.monotonic() + seconds
        while self.consumed < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.consumed

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=30)


def wait_until(what, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.2)
    return False


class Setup:
    """One set-up: its readers, applications, and what each answer must be."""
    mode = "single"
    mon_partitions = 1
    deadline_s = 60  # for the answers to come right once the applications are done

    def __init__(self, name):
        self.name = name
        self.topic, self.mon = "d-" + name, "m-" + name
        self.ports = [free_port() for _ in range(self.readers_count())]
        self.readers, self.expected, self.error = [], None, None
        self.answers, self.notes = {}, {}

    def topics(self):
        return [self.topic]

    def readers_count(self):
        return 2 if self.mode in ("pair", "group") else 1

    def group(self, bootstrap, suffix, **kw):
        return GroupApp(bootstrap, self.mon, self.topic, "%s-%s" % (self.name, suffix),
                        "%s-%s-c" % (self.name, suffix), **kw)

    def producer(self, bootstrap, suffix, n, seconds, **kw):
        return ProducerApp(bootstrap, self.mon, self.topic, "%s-%s" % (self.name, suffix), n, seconds,
                           **kw)

    def start_readers(self, bootstrap, prom, look_back="1h", extra=()):
        self.readers = [Reader(bootstrap, self.mon, port, look_back, extra) for port in self.ports]
        self.wait_scraped(prom)

    def wait_scraped(self, prom):
        """Until Prometheus has scraped every reader of the set-up."""
        assert wait_until(lambda: sum(v for _, v in prom.query('up{job="%s"}' % self.name))
                          == len(self.ports), 60), "readers not scraped: %s" % [
                              r.lines for r in self.readers]

    def expect(self, sends, consumed, silent=(), stuck=None, hist=None):
        """sends: the latency of each message acknowledged; consumed:
        {group: count}; stuck: {group: earliest unconsumed message's send
        time, unix s}; hist: {"p99_produce": {key: (lo, hi)}, ...}."""
        produced = len(sends)
        mean = sum(sends) / produced
        g = {(self.topic, grp): n for grp, n in consumed.items()}
        backlog = {k: max(0, produced - n) for k, n in g.items()}

        def lag(at):
            return {k: (0, 0) if k[1] not in (stuck or {}) else
                    (at - stuck[k[1]] - PUBLISH_MS / 1000 - 2.5, at - stuck[k[1]] + PUBLISH_MS / 1000 + 0.5)
                    for k in g}
        self.expected = {"produced": {(self.topic,): produced}, "consumed": g, "backlog": backlog,
                         "skipped": backlog, "surplus": {k: 0 for k in g}, "lag": lag,
                         "silent": {(c,): 1 for c in silent},
                         "p99_produce": {}, "p99_end_to_end": {},
                         # the plug-in counts whole milliseconds per message
                         "avg_produce": {(self.topic,): (0.8 * mean - 0.001, 1.2 * mean + 0.001)}}
        self.expected.update(hist or {})

    def mine(self, answer, rows):
        """The rows of this set-up, by key."""
        key = KEYS.get(answer, PAIR_KEY)
        out = {}
        for labels, value in rows:
            k = tuple(labels.get(x, "") for x in key)
            if (k[0] == self.topic if answer != "silent" else k[0].startswith(self.name + "-")):
                assert k not in out, "%s: %s twice: %s" % (answer, k, rows)
                out[k] = value
        return out

    def judge(self, prom, queries):
        """{answer: (got, want, right)} as of the newest scrape of the
        set-up's readers (what the lag is measured against)."""
        scraped = prom.query('timestamp(up{job="%s"})' % self.name)
        now = max([v for _, v in scraped] or [time.time()])
        out = {}
        for answer in MODE_ANSWERS[self.mode]:
            want = self.expected[answer]
            want = want(now) if callable(want) else want
            got = self.mine(answer, prom.query(queries[(answer, self.mode)], at=now))
            right = set(got) == set(want) and all(
                (want[k][0] <= got[k] <= want[k][1]) if isinstance(want[k], tuple)
                else abs(got[k] - want[k]) < 1e-9 for k in got)
            out[answer] = (got, want, right)
        return out

    def settle(self, prom, queries, until=None):
        """Asks every query until all are right at two scrapes in a row, or
        the deadline passes."""
        deadline = min(until or float("inf"), time.time() + self.deadline_s)
        right = 0
        while True:
            self.answers = self.judge(prom, queries)
            right = right + 1 if all(r for _, _, r in self.answers.values()) else 0
            if right == 2 or time.time() > deadline:
                return
            time.sleep(1.2)

    def balanced_run(self, bootstrap, prom, queries, n, seconds, midway):
        """A producer of n messages over seconds and a group that consumes
        them all; midway(producer) runs 4 s into the run; gives what it gave."""
        g = self.group(bootstrap, "g")
        p = self.producer(bootstrap, "p", n, seconds)
        run = threading.Thread(target=p.run)
        run.start()
        time.sleep(4)
        said = midway(p)
        run.join()
        p.close()
        g.wait_for(p.acked)
        g.stop()
        self.expect(p.latencies, {g.group: g.consumed})
        self.expected.update(self.averaged(p.latencies, said))
        self.settle(prom, queries)
        return said

    def averaged(self, latencies, said):
        """What avg_produce must be, where it differs from the mean of all."""
        return {}

    def run(self, bootstrap, prom, queries):
        try:
            self.scenario(bootstrap, prom, queries)
        except Exception as e:  # reported by the test, with the others' answers
            self.error = "%s: %r" % (type(e).__name__, e)
        finally:
            for r in self.readers:
                r.stop()


class FromTheStart(Setup):
    """A reader that runs all along; a producer, a group that consumes it
    all, and a second producer under the first one's client id (as two left
    at librdkafka's default "rdkafka" are), killed after its messages were
    reported: that id has a silent session beside the one that ends."""

    def scenario(self, bootstrap, prom, queries):
        self.start_readers(bootstrap, prom)
        g = self.group(bootstrap, "g")
        p = self.producer(bootstrap, "p", 1500, 5).run()
        crashed = crashed_producer(bootstrap, self.mon, self.topic, self.name + "-p")
        p.close()
        g.wait_for(p.acked + len(crashed))
        g.stop()
        self.expect(p.latencies + crashed, {g.group: g.consumed}, silent=[self.name + "-p"])
        self.settle(prom, queries)


class StartedLate(Setup):
    """The reader starts halfway through the run; its look-back covers it."""

    def averaged(self, latencies, said):
        # rate() counts what came after a reader's first scrape, not the
        # value it started with: the mean is over the messages acknowledged
        # after some point between early and the first scrape, and latencies
        # drift over a run on a loaded machine.
        early, scraped = said
        means = [sum(latencies[k:]) / len(latencies[k:])
                 for k in range(early, min(scraped, len(latencies) - 1) + 1)]
        return {"avg_produce": {(self.topic,): (0.8 * min(means) - 0.001, 1.2 * max(means) + 0.001)}}

    def scenario(self, bootstrap, prom, queries):
        def start(p):
            early = p.acked
            time.sleep(1.5)  # the plug-in's passes of those
            self.start_readers(bootstrap, prom, look_back="10m")
            return early, p.acked
        early = self.balanced_run(bootstrap, prom, queries, 1600, 8, start)[0]
        # No half-built figure: the first answer Prometheus got from the
        # reader already had what was sent before it started (503 until then).
        first = self.mine("produced", prom.query(
            'min_over_time(telvane_messages_produced{messaging_destination_name="%s"}[5m])'
            % self.topic))
        self.answers["produced, first scrape"] = (first, {(self.topic,): (early, float("inf"))},
                                                  list(first.values()) >= [early] and len(first) == 1)


class ReaderGroupRestart(Setup):
    """Two readers of one --reader-group sharing a monitoring topic of four
    partitions; one is stopped and started again mid-run."""
    mode = "group"
    mon_partitions = 4

    def scenario(self, bootstrap, prom, queries):
        # Short sessions keep a rebalance short on the mock cluster; frequent
        # commits keep what was read committed before a reader stops.
        extra = ["--reader-group", self.name + "-readers", "-X", "session.timeout.ms=6000",
                 "-X", "heartbeat.interval.ms=1000", "-X", "auto.commit.interval.ms=200"]
        self.start_readers(bootstrap, prom, extra=extra)
        a, b = self.readers
        assert wait_until(lambda: a.partitions() and b.partitions()
                          and a.partitions() | b.partitions() == {0, 1, 2, 3}, 60), a.lines + b.lines

        def restart(p):
            b.stop()
            time.sleep(2)
            b.start()
        self.balanced_run(bootstrap, prom, queries, 2000, 10, restart)


class StuckGroups(Setup):
    """A producer; a group that consumes everything and one that stops
    halfway (pauses, stays alive). pair: two readers alone, both scraped,
    and a killed producer."""

    def scenario(self, bootstrap, prom, queries):
        self.start_readers(bootstrap, prom)
        full, half = self.group(bootstrap, "full"), self.group(bootstrap, "half", pause_after=700)
        p = self.producer(bootstrap, "p", 1400, 7).run()
        crashed = []
        if self.mode == "pair":
            crashed = crashed_producer(bootstrap, self.mon, self.topic, self.name + "-crashed")
        p.close()
        full.wait_for(p.acked + len(crashed))
        half.wait_for(700)
        first_left = min(t for i, t in p.sent_at.items() if i not in half.keys)
        self.expect(p.latencies + crashed, {full.group: full.consumed, half.group: half.consumed},
                    silent=[self.name + "-crashed"] if crashed else [],
                    stuck={half.group: first_left})
        full.stop()
        try:
            self.settle(prom, queries)
        finally:
            half.stop()


class RedundantPair(StuckGroups):
    mode = "pair"


class OnlyEmptyRecords(Setup):
    """A group consumes a first batch and pauses (alive, empty records from
    then on); a reader starts with a look-back that begins after the group's
    last non-empty record, then a second batch is produced: in the reader's
    scope the group has only empty records."""
    look_back_s = 25
    deadline_s = 40

    def scenario(self, bootstrap, prom, queries):
        g = self.group(bootstrap, "g", pause_after=100)
        first = self.producer(bootstrap, "first", 100, 1).run()
        first.close()
        assert g.wait_for(100) == 100
        time.sleep(PUBLISH_MS / 1000 * 2)  # its pass of the last messages
        last_non_empty = time.time()
        time.sleep(self.look_back_s + 2)
        self.start_readers(bootstrap, prom, look_back="%ds" % self.look_back_s)
        assert time.time() - self.look_back_s > last_non_empty
        p = self.producer(bootstrap, "p", 300, 3)
        begun = time.time()
        p.run()
        p.close()
        self.expect(p.latencies, {g.group: 0}, stuck={g.group: min(p.sent_at.values())})
        try:
            # Until the look-back moves past the second batch.
            self.settle(prom, queries, until=begun + self.look_back_s - 1)
        finally:
            g.stop()


class MixedHistograms(Setup):
    """Producers with histograms and one without (slower), a group with
    histograms and one without: the percentile queries give the histogram
    clients' p99 within the bounds' resolution, never above their maximum."""

    def scenario(self, bootstrap, prom, queries):
        self.start_readers(bootstrap, prom)
        gh = self.group(bootstrap, "gh", extra=HISTOGRAMS)
        gn = self.group(bootstrap, "gn")
        assert gh.assigned.wait(60) and gn.assigned.wait(60)
        fast = dict(HISTOGRAMS, **{"linger.ms": "20"})
        ps = [self.producer(bootstrap, "h1", 1200, 6, extra=fast),
              self.producer(bootstrap, "h2", 1200, 6, extra=fast),
              self.producer(bootstrap, "n", 600, 6, extra={"linger.ms": "100"})]
        runs = [threading.Thread(target=p.run) for p in ps]
        for r in runs:
            r.start()
        for r in runs:
            r.join()
        for p in ps:
            p.close()
        acked = sum(p.acked for p in ps)
        gh.wait_for(acked)
        gn.wait_for(acked)
        gh.stop()
        gn.stop()
        sends = ps[0].latencies + ps[1].latencies
        p99s = {"p99_produce": (nearest_rank(sends, 0.99), max(sends)),
                "p99_end_to_end": (nearest_rank(gh.e2e, 0.99), max(gh.e2e))}
        self.notes = {a: "applications: p99 %.4f s, max %.4f s" % v for a, v in p99s.items()}
        self.expect(sum((p.latencies for p in ps), []), {gh.group: gh.consumed, gn.group: gn.consumed}, hist={
            "p99_produce": {(self.topic,): within_resolution(*p99s["p99_produce"])},
            "p99_end_to_end": {(self.topic, gh.group): within_resolution(*p99s["p99_end_to_end"])}})
        self.settle(prom, queries)


class ReaderRestarts(Setup):
    """A reader alone with a look-back of 20 s, restarted (its /metrics
    away 3 s) after it ran longer than that, while Prometheus evaluates
    the shipped rules, then stopped: alerts that fire stay firing through
    the restart, TelvaneReaderDown stays quiet then and pends once it is
    stopped, and rate() of the message counters across the restart is the
    producer's own rate but for what was sent while no reader counted (a
    reader that counted its look-back again added it to the rate)."""
    mode = "restart"  # its own answers: the look-back holds part of the run
    RATE = 100  # messages a second
    LOOK_BACK_S = 20
    WINDOW_S = 20  # of the rate

    def topics(self):
        return [self.topic, self.topic + "-x"]  # the killed producer's, beside the rate's

    def alerts(self, prom, expr, start, end_at):
        """{(alertname,): seconds of [start, end_at] it was in the state of expr}."""
        out = {}
        for series in prom.query_range(expr, start, end_at):
            name = (series["metric"]["alertname"],)
            out[name] = out.get(name, 0) + len(series["values"])
        return out

    def scenario(self, bootstrap, prom, queries):
        self.start_readers(bootstrap, prom, look_back="%ds" % self.LOOK_BACK_S)
        r = self.readers[0]
        mine = 'instance="127.0.0.1:%d"' % self.ports[0]
        firing = ('ALERTS{alertstate="firing",alertname="TelvaneBadMonitoringRecords",%s} or '
                  'ALERTS{alertstate="firing",alertname="TelvaneSessionWithoutEnd",job="%s"}'
                  % (mine, self.name))
        g = self.group(bootstrap, "g")
        p = self.producer(bootstrap, "p", self.RATE * 40, 40)
        run = threading.Thread(target=p.run)
        run.start()
        begun = time.time()
        # Two alerts that fire at once: a bad record, a producer killed, both
        # within the look-back until the rate's window ends (a session is
        # forgotten once silent for longer).
        time.sleep(self.LOOK_BACK_S - 2)
        raw = Producer({"bootstrap.servers": bootstrap})
        raw.produce(self.mon, b"\x01not a record")
        raw.flush(10)
        crashed_producer(bootstrap, self.mon, self.topic + "-x", self.name + "-crashed")
        assert wait_until(lambda: len(prom.query(firing)) == 2, 20), prom.query("ALERTS")
        # Counted more than its look-back and the 3 s holds: a reader that
        # counted them again would seem to go back.
        time.sleep(max(0.0, begun + self.LOOK_BACK_S + 7 - time.time()))
        stopped = time.time()
        r.stop()
        time.sleep(3)
        restarted = time.time()
        r.start()
        assert r.wait_for("/metrics", lambda b: "telvane_messages_produced{" in b, seconds=30)
        answered = time.time()  # it asked where the partitions end before this
        at = stopped + self.WINDOW_S / 2  # the rate's window holds the restart
        time.sleep(max(0.0, at + 2 - time.time()))
        seen = self.alerts(prom, firing, stopped - 2, at)
        down = self.alerts(prom, 'ALERTS{alertname="TelvaneReaderDown",%s}' % mine, stopped - 2, at)
        # Its health alone while it catches up, read before its first record:
        # no stall for the rule that watches the last record's time.
        stalled = self.alerts(prom, 'ALERTS{alertname="TelvaneReaderStalled",%s}' % mine, begun, at)
        self.answers["TelvaneReaderStalled through a restart (s)"] = (stalled, {}, stalled == {})
        steps = int(at) - int(stopped - 2) + 1
        held = {(a,): steps for a in ("TelvaneBadMonitoringRecords", "TelvaneSessionWithoutEnd")}
        self.answers["firing through a restart (s)"] = (seen, held, seen == held)
        # Pending for the seconds it is away, at most; never firing.
        self.answers["TelvaneReaderDown through a restart (s)"] = (
            down, {k: (0, 6) for k in down}, all(v <= 6 for v in down.values()))
        # What no reader counted: sent from the stop until the new process
        # asked where the partitions end: after its start, before its first
        # answer (within a second of its start unless the machine is busy).
        sent = sorted(p.sent_at.values())
        in_window = sum(1 for t in sent if at - self.WINDOW_S < t <= at)
        uncounted = sum(1 for t in sent if stopped <= t < restarted + 1)
        uncounted_most = sum(1 for t in sent if stopped <= t < max(answered, restarted + 1))
        want = (in_window - uncounted) / self.WINDOW_S
        want_least = (in_window - uncounted_most) / self.WINDOW_S
        got = prom.query('sum(rate(messaging_client_sent_messages_total{messaging_destination_name="%s"}'
                         '[%ds]))' % (self.topic, self.WINDOW_S), at=at)
        got = got[0][1] if got else None
        self.notes["sent rate across a restart"] = (
            "producer: %.1f/s over the window, %.1f/s without the %d sent while no reader counted; "
            "increase[%ds] %s of %d sent" % (in_window / self.WINDOW_S, want, uncounted, self.WINDOW_S,
                                            got and round(got * self.WINDOW_S), in_window))
        # Within a tenth: passes every 500 ms put up to a pass of messages
        # on either side of each end of the window and of the gap.
        self.answers["sent rate across a restart"] = (
            {("rate",): got}, {("rate",): (0.9 * want_least, 1.1 * want)},
            got is not None and 0.9 * want_least <= got <= 1.1 * want)
        run.join()
        p.close()
        g.stop()
        # Stopped: TelvaneReaderDown's condition holds at once (its minute
        # is promtool's to test).
        r.stop()
        pending = wait_until(lambda: prom.query('ALERTS{alertname="TelvaneReaderDown",%s}' % mine), 15)
        self.answers["TelvaneReaderDown once stopped"] = ({("pending",): pending}, {("pending",): True},
                                                          pending)


SETUPS = [("s1-start", FromTheStart), ("s2-late", StartedLate), ("s3-group", ReaderGroupRestart),
          ("s4-pair", RedundantPair), ("s5-stops", StuckGroups), ("s6-empty", OnlyEmptyRecords),
          ("s7-hist", MixedHistograms), ("s8-restart", ReaderRestarts)]


class PrometheusScenarios(unittest.TestCase):
    def test_documented_queries_answer_right_in_every_setup(self):
        queries = documented_queries()
        want = {(a, m) for m, answers in MODE_ANSWERS.items() for a in answers}
        self.assertEqual(set(queries), want, "the marked query blocks of docs/reader.md")
        # TELVANE_PROM_SETUPS=s8-restart,... runs those alone (no dashboard check).
        only = os.environ.get("TELVANE_PROM_SETUPS")
        setups = [cls(name) for name, cls in SETUPS if not only or name in only.split(",")]
        mock = subprocess.Popen([MOCK] + ["%s:2" % t for s in setups for t in s.topics()]
                                + ["%s:%d" % (s.mon, s.mon_partitions) for s in setups],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bootstrap = mock.stdout.readline().strip()
        self.assertTrue(bootstrap, "mock cluster did not start")
        prom = None
        try:
            prom = Prometheus({s.name: s.ports for s in setups}, rules=RULES)
            begun = time.time()
            runs = [threading.Thread(target=s.run, args=(bootstrap, prom, queries)) for s in setups]
            for r in runs:
                r.start()
            for r in runs:
                r.join(timeout=200)
            self.assertFalse(any(r.is_alive() for r in runs), "a set-up did not finish")
            # Every panel of the Grafana dashboard shows data from these runs.
            blank = [title for title, q in grafana_test.panel_queries(grafana_test.load())
                     if not only and not prom.query_range(q, begun, time.time())]
            self.assertEqual(blank, [], "dashboard panels without data")
        finally:
            if prom:
                prom.stop()
            mock.stdin.close()
            mock.wait(timeout=30)
            mock.stdout.close()
        results = [{"setup": s.name, "mode": s.mode, "error": s.error,
                    "answers": {a: {"query": queries.get((a, s.mode), "(the test's own)"),
                                    "got": {"/".join(k): v for k, v in got.items()},
                                    "want": {"/".join(k): v for k, v in want.items()}, "right": r,
                                    "note": s.notes.get(a)}
                                for a, (got, want, r) in s.answers.items()}}
                   for s in setups]
        if os.environ.get("TELVANE_PROM_RESULTS"):
            with open(os.environ["TELVANE_PROM_RESULTS"], "w") as f:
                json.dump(results, f, indent=1)
        wrong = ["%s (%s) %s: got %s, want %s" % (r["setup"], r["mode"], a, x["got"], x["want"])
                 for r in results for a, x in r["answers"].items() if not x["right"]]
        errors = ["%s: %s" % (r["setup"], r["error"]) for r in results if r["error"]]
        self.assertEqual(errors + wrong, [])
        for s in setups:
            self.assertLessEqual(set(MODE_ANSWERS[s.mode]), set(s.answers), s.name)
            for r in s.readers:
                self.assertEqual(r.proc.returncode, 0, "%s: %s" % (s.name, r.lines))


if __name__ == "__main__":
    unittest.main()
