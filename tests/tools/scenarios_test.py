"""The cases where a reader could page for a loss that did not happen, and the
one real loss, run side by side on the Kafka-like test cluster (create
times kept, aborted transactions hidden from read_committed consumers),
with one serving reader, Debian's prometheus evaluating the shipped rules
every second and sending to Debian's prometheus-alertmanager, which posts
to a webhook of the test's. The applications' own counts are the truth;
every view is asked: the gauges through Prometheus, the alerts that fired
(and those that must not), what reached Alertmanager, /api/state's rows,
the audit's text and JSON, and --check's exit per topic.

Run by CTest with TELVANE_CLUSTER, TELVANE_READER and TELVANE_PLUGIN set;
TELVANE_RULES names another rule file, TELVANE_SCENARIO_TABLE=FILE writes
what each view said beside the truth (a Markdown table, and FILE.json)
before anything is asserted."""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import uuid

from confluent_kafka import Consumer, KafkaException, OFFSET_BEGINNING, Producer, TopicPartition

sys.path.insert(0, os.path.dirname(__file__))
import prometheus_test as pt  # noqa: E402
from alertmanager_test import Alertmanager, Webhook  # noqa: E402
from serving_reader import ServingReader  # noqa: E402

CLUSTER = os.environ.get("TELVANE_CLUSTER")
READER = os.environ.get("TELVANE_READER")
PLUGIN = os.environ.get("TELVANE_PLUGIN")
RULES = os.environ.get("TELVANE_RULES", os.path.join(pt.ROOT, "monitoring", "telvane-alerts.yml"))
MON = "sc-mon"
PUBLISH_MS = 500
GRACE_S = 15
READER_ARGS = ["--grace", "%ds" % GRACE_S]
RUNBOOK = "file:///usr/share/doc/telvane/runbook.md#"
STATES = ("behind", "skipped", "aborted", "unreported", "before_group", "surplus")
# A killed producer's interval: long enough that its second pass cannot
# come between the messages it sends after its first and the kill.
KILLED_PUBLISH_MS = 6000
# What a killed client's session fires, naming the client.
SESSION_ALERTS = ("TelvaneClientSilent", "TelvaneSessionWithoutEnd")


def conf(bootstrap, client_id, extra=None):
    """A client with the plug-in and its offsets; client_id None keeps
    librdkafka's default ("rdkafka")."""
    c = {"bootstrap.servers": bootstrap, "plugin.library.paths": PLUGIN,
         "tessarine.telvane.topic": MON, "tessarine.telvane.publishms": str(PUBLISH_MS),
         "tessarine.telvane.offsets": "true"}
    if client_id:
        c["client.id"] = client_id
    c.update(extra or {})
    return c


class Group:
    """One member of a consumer group, keeping the partition and offset of
    every message it consumed; on_message(self, msg) runs after each (a
    seek, a pause). Commits before a rebalance takes its partitions."""

    def __init__(self, bootstrap, topic, group, client_id, extra=None, on_message=None):
        self.c = Consumer(conf(bootstrap, client_id, dict(
            {"group.id": group, "auto.offset.reset": "earliest", "fetch.wait.max.ms": "50"},
            **(extra or {}))))
        self.topic, self.group, self.on_message = topic, group, on_message
        self.got, self.assigned, self.stopped = [], threading.Event(), threading.Event()
        self.c.subscribe([topic], on_assign=lambda c, parts: self.assigned.set(),
                         on_revoke=self.revoked)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def revoked(self, c, parts):
        try:
            c.commit(asynchronous=False)
        except KafkaException:  # nothing consumed to commit
            pass

    def run(self):
        deadline = time.monotonic() + 280
        while not self.stopped.is_set() and time.monotonic() < deadline:
            m = self.c.poll(0.1)
            if m is None or m.error():
                continue
            self.got.append((m.partition(), m.offset()))
            if self.on_message:
                self.on_message(self, m)
        self.c.close()

    def wait_for(self, n, seconds=60):
        deadline = time.monotonic() + seconds
        while len(self.got) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return len(self.got)

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=30)


class Producing:
    """A producer in this process; acked keeps (partition, offset) of every
    message acknowledged."""

    def __init__(self, bootstrap, client_id, extra=None):
        self.p = Producer(conf(bootstrap, client_id, extra))
        self.acked = []

    def report(self, err, msg):
        if err is None:
            self.acked.append((msg.partition(), msg.offset()))

    def send(self, topic, n, seconds=0.0, flush=True):
        start = time.monotonic()
        for i in range(n):
            wait = start + seconds * i / n - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            self.p.produce(topic, b"m%d" % i, partition=i % 2, on_delivery=self.report)
            self.p.poll(0)
        if flush:
            self.p.flush(30)

    def close(self):
        if self.p:
            self.p.flush(10)
            self.p = None  # the final pass, with the end marker


# A producer in a process of its own, to be killed: sends N messages for
# each line N on standard input, then says how many were acknowledged.
CHILD = """
import json, sys
from confluent_kafka import Producer
conf, topic = json.loads(sys.argv[1]), sys.argv[2]
p = Producer(conf)
p.list_topics(topic, timeout=20)
print("ready", flush=True)
for line in sys.stdin:
    acked = []
    for i in range(int(line)):
        p.produce(topic, b"k%d" % i, partition=i % 2,
                  on_delivery=lambda e, m: e is None and acked.append(1))
    p.flush(20)
    print(len(acked), flush=True)
"""


class Doomed:
    """A producer in a process of its own (CHILD), killed with SIGKILL."""

    def __init__(self, bootstrap, client_id, topic, publish_ms):
        self.began = time.monotonic()  # its passes count from after this
        self.proc = subprocess.Popen(
            [sys.executable, "-c", CHILD,
             json.dumps(conf(bootstrap, client_id, {"tessarine.telvane.publishms": str(publish_ms)})),
             topic], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready", "producer did not start"

    def send(self, n):
        self.proc.stdin.write("%d\n" % n)
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)
        for f in (self.proc.stdin, self.proc.stdout):
            try:
                f.close()
            except OSError:  # a write to the dead process still buffered
                pass


# The row's one word: the first of these that it holds.
ORDER = ("skipped", "surplus", "behind", "unreported", "aborted", "before_group")
# How the audit's text and --check word each kind of finding.
WORDING = {"skipped": "skipped", "surplus": "more than produced", "behind": "behind",
           "unreported": "never reported", "aborted": "of aborted transactions",
           "before_group": "before the group first read"}


class Case:
    """One scenario on a topic of its own: scenario() drives the
    applications, which stay idle (alive) until stop(); tally() says, from
    what they acknowledged and consumed, where each message is. shows is
    the state the case is about."""
    partitions = 2
    shows = None

    def __init__(self, name):
        self.name, self.topic = name, "sc-" + name
        self.group = self.topic + "-g"
        self.producers, self.groups = [], []
        self.aborted, self.truth, self.views, self.error = set(), {}, {}, None
        self.extra = {"produced": 0, "unreported": 0}  # of producers in other processes
        self.more = {}  # what else the applications saw

    def run(self, bootstrap):
        try:
            self.scenario(bootstrap)
        except Exception as e:  # reported by the test, beside the other cases
            self.error = "%s: %r" % (type(e).__name__, e)

    def producer(self, bootstrap, client_id, extra=None):
        self.producers.append(Producing(bootstrap, client_id, extra))
        return self.producers[-1]

    def member(self, bootstrap, suffix="c", extra=None, on_message=None):
        self.groups.append(Group(bootstrap, self.topic, self.group, "%s-%s" % (self.topic, suffix),
                                 extra, on_message))
        return self.groups[-1]

    def tally(self):
        """Each message acknowledged and not consumed is before the group's
        first offset on its partition, at or past its position (behind), or
        passed over: aborted, else lost to the group."""
        acked = [x for p in self.producers for x in p.acked]
        known = {x for x in acked if x[1] is not None}
        got = [x for g in self.groups for x in g.got]
        seen = set(got)
        first, position = {}, {}
        for part, off in seen:
            first[part] = min(first.get(part, off), off)
            position[part] = max(position.get(part, 0), off + 1)
        left = known - seen
        before = {x for x in left if x[0] in first and x[1] < first[x[0]]}
        behind = {x for x in left if x[1] >= position.get(x[0], 0)}
        passed = left - before - behind
        # Acknowledged without an offset (an idempotent retry answered as a
        # duplicate): among what the group consumed beyond the known ones.
        unplaced = max(0, len(acked) - len(known) - len(seen - known))
        self.truth = {"produced": len(acked) + self.extra["produced"], "consumed": len(got),
                      "behind": len(behind), "lost": len(passed - self.aborted) + unplaced,
                      "aborted": len(passed & self.aborted),
                      "unreported": self.extra["unreported"], "before_group": len(before),
                      "duplicates": len(got) - len(seen), **self.more}

    def stop(self):
        """Closes what is still running, as a test run's end does."""
        for g in self.groups:
            g.stop()
        for p in self.producers:
            p.close()
        self.producers, self.groups = [], []

    def expected(self):
        t = self.truth
        states = {"behind": t["behind"], "skipped": t["lost"], "aborted": t["aborted"],
                  "unreported": t["unreported"], "before_group": t["before_group"],
                  "surplus": t["duplicates"]}
        found = {s for s in ORDER if states[s]}
        return {"states": states, "consumed": t["consumed"],
                "state": next((s for s in ORDER if states[s]), "ok"), "findings": found,
                "check": 3 if found & {"skipped", "surplus", "behind"} else 0, "alerts": self.alerts()}

    def alerts(self):
        """(alert, topic or client) of what must fire, and reach Alertmanager."""
        return set()


class Aborted(Case):
    """A transactional producer, every third of 10 transactions aborted,
    read by a read_committed group."""
    shows = "aborted"

    def scenario(self, bootstrap):
        self.member(bootstrap, extra={"isolation.level": "read_committed"})
        p = self.producer(bootstrap, self.topic + "-p", {"transactional.id": "sc-" + uuid.uuid4().hex})
        p.p.init_transactions(30)
        for t in range(10):
            p.p.begin_transaction()
            sent = len(p.acked)
            p.send(self.topic, 40, 0.3)
            if t % 3 == 2:
                p.p.abort_transaction(30)
                self.aborted |= set(p.acked[sent:])
            else:
                p.p.commit_transaction(30)
        self.groups[0].wait_for(len(p.acked) - len(self.aborted))


class BeforeGroup(Case):
    """A new group with auto.offset.reset=latest joins after the producer
    began."""
    shows = "before_group"

    def scenario(self, bootstrap):
        p = self.producer(bootstrap, self.topic + "-p")
        sender = threading.Thread(target=p.send, args=(self.topic, 600, 9))
        sender.start()
        time.sleep(3)
        g = self.member(bootstrap, extra={"auto.offset.reset": "latest"})
        sender.join()
        ends = {}
        for part, off in p.acked:
            ends[part] = max(ends.get(part, 0), off + 1)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and any(
                max([o for q, o in g.got if q == part] or [-1]) + 1 < end for part, end in ends.items()):
            time.sleep(0.1)


class Behind(Case):
    """A group paused halfway, alive: the rest is still in Kafka."""
    shows = "behind"

    def scenario(self, bootstrap):
        def pause(g, m):
            if len(g.got) == 300:
                g.c.pause(g.c.assignment())
        g = self.member(bootstrap, on_message=pause)
        self.producer(bootstrap, self.topic + "-p").send(self.topic, 600, 4)
        g.wait_for(300)


class Unreported(Case):
    """A producer killed with SIGKILL after its messages were consumed; its
    last pass never came."""
    shows = "unreported"

    def scenario(self, bootstrap):
        g = self.member(bootstrap)
        assert g.assigned.wait(30), "no assignment"
        d = Doomed(bootstrap, self.topic + "-p", self.topic, KILLED_PUBLISH_MS)
        reported = d.send(100)
        # After its first pass, well before its second.
        time.sleep(max(0.0, d.began + 1.5 * KILLED_PUBLISH_MS / 1000 - time.monotonic()))
        self.extra = {"unreported": d.send(50)}
        self.extra["produced"] = reported + self.extra["unreported"]
        g.wait_for(self.extra["produced"], seconds=1.2)
        d.kill()
        g.wait_for(self.extra["produced"])

    def alerts(self):
        return {(a, self.topic + "-p") for a in SESSION_ALERTS}

    def expected(self):
        e = super().expected()
        e["check"] = 3  # the silent session fails it, as it should
        return e


class SharedClientId(Case):
    """Two producers left at librdkafka's default client.id, both sending,
    one killed after its messages were reported: that session is silent
    while the other lives on and sends more."""

    def scenario(self, bootstrap):
        g = self.member(bootstrap)
        keep = self.producer(bootstrap, None)
        d = Doomed(bootstrap, None, self.topic, PUBLISH_MS)
        self.extra = {"produced": d.send(40), "unreported": 0}
        keep.send(self.topic, 50, 1)
        time.sleep(4 * PUBLISH_MS / 1000)  # their passes report them
        d.kill()
        keep.send(self.topic, 50, 2)
        g.wait_for(self.extra["produced"] + len(keep.acked))

    def alerts(self):
        return {(a, "rdkafka") for a in SESSION_ALERTS}

    def expected(self):
        e = super().expected()
        e["check"] = 3
        return e


class Skipped(Case):
    """400 messages skipped by a seek: lost to that group, the one case
    that pages."""
    shows = "lost"
    skip_from, skip_to = 100, 300  # per partition

    def scenario(self, bootstrap):
        p = self.producer(bootstrap, self.topic + "-p")
        p.send(self.topic, 1000, 3)  # all written before the group seeks over them

        def seek(g, m):
            if m.offset() == self.skip_from - 1:
                self.skipped_at = time.time()
                g.c.seek(TopicPartition(self.topic, m.partition(), self.skip_to))
        self.member(bootstrap, on_message=seek).wait_for(
            len(p.acked) - 2 * (self.skip_to - self.skip_from))

    def alerts(self):
        return {("TelvaneMessagesSkipped", self.topic)}


class Idempotent(Case):
    """Control: an idempotent producer whose produce requests the cluster
    refuses for a while (retriable), so that it retries."""
    shows = "retries"

    def scenario(self, bootstrap):
        g = self.member(bootstrap)
        retries = {}

        def stats(doc):
            # Messages sent more often than produced: retried.
            parts = [q for t in json.loads(doc)["topics"].values()
                     for k, q in t["partitions"].items() if k != "-1"]
            retries["n"] = sum(q["txmsgs"] - q["msgs"] for q in parts)
        # One request in flight: with more, the test cluster acknowledges a
        # retried message it never wrote (it takes a later sequence for a
        # duplicate of the refused one, where a broker refuses it as out of
        # order), and the group rightly misses it.
        p = self.producer(bootstrap, self.topic + "-p", {
            "enable.idempotence": "true", "max.in.flight.requests.per.connection": "1",
            "retry.backoff.ms": "20", "statistics.interval.ms": "200", "stats_cb": stats})
        # Once the other cases' producers are done: the errors go to the
        # next produce requests of any client.
        time.sleep(12)
        sender = threading.Thread(target=p.send, args=(self.topic, 600, 4))
        sender.start()
        time.sleep(1)
        self.cluster.stdin.write("produce-errors 10\n")
        self.cluster.stdin.flush()
        sender.join()
        g.wait_for(len(p.acked))
        end = time.monotonic() + 0.6  # its statistics after the last send
        while time.monotonic() < end:
            p.p.poll(0.1)
        self.more = {"retries": retries.get("n", 0)}


class Rebalance(Case):
    """Control: a group of one member, a second joining midway, the first
    leaving later; each commits before it gives a partition up."""

    def scenario(self, bootstrap):
        fast = {"session.timeout.ms": "6000", "heartbeat.interval.ms": "500"}
        a = self.member(bootstrap, "a", fast)
        assert a.assigned.wait(30), "no assignment"
        p = self.producer(bootstrap, self.topic + "-p")
        sender = threading.Thread(target=p.send, args=(self.topic, 800, 8))
        sender.start()
        time.sleep(2.5)
        b = self.member(bootstrap, "b", fast)
        time.sleep(3)
        a.stop()
        sender.join()
        deadline = time.monotonic() + 60
        while len(set(a.got) | set(b.got)) < len(p.acked) and time.monotonic() < deadline:
            time.sleep(0.1)


class Reread(Case):
    """Control: a group that reads everything, then again from the
    beginning: duplicates, nothing lost."""

    def scenario(self, bootstrap):
        g = self.member(bootstrap)
        p = self.producer(bootstrap, self.topic + "-p")
        p.send(self.topic, 400, 3)
        g.wait_for(len(p.acked))
        for part in range(self.partitions):
            g.c.seek(TopicPartition(self.topic, part, OFFSET_BEGINNING))
        g.wait_for(2 * len(p.acked))


CASES = [("aborted", Aborted), ("latest", BeforeGroup), ("paused", Behind),
         ("killed", Unreported), ("default-id", SharedClientId), ("skip", Skipped),
         ("idempotent", Idempotent), ("rebalance", Rebalance), ("reread", Reread)]


def one_shot(bootstrap, *args, timeout=120):
    """A reader run to the end of the monitoring topic: (exit, stdout, stderr)."""
    r = subprocess.run([READER, "-b", bootstrap, "-t", MON, *READER_ARGS, "--exit", *args],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


def alert_key(labels):
    """(alertname, what it names): the topic, else the client."""
    return (labels.get("alertname"),
            labels.get("messaging_destination_name") or labels.get("messaging_client_id"))


class Scenarios(unittest.TestCase):
    def test_each_view_tells_the_cases_apart(self):
        cases = [cls(name) for name, cls in CASES]
        cluster = subprocess.Popen([CLUSTER, "--brokers", "3", MON + ":1"]
                                   + ["%s:%d" % (c.topic, c.partitions) for c in cases],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bootstrap = cluster.stdout.readline().strip()
        self.assertTrue(bootstrap, "test cluster did not start")
        hook = self.hook = Webhook()
        am = Alertmanager(hook.port)
        reader = ServingReader(READER, bootstrap, MON, READER_ARGS + ["--duration", "290"],
                               keep_stderr=True)
        prom = pt.Prometheus({"telvane": [reader.port]}, rules=RULES, alertmanager=am.port)
        begun = time.time()
        for c in cases:
            c.cluster = cluster
        try:
            self.assertTrue(pt.wait_until(lambda: [v for _, v in prom.query('up{job="telvane"}')]
                                          == [1.0], 60), reader.lines)
            runs = [threading.Thread(target=c.run, args=(bootstrap,)) for c in cases]
            for r in runs:
                r.start()
            for r in runs:
                r.join(timeout=120)
            self.assertFalse(any(r.is_alive() for r in runs), "a case did not finish")
            # The skip pages after the grace period and the rule's minute,
            # a killed client's session after 3 intervals and a minute; room
            # for Alertmanager's wait.
            deadline = time.monotonic() + max(GRACE_S, 3 * KILLED_PUBLISH_MS / 1000) + 60 + 45
            want = set().union(*(c.alerts() for c in cases))
            arrived = {}  # alert: when the webhook first had it
            while time.monotonic() < deadline and not want <= set(arrived):
                for a in list(hook.alerts):
                    arrived.setdefault(alert_key(a["labels"]), time.time())
                time.sleep(1)
            skip = next(c for c in cases if c.name == "skip")
            delivered = [a for a in hook.alerts
                         if alert_key(a["labels"]) == ("TelvaneMessagesSkipped", skip.topic)]
            if delivered:
                skip.views["delivered_s_after_skip"] = round(
                    arrived[alert_key(delivered[0]["labels"])] - skip.skipped_at)
            self.observe_live(cases, prom, reader, begun)
            for c in cases:
                c.stop()
            time.sleep(2 * PUBLISH_MS / 1000)  # their final passes
            self.observe_one_shot(cases, bootstrap)
        finally:
            for c in cases:
                c.stop()
            prom.stop()
            reader_exit = reader.stop()
            am.stop()
            hook.stop()
            cluster.stdin.close()
            cluster.wait(timeout=30)
            cluster.stdout.close()
        if os.environ.get("TELVANE_SCENARIO_TABLE"):
            write_table(os.environ["TELVANE_SCENARIO_TABLE"], cases, hook.alerts)
        self.assertEqual(["%s: %s" % (c.name, c.error) for c in cases if c.error], [])
        self.assertEqual(reader_exit, 0, reader.lines)
        for c in cases:
            with self.subTest(c.name):
                self.judge(c)
        # Only the skip pages, and it reaches Alertmanager with its labels
        # and runbook.
        critical = {alert_key(a["labels"]) for a in hook.alerts
                    if a["labels"].get("severity") == "critical"}
        self.assertEqual(critical, {("TelvaneMessagesSkipped", skip.topic)},
                         json.dumps(hook.alerts, indent=1))
        self.assertTrue(delivered, "the skip's alert did not reach Alertmanager")
        a = delivered[0]
        self.assertEqual((a["status"], a["labels"]["severity"], a["labels"].get("messaging_consumer_group_name")),
                         ("firing", "critical", skip.group))
        self.assertEqual(a["annotations"]["runbook_url"], RUNBOOK + "telvanemessagesskipped")
        for word in ("400", skip.topic, skip.group):
            self.assertIn(word, a["annotations"]["summary"])

    def observe_live(self, cases, prom, reader, begun):
        """What Prometheus, its alerts, Alertmanager and the page say now."""
        span = "%ds" % (time.time() - begun + 5)
        fired = prom.query('max_over_time(ALERTS{alertstate="firing"}[%s])' % span)
        state = json.loads(reader.get("/api/state", timeout=10) or "{}")
        rows = {(r["topic"], r["group"]): r for r in state.get("reconciled") or []}
        lag_rule = rule_expr("TelvaneConsumerLagHigh")
        for c in cases:
            c.tally()
            gauges = {}
            for labels, v in prom.query(
                    '{__name__=~"telvane_messages_.*|telvane_consumer_lag_seconds",'
                    'messaging_destination_name="%s"}' % c.topic):
                if labels.get("messaging_consumer_group_name", c.group) == c.group:
                    gauges[labels["__name__"][len("telvane_"):]] = v
            names = {c.topic, c.group} | ({"rdkafka"} if c.name == "default-id" else
                                          {c.topic + "-p"} if c.name == "killed" else set())
            row = rows.get((c.topic, c.group), {})
            c.views["delivered"] = sorted({alert_key(a["labels"]) for a in self.hook.alerts
                                           if alert_key(a["labels"])[1] in names})
            c.views.update(
                gauges=gauges,
                alerts=sorted({alert_key(labels) + (labels.get("severity"),) for labels, _ in fired
                               if alert_key(labels)[1] in names}),
                page={k: v for k, v in row.items() if k != "partitions"})
            if c.name == "paused":
                # The lag rule's own expression, short of its threshold.
                c.views["lag_rule"] = {labels.get("messaging_consumer_group_name"): v for labels, v in
                                       prom.query(lag_rule.rsplit(">", 1)[0])
                                       if labels.get("messaging_destination_name") == c.topic}

    def observe_one_shot(self, cases, bootstrap):
        """The audit (text and JSON) once over everything, --check per topic,
        and the sessions of the shared client id."""
        results = {}

        def run(key, *args):
            results[key] = one_shot(bootstrap, *args)
        jobs = [("text", "audit"), ("json", "audit", "--json"),
                ("sessions", "--client", "rdkafka", "sessions", "--json")]
        jobs += [(("check", c.name), "--topic", c.topic, "audit", "--check") for c in cases]
        threads = [threading.Thread(target=run, args=j) for j in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=150)
        audit = json.loads(results["json"][1])
        text = results["text"][1].split("\nsummary:", 1)[-1].splitlines()
        for c in cases:
            exit_code, _, err = results[("check", c.name)]
            row = next((r for r in audit.get("reconciled") or []
                        if (r["topic"], r["group"]) == (c.topic, c.group)), {})
            c.views.update(
                audit_json={"findings": sorted((f["kind"], f["group"], f["messages"])
                                               for f in audit["findings"] if f["topic"] == c.topic),
                            "reconciled": {k: v for k, v in row.items() if k != "partitions"}},
                audit_text=[x.strip() for x in text if c.topic in x],
                check=exit_code, check_lines=[x for x in err.splitlines() if "check:" in x])
        c = next(c for c in cases if c.name == "default-id")
        sessions = json.loads(results["sessions"][1])
        c.views["sessions"] = sorted(s["state"] for s in sessions)
        c.views["silent_sessions"] = [s["session_id"] for s in sessions if s["state"] == "silent"]

    def judge(self, c):
        e = c.expected()
        v = c.views
        # The applications did what the case is about, and lost nothing
        # but what the skip passed over.
        if c.shows:
            self.assertGreater(c.truth[c.shows], 0, c.truth)
        self.assertEqual(c.truth["lost"] > 0, c.shows == "lost", c.truth)
        self.assertEqual({s: v["gauges"].get("messages_" + s) for s in STATES}, e["states"], v["gauges"])
        self.assertEqual(v["gauges"].get("messages_consumed"), e["consumed"])
        if c.name != "killed":  # its last pass never said what it produced
            self.assertEqual(v["gauges"].get("messages_produced"), c.truth["produced"])
        # The page's row and the audit's agree with the gauges.
        for row in (v["page"], v["audit_json"]["reconciled"]):
            self.assertEqual({s: row.get(s) for s in STATES}, e["states"], row)
            self.assertEqual((row.get("state"), row.get("judged")), (e["state"], "offsets"), row)
        self.assertEqual({k for k, _, _ in v["audit_json"]["findings"]}, e["findings"],
                         v["audit_json"])
        for kind, group, n in v["audit_json"]["findings"]:
            self.assertTrue(any("%d message(s)" % n in x and WORDING[kind] in x for x in v["audit_text"]),
                            (kind, n, v["audit_text"]))
        self.assertEqual(v["check"], e["check"], v["check_lines"])
        # It fails for what the case holds (and a killed session), nothing else.
        self.assertEqual([x for x in v["check_lines"] if " session " not in x
                          and not any(WORDING[k] in x for k in e["findings"])], [], v["check_lines"])
        self.assertEqual({(a, n) for a, n, _ in v["alerts"]}, e["alerts"], v["alerts"])
        self.assertEqual(set(v["delivered"]), e["alerts"], v["delivered"])
        if c.name == "paused":
            self.assertGreater(v["lag_rule"].get(c.group, 0), GRACE_S, v["lag_rule"])
        if c.name == "default-id":
            # Closed at the end, and killed; the alert names the killed one.
            self.assertEqual(v["sessions"], ["ended", "silent"])
            self.assertEqual({a["labels"].get("session") for a in self.hook.alerts
                              if alert_key(a["labels"]) == ("TelvaneClientSilent", "rdkafka")},
                             set(v["silent_sessions"]))


def rule_expr(alert):
    """The one-line expression of a rule of the rule file."""
    with open(RULES) as f:
        return re.search(r"- alert: %s\n\s+expr: (.+)\n" % alert, f.read()).group(1)


def write_table(path, cases, delivered):
    with open(path + ".json", "w") as f:
        json.dump([{"case": c.name, "truth": c.truth, "views": c.views, "error": c.error}
                   for c in cases], f, indent=1, default=list)
    lines = ["| case | truth | gauges | alerts fired | audit | --check | page |", "|---|---|---|---|---|---|---|"]
    for c in cases:
        v = c.views
        g = ", ".join("%s %g" % (k[len("messages_"):] if k.startswith("messages_") else k, x)
                      for k, x in sorted(v.get("gauges", {}).items()) if x)
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            c.name, ", ".join("%s %s" % (k, n) for k, n in c.truth.items()
                              if n or k in ("produced", "consumed", "lost")), g or "-",
            (", ".join("%s (%s)" % (a, s) for a, _, s in v.get("alerts", [])) or "none")
            + "; to Alertmanager: " + (", ".join(a for a, _ in v.get("delivered", [])) or "nothing")
            + (" (%d s after the skip)" % v["delivered_s_after_skip"]
               if "delivered_s_after_skip" in v else ""),
            "; ".join(v.get("audit_text", [])) or "-",
            "%s %s" % (v.get("check"), "; ".join(x.split("check: ", 1)[-1] for x in v.get("check_lines", []))),
            v.get("page", {}).get("state") or v.get("page", {}).get("status")))
    lines.append("")
    lines.append("Delivered to Alertmanager: " + ", ".join(sorted(
        {"%s %s" % alert_key(a["labels"]) for a in delivered})))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    unittest.main()
