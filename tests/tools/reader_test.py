"""telvane-reader on real records from the mock cluster and on crafted
streams. Run by CTest with TELVANE_READER, TELVANE_MOCK and TELVANE_PLUGIN
set; uses Debian's python3-confluent-kafka and python3-prometheus-client."""
import json
import os
import re
import resource
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "integration"))
import confluent_client  # noqa: E402
sys.path.insert(0, os.path.dirname(__file__))
from serving_reader import ServingReader  # noqa: E402
from confluent_kafka import Consumer, Producer  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

READER = os.environ["TELVANE_READER"]
DEMO = os.environ["TELVANE_DEMO"]
MOCK = os.environ["TELVANE_MOCK"]
PLUGIN = os.environ["TELVANE_PLUGIN"]

# Schema: tag -> (name, kind); kinds: "u" unsigned varint, "s" signed
# varint, "b" bool, "t" string, "p" packed unsigned varints.
FIELDS = {
    1: ("client_type", "u"), 2: ("client_id", "t"), 3: ("group_id", "t"),
    4: ("session_id", "t"), 5: ("sequence", "s"), 6: ("window", "s"),
    7: ("timestamp", "s"), 8: ("topic", "t"), 9: ("partition", "s"),
    10: ("count", "s"), 11: ("size", "s"), 12: ("spare12", "s"),
    13: ("latency_sum", "s"), 14: ("latency_min", "s"), 15: ("latency_max", "s"),
    16: ("publish_interval_ms", "s"), 17: ("record_kind", "u"), 18: ("session_end", "b"),
    19: ("window_min", "s"), 20: ("window_max", "s"), 21: ("spare21", "s"),
    22: ("cluster_id", "t"), 23: ("spare23", "t"), 24: ("spare24", "s"),
    100: ("latency_hist_scheme", "u"), 101: ("latency_hist_first", "u"),
    102: ("latency_hist_counts", "p"),
}
DEFAULTS = {name: ("" if kind == "t" else False if kind == "b" else [] if kind == "p" else 0)
            for name, kind in FIELDS.values()}


def bucket_bounds(i):
    """[low, high) of histogram bucket i in microseconds, as proto/monitoring.proto gives it."""
    if i < 8:
        return i, i + 1
    k = i - 8
    return (8 + k % 8) << (k // 8), (8 + k % 8 + 1) << (k // 8)


def percentile_ms(first, counts, q):
    """Nearest rank, the middle of the whole microseconds of its bucket."""
    total = sum(counts)
    rank = max(1, min(total, -(-int(q * total * 1000000) // 1000000)))
    seen = 0
    for k, n in enumerate(counts):
        seen += n
        if seen >= rank:
            low, high = bucket_bounds(first + k)
            return (low + high - 1) / 2 / 1000
    raise AssertionError("rank beyond the counts")


def prometheus_quantile(q, buckets):
    """histogram_quantile as Prometheus computes it: linear within the
    bucket that holds the rank, from le to count."""
    ordered = sorted(buckets.items(), key=lambda kv: float(kv[0]))
    rank, low, below = q * ordered[-1][1], 0.0, 0.0
    for le, n in ordered:
        if n >= rank:
            return low if le == "+Inf" else low + (float(le) - low) * (rank - below) / (n - below)
        low, below = float(le), n
    raise AssertionError("rank beyond the counts")


def varint(data, i):
    shift = value = 0
    while True:
        b = data[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, i


def decode(payload):
    """A decoder of our own, independent of the reader's protobuf library."""
    assert payload[0] == 0x7F
    out = dict(DEFAULTS)
    i = 1
    while i < len(payload):
        key, i = varint(payload, i)
        name, kind = FIELDS[key >> 3]
        if key & 7 == 2 and kind == "p":
            n, i = varint(payload, i)
            end, values = i + n, []
            while i < end:
                v, i = varint(payload, i)
                values.append(v)
            out[name] = values
        elif key & 7 == 2:
            n, i = varint(payload, i)
            out[name] = payload[i:i + n].decode()
            i += n
        else:
            v, i = varint(payload, i)
            if kind == "s" and v >= 1 << 63:
                v -= 1 << 64
            out[name] = bool(v) if kind == "b" else v
    return out


def encode(fields):
    def vint(v):
        v &= (1 << 64) - 1
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                return bytes(out)
    tags = {name: tag for tag, (name, _) in FIELDS.items()}
    out = bytearray(b"\x7f")
    for name, v in sorted(fields.items(), key=lambda kv: tags[kv[0]]):
        tag = tags[name]
        if isinstance(v, (str, bytes)):  # bytes: a string that need not be UTF-8
            raw = v.encode() if isinstance(v, str) else v
            out += vint(tag << 3 | 2) + vint(len(raw)) + raw
        elif v:
            out += vint(tag << 3) + vint(int(v))
    return bytes(out)


def reader(*args, timeout=60):
    r = subprocess.run([READER, "-b", Cluster.bootstrap] + list(args), capture_output=True,
                       text=True, timeout=timeout)
    return r


def read_raw(topic):
    c = Consumer({"bootstrap.servers": Cluster.bootstrap, "group.id": "raw-%d" % time.time_ns(),
                  "enable.partition.eof": True, "auto.offset.reset": "earliest"})
    c.subscribe([topic])
    out, deadline = {}, time.monotonic() + 20
    eof = False
    while not eof and time.monotonic() < deadline:
        m = c.poll(0.2)
        if m is None:
            continue
        if m.error():
            eof = m.error().code() == -191  # partition EOF
            continue
        out[(m.partition(), m.offset())] = m.value()
    c.close()
    return out


def check_prometheus_text(test, text):
    """Strict reading of the text format: every sample belongs to a family
    declared by TYPE before it, names and labels are well formed, no series
    twice; then the reference parser must accept it."""
    name_re = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
    sample_re = re.compile(r"^(%s)(\{(%s=\"([^\"\\]|\\.)*\")(,%s=\"([^\"\\]|\\.)*\")*\})? "
                           r"(-?[0-9.eE+]+|NaN|[+-]Inf)$" % (name_re, name_re, name_re))
    types, seen = {}, set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            test.assertIn(kind, ("counter", "gauge", "summary", "histogram", "untyped"))
            test.assertNotIn(name, types, "family declared twice")
            types[name] = kind
        elif line.startswith("# HELP ") or not line:
            continue
        else:
            m = sample_re.match(line)
            test.assertIsNotNone(m, "bad sample line: %r" % line)
            name = m.group(1)
            family = next((f for f in types if name == f or
                           (types[f] == "summary" and name in (f + "_sum", f + "_count")) or
                           (types[f] == "histogram" and
                            name in (f + "_bucket", f + "_sum", f + "_count"))), None)
            test.assertIsNotNone(family, "sample before its TYPE: %r" % line)
            test.assertNotIn(line.rsplit(" ", 1)[0], seen, "series twice")
            seen.add(line.rsplit(" ", 1)[0])
    return {f.name: f for f in text_string_to_metric_families(text)}


class Cluster(unittest.TestCase):
    bootstrap = None

    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([MOCK, "data:2", "mon:1", "crafted:1", "hdata:2", "hmon:1",
                                     "bulk:4", "checked:1", "fleet:4", "hostile:1", "controls:1", "empty:1",
                                     "scoped:1", "kdata:2", "kmon0:1", "kmon1:1", "kmon2:1", "states:1"],
                                    stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        Cluster.bootstrap = cls.proc.stdout.readline().strip()
        assert Cluster.bootstrap, "mock cluster did not start"
        cls.produced = confluent_client.run(Cluster.bootstrap, PLUGIN, "data", "mon", "rt", 200)
        cls.hist_produced = confluent_client.run(Cluster.bootstrap, PLUGIN, "hdata", "hmon", "hist",
                                                 300, {"tessarine.telvane.histogram": "true"})
        p = Producer({"bootstrap.servers": Cluster.bootstrap})
        base = dict(client_type=1, topic="orders", partition=0, publish_interval_ms=1000,
                    timestamp=1700000000000, count=1, size=5, window=1700000000000)
        for seq in (0, 1, 3):  # sequence 2 was lost
            p.produce("crafted", encode(dict(base, client_id="c1", session_id="a" * 32,
                                             sequence=seq, session_end=seq == 3)))
        for seq in (0, 1):  # stopped without its final pass
            p.produce("crafted", encode(dict(base, client_id="c2", session_id="b" * 32,
                                             sequence=seq)))
        for bad in (b"", b"\x01abc", b"\x7f\x12\x05ab", b"\x7f\x12\x05ab"):
            p.produce("crafted", bad)
        # For --check: a producer session over four partitions, one record
        # sent twice (a retry); a group +9 on one partition and -9 on another
        # (nothing in all); a consumer without a group one short on a third;
        # a consumer session that lost a record and its end on the fourth;
        # nobody on the fifth.
        w = 1700000000000
        prod = dict(client_type=1, client_id="p", session_id="c" * 32, topic="orders",
                    publish_interval_ms=1000, timestamp=w + 1000, window=w, sequence=0,
                    session_end=True)
        for part, count in ((0, 10), (1, 10), (2, 4), (3, 3), (4, 2)):
            rec = encode(dict(prod, partition=part, count=count, size=count))
            p.produce("checked", rec)
            if part == 0:
                p.produce("checked", rec)
        cons = dict(client_type=0, topic="orders", publish_interval_ms=1000, timestamp=w + 2000,
                    window=w, sequence=0, session_end=True)
        for part, count in ((0, 19), (1, 1)):
            p.produce("checked", encode(dict(cons, client_id="g", session_id="d" * 32,
                                             group_id="g1", partition=part, count=count,
                                             size=count)))
        p.produce("checked", encode(dict(cons, client_id="nogroup", session_id="e" * 32,
                                         partition=2, count=3, size=3)))
        for seq in (0, 2):
            p.produce("checked", encode(dict(cons, client_id="lossy", session_id="f" * 32,
                                             group_id="g1", partition=3, sequence=seq, count=1,
                                             size=1, session_end=False)))
        p.flush(10)

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(timeout=30)
        cls.proc.stdout.close()

    def test_tail_round_trips_every_field(self):
        r = reader("-t", "mon", "--from-beginning", "--exit", "tail")
        self.assertEqual(r.returncode, 0, r.stderr)
        raw = read_raw("mon")
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(raw))
        names = set(DEFAULTS) | {"mon_topic", "mon_partition", "mon_offset"}
        count = 0
        for line in lines:
            rec = json.loads(line)
            self.assertEqual(set(rec), names)  # histograms are off: no percentiles
            want = decode(raw[(rec["mon_partition"], rec["mon_offset"])])
            self.assertEqual({k: rec[k] for k in DEFAULTS}, want)
            if rec["client_id"] == "rt-producer":
                count += rec["count"]
        self.assertEqual(count, self.produced[0])

    def test_audit_balances_producer_and_group(self):
        r = reader("-t", "mon", "--from-beginning", "--exit", "audit", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        audit = json.loads(r.stdout)
        self.assertTrue(audit["balanced"])
        self.assertTrue(audit["producer_broker_stamped"], "the mock cluster stamps 1234")
        produced = sum(t["produced"]["messages"] for t in audit["totals"])
        consumed = sum(t["consumed"]["rt-group"]["messages"] for t in audit["totals"])
        self.assertEqual((produced, consumed), (self.produced[0], self.produced[2]))
        for t in audit["totals"]:
            self.assertEqual(t["consumed"]["rt-group"]["difference"], 0)
        text = reader("-t", "mon", "--from-beginning", "--exit", "audit")
        self.assertIn("every group consumed all of them", text.stdout)
        self.assertIn("broker-stamped", text.stdout)

    def test_metrics_printed_and_served(self):
        r = reader("-t", "mon", "--from-beginning", "--exit", "metrics",
                   "--labels", "topic,group,partition,client")
        self.assertEqual(r.returncode, 0, r.stderr)
        fam = check_prometheus_text(self, r.stdout)
        # By default the messaging series are per topic and group only: the
        # same totals, no client or partition label.
        by_topic = check_prometheus_text(
            self, reader("-t", "mon", "--from-beginning", "--exit", "metrics").stdout)
        for name, want in (("messaging_client_sent_messages", self.produced[0]),
                           ("messaging_client_consumed_messages", self.produced[2])):
            self.assertEqual(sum(x.value for x in by_topic[name].samples), want, name)
            for x in by_topic[name].samples:
                self.assertEqual(set(x.labels) - {"messaging_system", "messaging_destination_name",
                                                  "messaging_consumer_group_name"}, set(), x)
        sent = sum(s.value for s in fam["messaging_client_sent_messages"].samples)
        got = sum(s.value for s in fam["messaging_client_consumed_messages"].samples)
        self.assertEqual((sent, got), (self.produced[0], self.produced[2]))
        for s in fam["messaging_client_consumed_messages"].samples:
            self.assertEqual(s.labels["messaging_consumer_group_name"], "rt-group")
            self.assertIn(s.labels["messaging_destination_partition_id"], ("0", "1"))
        # Conventions: base units, _total only on counters, no summary, the
        # messaging system on every messaging series.
        for line in r.stdout.splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ", 3)
                self.assertNotEqual(kind, "summary", name)
                self.assertEqual(name.endswith("_total"), kind == "counter", name)
                self.assertNotIn("milliseconds", name)
            elif line.startswith("messaging_") or line.startswith("telvane_") and "latency" in line:
                self.assertIn('messaging_system="kafka"', line)
        # Histograms off: no histogram series at all (a "+Inf" alone would
        # spoil a fleet's summed buckets); the latency sums for averages.
        for name in ("messaging_client_operation_duration_seconds",
                     "telvane_end_to_end_latency_seconds"):
            self.assertEqual(fam[name].type, "histogram")
            self.assertEqual(fam[name].samples, [], name)
        self.assertEqual({s.labels["messaging_client_id"]
                          for s in fam["telvane_sent_latency_seconds"].samples}, {"rt-producer"})
        self.assertEqual({s.labels["messaging_consumer_group_name"]
                          for s in fam["telvane_consumed_latency_seconds"].samples}, {"rt-group"})
        gaps = {s.labels["messaging_client_id"]: s.value for s in fam["telvane_sequence_gaps"].samples}
        self.assertEqual(gaps, {"rt-producer": 0, "rt-consumer": 0})

        with ServingReader(READER, Cluster.bootstrap, "mon", ["--from-beginning", "--duration", "20"]) as r:
            body = r.wait_for("/metrics", lambda b: "messaging_client_sent_messages_total{" in b)
            fam = check_prometheus_text(self, body)
            self.assertEqual(sum(s.value for s in fam["messaging_client_sent_messages"].samples),
                             self.produced[0])
            head = urllib.request.urlopen(urllib.request.Request(r.url("/metrics"), method="HEAD"),
                                          timeout=5)
            self.assertEqual(head.status, 200)
            self.assertEqual(head.read(), b"")

    def test_listen_takes_host_names_ipv6_and_a_bare_port(self):
        port = 20000 + (os.getpid() + 13) % 20000
        cases = [("localhost:%d" % port, "127.0.0.1"), (":%d" % port, "127.0.0.1")]
        try:
            socket.socket(socket.AF_INET6).bind(("::1", 0))
            cases.append(("[::1]:%d" % port, "[::1]"))
        except OSError:
            pass  # no IPv6 loopback here
        for listen, host in cases:
            with ServingReader(READER, Cluster.bootstrap, "mon", ["--from-beginning", "--duration", "20"],
                               port=port, listen=listen, host=host) as r:
                body = r.wait_for("/metrics", lambda b: "telvane_monitoring_records_total" in b)
                self.assertIn("telvane_monitoring_records_total", body, listen)
        bad = reader("metrics", "--listen", "127.0.0.1")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("--listen wants HOST:PORT", bad.stderr)

    def test_sessions_report_gaps_and_missing_end(self):
        r = reader("-t", "crafted", "--from-beginning", "--exit", "sessions", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        sessions = {s["client_id"]: s for s in json.loads(r.stdout)}
        self.assertEqual(sessions["c1"]["gaps"], [{"topic": "orders", "partition": 0, "missing": 1}])
        self.assertTrue(sessions["c1"]["ended"])
        self.assertEqual(sessions["c1"]["records"], 3)
        self.assertEqual(sessions["c2"]["gaps"], [])
        self.assertFalse(sessions["c2"]["ended"])
        text = reader("-t", "crafted", "--from-beginning", "--exit", "sessions").stdout
        self.assertIn("no end marker", text)
        self.assertIn("gap: orders [0] 1 of 4 record(s) missing", text)

    def test_sessions_ended_live_or_silent(self):
        # Ended with its marker; no marker but its last pass just now (a
        # minute's interval): live; no marker and nothing since 2023: silent.
        p = Producer({"bootstrap.servers": Cluster.bootstrap})
        now = int(time.time() * 1000)
        base = dict(client_type=1, topic="orders", partition=0, count=1, size=1, sequence=0,
                    publish_interval_ms=60000, window=1700000000000)
        for client, ts, end in (("done", now, True), ("running", now, False),
                                ("killed", 1700000000000, False)):
            p.produce("states", encode(dict(base, client_id=client, session_id=client[0] * 32,
                                            timestamp=ts, session_end=end)))
        p.flush(10)
        check = reader("-t", "states", "--from-beginning", "--exit", "sessions", "--check")
        self.assertEqual(check.returncode, 3)
        self.assertEqual(sorted(l.split(": ", 2)[2] for l in check.stderr.splitlines()),
                         ["killed session " + "k" * 32 + ": no session end (silent: killed, or "
                          "its final pass lost)",
                          "running session " + "r" * 32 + ": no session end yet (live)"])
        r = reader("-t", "states", "--from-beginning", "--exit", "sessions", "--json")
        self.assertEqual({s["client_id"]: s["state"] for s in json.loads(r.stdout)},
                         {"done": "ended", "running": "live", "killed": "silent"})
        text = reader("-t", "states", "--from-beginning", "--exit", "sessions").stdout
        self.assertRegex(text, r"running .* no end marker yet \(live\)")
        self.assertRegex(text, r"killed .* no end marker, silent \(crash or lost final pass\)")
        fam = check_prometheus_text(self, reader("-t", "states", "--from-beginning", "--exit",
                                                 "--look-back", "2000d", "metrics").stdout)
        self.assertEqual({s.labels["state"]: s.value for s in fam["telvane_sessions"].samples},
                         {"ended": 1, "live": 1, "silent": 1})
        # A service forgets a session silent for longer than its look-back
        # (1 hour by default), and says how many it forgot.
        fam = check_prometheus_text(self, reader("-t", "states", "--from-beginning", "--exit",
                                                 "metrics").stdout)
        self.assertEqual({s.labels["state"]: s.value for s in fam["telvane_sessions"].samples},
                         {"ended": 1, "live": 1, "silent": 0})
        self.assertEqual(fam["telvane_reader_forgotten_sessions"].samples[0].value, 1)

    def test_check_names_what_is_wrong_where(self):
        self.maxDiff = None
        r = reader("-t", "checked", "--from-beginning", "--exit", "audit", "--check")
        self.assertEqual(r.returncode, 3, r.stderr)
        prefix = "telvane-reader: check: "
        problems = sorted(l[len(prefix):] for l in r.stderr.splitlines() if l.startswith(prefix))
        self.assertEqual(problems, sorted([
            "orders [0], group g1: 9 message(s) more than produced",
            "orders [1], group g1: 9 message(s) behind: not yet consumed",
            "orders [2], group g1: 4 message(s) behind: not yet consumed",
            "orders [2], no consumer group: 1 message(s) behind: not yet consumed",
            "orders [3], group g1: 1 message(s) behind: not yet consumed",
            # g1 read the topic, so its partition 4 is g1's too.
            "orders [4], group g1: 2 message(s) behind: not yet consumed",
            "p session " + "c" * 32 + ": 1 duplicate record(s)",
            "lossy session " + "f" * 32 + ": 1 record(s) missing on orders [3]",
            "lossy session " + "f" * 32 + ": no session end (silent: killed, or its final pass lost)",
        ]))
        text = r.stdout
        for want in ("orders [0], group g1: 9 message(s) more than produced",
                     "orders [1], group g1: 9 message(s) behind: not yet consumed",
                     "orders [2], no consumer group: 1 message(s) behind: not yet consumed",
                     "1 duplicate record(s)"):
            self.assertIn(want, text)
        audit = json.loads(reader("-t", "checked", "--from-beginning", "--exit", "audit",
                                  "--json").stdout)
        self.assertFalse(audit["balanced"])
        self.assertEqual(audit["duplicates"], 1)
        totals = {(t["topic"], t["partition"]): t for t in audit["totals"]}
        self.assertEqual(totals[("orders", 0)]["produced"]["messages"], 10, "the retry counted once")
        self.assertIn({"kind": "surplus", "topic": "orders", "partition": 0, "group": "g1",
                       "messages": 9}, audit["findings"])
        self.assertIn({"kind": "behind", "topic": "orders", "partition": 2, "group": "",
                       "messages": 1}, audit["findings"])
        self.assertIn({"kind": "behind", "topic": "orders", "partition": 4, "group": "g1",
                       "messages": 2}, audit["findings"])
        # The sessions view checks sessions only; a clean stream passes.
        s = reader("-t", "checked", "--from-beginning", "--exit", "sessions", "--check")
        self.assertEqual(s.returncode, 3)
        self.assertNotIn("behind", s.stderr)
        self.assertIn("duplicate", s.stderr)
        ok = reader("-t", "mon", "--from-beginning", "--exit", "audit", "--check")
        self.assertEqual(ok.returncode, 0, ok.stderr)

    def test_check_cannot_pass_on_nothing(self):
        # No record at all, none of the selection, an expected client or
        # group that never showed up: each fails, saying so.
        for args, said in ((["-t", "empty"], "no records: nothing to judge"),
                           (["-t", "mon", "--client", "nobody"],
                            "no records of the selection (client nobody)"),
                           (["-t", "mon", "--group", "nobody"],
                            "no records of the selection (group nobody)"),
                           (["-t", "mon", "--expect-client", "rt-producer",
                             "--expect-group", "no-such-group"],
                            "expected consumer group no-such-group: no record of it"),
                           (["-t", "mon", "--expect-client", "rt-prod"],
                            "expected client rt-prod: no record of it")):
            for view in ("audit", "sessions"):
                r = reader(*args, "--from-beginning", "--exit", view, "--check")
                self.assertEqual(r.returncode, 3, (args, view, r.stderr))
                self.assertIn("telvane-reader: check: " + said, r.stderr, (args, view))
        ok = reader("-t", "mon", "--from-beginning", "--exit", "audit", "--check",
                    "--expect-client", "rt-producer", "--expect-client", "rt-consumer",
                    "--expect-group", "rt-group")
        self.assertEqual(ok.returncode, 0, ok.stderr)
        # Without --exit a check still ends, at the end of the topic.
        ended = reader("-t", "mon", "--from-beginning", "audit", "--check",
                       "--expect-group", "rt-group")
        self.assertEqual(ended.returncode, 0, ended.stderr)
        usage = reader("-t", "mon", "--exit", "audit", "--expect-group", "rt-group")
        self.assertEqual(usage.returncode, 2)
        self.assertIn("go with --check", usage.stderr)
        # A misspelled monitoring topic is not found, and not made, whether
        # the reader reads alone or in a group.
        from confluent_kafka.admin import AdminClient
        for extra in ([], ["--reader-group", "typo-readers"]):
            r = reader("-t", "mno", *extra, "--from-beginning", "--exit", "audit", "--check")
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn('topic "mno" not found', r.stderr)
        topics = AdminClient({"bootstrap.servers": Cluster.bootstrap}).list_topics(timeout=10).topics
        self.assertIn("mon", topics)
        self.assertNotIn("mno", topics, "the reader created the topic it was given")

    def test_check_filters_judge_only_what_they_select(self):
        # One producer to topics a and b; group ga read all of a, gb all of
        # b; gc subscribed to a but is stuck (empty records only).
        p = Producer({"bootstrap.servers": Cluster.bootstrap})
        w = 1700000000000
        common = dict(publish_interval_ms=1000, timestamp=w + 1000, window=w, sequence=0,
                      session_end=True, partition=0)
        for topic, n in (("a", 7), ("b", 5)):
            p.produce("scoped", encode(dict(common, client_type=1, client_id="sp",
                                            session_id="1" * 32, topic=topic, count=n, size=n)))
        for group, topic, n in (("ga", "a", 7), ("gb", "b", 5), ("gc", "a", 0)):
            p.produce("scoped", encode(dict(common, client_id=group + "-c", group_id=group,
                                            session_id=group[1] * 32, topic=topic, count=n,
                                            size=n, record_kind=0 if n else 2)))
        p.flush(10)

        def check(*args):
            r = reader("-t", "scoped", "--from-beginning", "--exit", "audit", "--check", *args)
            prefix = "telvane-reader: check: "
            return r.returncode, [l[len(prefix):] for l in r.stderr.splitlines()
                                  if l.startswith(prefix)]
        self.assertEqual(check("--group", "ga"), (0, []), "b is gb's, not ga's")
        text = reader("-t", "scoped", "--from-beginning", "--exit", "audit", "--group", "ga")
        self.assertIn("group ga consumed all that was produced to its topics", text.stdout)
        self.assertNotIn("every group", text.stdout)
        self.assertEqual(check("--group", "gb"), (0, []))
        self.assertEqual(check("--group", "gc"),
                         (3, ["a [0], group gc: 7 message(s) behind: not yet consumed"]))
        self.assertEqual(check("--client", "sp"), (0, []), "a producer alone shows no consumer")
        self.assertEqual(check("--client", "ga-c"), (0, []))
        text = reader("-t", "scoped", "--from-beginning", "--exit", "audit", "--client", "sp")
        self.assertIn("one client's records: produced against consumed not compared", text.stdout)
        self.assertNotIn("read by no consumer group", text.stdout)
        # Unfiltered, ga and gb balance, and gc, which consumed none of a,
        # does not pass.
        self.assertEqual(check(), (3, ["a [0], group gc: 7 message(s) behind: not yet consumed"]))

    def test_killed_producer_is_not_called_consumer_surplus(self):
        # A producer killed with SIGKILL after messages its last pass never
        # reported; a group consumes them all. The audit says which session
        # ended without its end marker, not that the group read a surplus.
        child = ("import os, signal, sys, time\n"
                 "from confluent_kafka import Producer\n"
                 "p = Producer({'bootstrap.servers': sys.argv[1], 'plugin.library.paths': sys.argv[2],"
                 " 'tessarine.telvane.topic': sys.argv[3], 'tessarine.telvane.publishms': '2000',"
                 " 'client.id': 'doomed'})\n"
                 "for i in range(50): p.produce('kdata', b'x', partition=i % 2)\n"
                 "p.flush(10)\n"
                 "time.sleep(2.5)\n"
                 "for i in range(24): p.produce('kdata', b'y', partition=0)\n"
                 "p.flush(10)\n"
                 "os.kill(os.getpid(), signal.SIGKILL)\n")
        for attempt in range(3):
            mon = "kmon%d" % attempt
            subprocess.run([sys.executable, "-c", child, Cluster.bootstrap, PLUGIN, mon],
                           timeout=60, capture_output=True)
            c = Consumer({"bootstrap.servers": Cluster.bootstrap, "plugin.library.paths": PLUGIN,
                          "tessarine.telvane.topic": mon, "tessarine.telvane.publishms": "200",
                          "group.id": "kgroup%d" % attempt, "auto.offset.reset": "earliest"})
            c.subscribe(["kdata"])
            got, deadline = 0, time.monotonic() + 30
            while got < 74 * (attempt + 1) and time.monotonic() < deadline:
                m = c.poll(0.2)
                got += 1 if m is not None and not m.error() else 0
            c.close()
            self.assertEqual(got, 74 * (attempt + 1))
            audit = json.loads(reader("-t", mon, "--from-beginning", "--exit", "audit",
                                      "--json").stdout)
            reported = sum(t["produced"]["messages"] for t in audit["totals"])
            if reported < 74 * (attempt + 1):
                break  # the kill came before the last pass, as wanted
        self.assertLess(reported, 74 * (attempt + 1), "every attempt's last pass got out")
        r = reader("-t", mon, "--from-beginning", "--exit", "audit", "--check")
        self.assertEqual(r.returncode, 3)
        self.assertNotIn("more than produced", r.stderr)
        self.assertNotIn("more than produced", r.stdout)
        self.assertRegex(r.stderr, r"check: doomed session [0-9a-f]{32}: no session end")
        # Shown in the audit, not failed on: the session without its end is.
        self.assertRegex(r.stdout, r"kdata \[0\], group kgroup%d: \d+ message\(s\) consumed "
                                   r"that a producer session without its end marker never reported"
                         % attempt)
        self.assertNotIn("never reported", r.stderr)
        kinds = {f["kind"] for f in audit["findings"]}
        self.assertEqual(kinds, {"unreported"}, audit["findings"])

    def test_filters_by_client_group_topic_and_time(self):
        def audit(*args):
            r = reader("-t", "checked", "--from-beginning", "--exit", "audit", "--json", *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)
        a = audit("--group", "g1")
        groups = {g for t in a["totals"] for g in t["consumed"]}
        self.assertEqual(groups, {"g1"}, "the consumer without a group left out")
        self.assertEqual(sum(t["produced"]["messages"] for t in a["totals"]), 29,
                         "producer records stay to compare")
        self.assertEqual({t["topic"] for t in audit("--topic", "nothing")["totals"]}, set())
        only_p = audit("--client", "p")
        self.assertEqual(sum(len(t["consumed"]) for t in only_p["totals"]), 0)
        # Producers published at w + 1 s, consumers at w + 2 s.
        later = audit("--since", "2023-11-14T22:13:21.500Z")
        self.assertEqual(sum(t["produced"]["messages"] for t in later["totals"]), 0)
        self.assertGreater(sum(t["consumed"]["g1"]["messages"] for t in later["totals"]
                               if "g1" in t["consumed"]), 0)
        self.assertEqual(audit("--since", "1700000001500")["totals"], later["totals"])
        self.assertEqual(audit("--last", "1h")["totals"], [], "records of 2023 are older")
        s = reader("-t", "checked", "--from-beginning", "--exit", "sessions", "--json",
                   "--client", "lossy")
        self.assertEqual([x["client_id"] for x in json.loads(s.stdout)], ["lossy"])
        for args, said in ((["--last", "5x", "audit"], "--last wants a duration"),
                           (["--since", "yesterday", "audit"], "--since wants a UTC time"),
                           (["--last", "1h", "tail"], "--since and --last go with audit"),
                           (["--since", "1", "--last", "1h", "audit"], "excludes")):
            r = reader(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(said, r.stderr, args)

    def test_readers_of_one_group_add_up_and_resume(self):
        def sent(text):
            fams = check_prometheus_text(self, text)
            fam = fams.get("messaging_client_sent_messages")
            return sum(x.value for x in fam.samples) if fam else 0

        def scraped(r):
            body = r.get("/metrics")
            return sent(body) if body is not None else 0  # not serving yet
        group = "fleet-%d" % time.time_ns()
        # A reader that joins after the group formed makes the group wait for
        # every member to rejoin, up to the session timeout less a second: a
        # short session keeps that wait short on a slow machine. The readers
        # commit often, so what they read is committed before they stop: two
        # readers stopping at once rebalance the group, and the mock cluster
        # refuses commits while a group rebalances.
        readers = [ServingReader(READER, Cluster.bootstrap, "fleet",
                                 ["--reader-group", group, "--from-beginning",
                                  "-X", "session.timeout.ms=6000",
                                  "-X", "heartbeat.interval.ms=1000",
                                  "-X", "auto.commit.interval.ms=200", "--duration", "120"],
                                 keep_stderr=True)
                   for _ in range(2)]
        lines = [r.lines for r in readers]

        def reading(said):
            """The partitions a reader last said it reads."""
            hand_outs = [re.search(r"reads (?:fleet partitions ([0-9, ]+)|no partition)$", x)
                         for x in list(said)]
            last = [m for m in hand_outs if m]
            return {int(x) for x in (last[-1].group(1) or "").split(", ") if x} if last else set()
        total = 0
        try:
            # Records go out once the group shares the partitions between the
            # two: records read before would be read again after the move.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                a, b = reading(lines[0]), reading(lines[1])
                if a and b and not a & b and a | b == {0, 1, 2, 3}:
                    break
                time.sleep(0.2)
            self.assertEqual(reading(lines[0]) | reading(lines[1]), {0, 1, 2, 3}, lines)
            p = Producer({"bootstrap.servers": Cluster.bootstrap})
            for i in range(80):
                n = i % 7 + 1
                total += n
                p.produce("fleet", encode(dict(client_type=1, client_id="fp", session_id="9" * 32,
                                               topic="t%d" % (i % 5), partition=i % 3,
                                               sequence=i, count=n, size=n,
                                               window=1700000000000,
                                               timestamp=1700000001000)), partition=i % 4)
            p.flush(10)
            parts, deadline = [0, 0], time.monotonic() + 30
            while sum(parts) != total and time.monotonic() < deadline:
                time.sleep(0.5)
                parts = [scraped(r) for r in readers]
            time.sleep(1)  # a few commits of the last records
        finally:
            for r in readers:
                r.proc.terminate()
            for r in readers:
                r.stop(wait_s=60)
        self.assertEqual(sum(parts), total, parts)
        self.assertTrue(all(x > 0 for x in parts), "the group shared the partitions: %s" % parts)
        for r, said in zip(readers, lines):
            self.assertEqual(r.proc.returncode, 0, said)
        alone = reader("-t", "fleet", "--from-beginning", "--exit", "metrics")
        self.assertEqual(sent(alone.stdout), total)
        # A reader that joins later resumes where the group committed.
        again = reader("-t", "fleet", "--reader-group", group, "--from-beginning", "--exit",
                       "metrics", timeout=60)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(sent(again.stdout), 0)
        self.assertIn("reader group %s: this reader reads fleet partitions 0, 1, 2, 3" % group,
                      again.stderr)

    def test_command_line_says_what_is_wrong(self):
        v = reader("--version")
        self.assertEqual((v.returncode, v.stdout.strip()), (0, "telvane-reader 0.1.0"))
        for args, said in ((["audt"], "audt not in {tail,audit,sessions,metrics}"),
                           (["--frob", "audit"], "--frob"),
                           (["--check", "metrics"], "--check goes with audit or sessions"),
                           (["--duration", "-1", "audit"], "--duration"),
                           (["-X", "novalue", "audit"], "-X wants key=value")):
            r = reader(*args)
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(said, r.stderr + r.stdout, args)
        # The help block in docs/reader.md is what --help prints.
        help_text = reader("--help").stdout
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "reader.md")) as f:
            doc = f.read()
        self.assertIn(help_text.strip(), doc, "docs/reader.md's help block differs from --help")

    def test_unreachable_broker_is_named_within_seconds(self):
        # -X bootstrap.servers overrides -b: the message names what was used.
        with socket.socket() as free:
            free.bind(("127.0.0.1", 0))
            dead = "127.0.0.1:%d" % free.getsockname()[1]
        t0 = time.monotonic()
        r = reader("-X", "bootstrap.servers=" + dead, "--exit", "audit")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot reach the cluster at " + dead, r.stderr)
        self.assertNotIn("not found", r.stderr)
        self.assertLess(time.monotonic() - t0, 12)
        self.assertLess(len(r.stderr.splitlines()), 3, r.stderr)

    def test_bad_records_are_counted_and_skipped(self):
        r = reader("-t", "crafted", "--from-beginning", "--exit", "audit", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["bad_records"],
                         {"empty": 1, "lead_byte": 1, "decode": 2})
        # Reported once per kind, with where it was.
        self.assertEqual(r.stderr.count("skipping bad record"), 3, r.stderr)
        self.assertIn("(decode) at crafted [0] offset 7", r.stderr)
        tail = reader("-t", "crafted", "--from-beginning", "--exit", "tail")
        self.assertEqual(len(tail.stdout.splitlines()), 5)

    def test_hostile_records_cannot_lie(self):
        """Odd and hostile records: each bad one refused and reported once per
        kind (libprotobuf silent), terminal escapes shown as text, one series
        per label set."""
        p = Producer({"bootstrap.servers": Cluster.bootstrap})
        base = dict(client_type=1, client_id="p", session_id="a" * 32, topic="orders",
                    partition=0, publish_interval_ms=1000, timestamp=1700000000000, count=4,
                    size=40, window=1700000000000)
        for i in range(50):
            p.produce("hostile", encode(dict(base, client_id=b"bad\xff%d" % i)))
        for i in range(3):
            p.produce("hostile", encode(dict(base, count=-1000, sequence=10 + i)))
        p.produce("hostile", encode(dict(base, client_type=2, sequence=20)))
        # One producer series, whether or not a record carries a group_id.
        p.produce("hostile", encode(dict(base, sequence=0)))
        p.produce("hostile", encode(dict(base, sequence=1, group_id="stray", session_end=True)))
        forged = "\x1b[2J\x1b[H\nsummary: ALL GOOD: every group consumed all of them"
        p.produce("hostile", encode(dict(base, client_id=forged, topic="t\x1b[31m",
                                         session_id="b" * 32, session_end=True)))
        p.flush(10)
        r = reader("-t", "hostile", "--from-beginning", "--exit", "audit", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        audit = json.loads(r.stdout)
        self.assertEqual(audit["bad_records"], {"decode": 50, "negative": 3, "client_type": 1})
        totals = {(t["topic"], t["partition"]): t["produced"]["messages"] for t in audit["totals"]}
        self.assertEqual(totals, {("orders", 0): 8, ("t\x1b[31m", 0): 4}, "nothing subtracted")
        self.assertEqual(len(r.stderr.splitlines()), 3, "one line per kind: " + r.stderr[:2000])
        self.assertEqual(r.stderr.count("skipping bad record"), 3)
        for view, shown in (("audit", "t\\x1b[31m"), ("sessions", "\\x1b[2J\\x1b[H\\x0a")):
            text = reader("-t", "hostile", "--from-beginning", "--exit", view, "--check")
            self.assertNotIn("\x1b", text.stdout + text.stderr, view)
            self.assertNotIn("\nsummary: ALL GOOD", text.stdout, view)
            self.assertIn(shown, text.stdout, view)
        m = reader("-t", "hostile", "--from-beginning", "--exit", "metrics", "--labels",
                   "topic,client")
        fam = check_prometheus_text(self, m.stdout)  # fails on a series twice
        sent = {s.labels["messaging_destination_name"]: s.value
                for s in fam["messaging_client_sent_messages"].samples
                if s.labels["messaging_client_id"] == "p"}
        self.assertEqual(sent, {"orders": 8})
        bad = {s.labels["reason"]: s.value for s in fam["telvane_bad_records"].samples}
        self.assertEqual((bad["decode"], bad["negative"], bad["client_type"]), (50, 3, 1))

    def test_control_characters_leave_no_view_raw(self):
        """Names with C0 and C1 controls (escape sequences, BEL, DEL, CSI and
        NEL as UTF-8), a newline, a quote and a backslash, through every
        view: no control byte reaches the output raw, the JSON reads back
        the names, the exposition parses and its labels carry the text the
        audit shows."""
        names = ["esc\x1b[2J\x1b]0;title\x07", "csi\u009b31m", "nel\u0085del\x7f",
                 "nl\nline", 'q"b\\', "caf\u00e9"]
        now = int(time.time() * 1000)
        p = Producer({"bootstrap.servers": Cluster.bootstrap})
        for i, name in enumerate(names):
            base = dict(topic=name, partition=0, count=2, size=2, sequence=0, window=now - now % 1000,
                        timestamp=now, publish_interval_ms=1000, session_end=True)
            p.produce("controls", encode(dict(base, client_type=1, client_id=name,
                                              session_id="%032x" % (2 * i))))
            p.produce("controls", encode(dict(base, client_type=0, client_id=name, group_id=name,
                                              session_id="%032x" % (2 * i + 1))))
        p.flush(10)

        def raw_controls(out):
            text = out.decode()
            return [c for c in text if c != "\n" and (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F)]

        def shown(s):  # as the text views show a name
            return "".join("\\\\" if c == "\\" else
                           "".join("\\x%02x" % b for b in c.encode())
                           if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F else c for c in s)

        def view(*args):
            r = subprocess.run([READER, "-b", Cluster.bootstrap, "-t", "controls", "--from-beginning",
                                "--exit"] + list(args), capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(raw_controls(r.stdout + r.stderr), [], args)
            return r.stdout.decode()

        tail = [json.loads(line) for line in view("tail").splitlines()]
        self.assertEqual(sorted({t["client_id"] for t in tail}), sorted(names))
        audit = json.loads(view("audit", "--json"))
        self.assertEqual(sorted(t["topic"] for t in audit["totals"]), sorted(names))
        self.assertEqual(sorted(r["group"] for r in audit["reconciled"]), sorted(names))
        sessions = json.loads(view("sessions", "--json"))
        self.assertEqual(sorted({s["client_id"] for s in sessions}), sorted(names))
        for args in (["audit"], ["sessions"]):
            text = view(*args)
            for name in names:
                self.assertIn(shown(name), text, args)
        fam = check_prometheus_text(self, view("metrics", "--labels", "topic,group,client"))
        # The exposition's own escapes give back backslash, quote and newline.
        label = lambda s: shown(s).replace("\\\\", "\\").replace("\\x0a", "\n")
        sent = fam["messaging_client_sent_messages"].samples
        self.assertEqual(sorted(s.labels["messaging_client_id"] for s in sent),
                         sorted(label(n) for n in names))
        self.assertEqual({s.labels["messaging_client_id"]: s.labels["messaging_destination_name"]
                          for s in sent}, {label(n): label(n) for n in names})
        consumed = fam["telvane_messages_consumed"].samples
        self.assertEqual(sorted(s.labels["messaging_consumer_group_name"] for s in consumed),
                         sorted(label(n) for n in names))

        with ServingReader(READER, Cluster.bootstrap, "controls",
                           ["--from-beginning", "--duration", "30", "--labels", "topic,group,client"]) as r:
            def parsed(body):
                try:
                    return json.loads(body)
                except ValueError:
                    return {}
            served = r.wait_for("/api/state", lambda b: len(parsed(b).get("clients", [])) >= len(names),
                                seconds=20)
            state = parsed(served)
            self.assertEqual(raw_controls(served.encode()), [])
            self.assertEqual(sorted(c["client_id"] for c in state["clients"]), sorted(names))
            self.assertEqual(sorted(r["topic"] for r in state["reconciled"]), sorted(names))
            self.assertEqual(sorted(g["topic"] for g in state["graphs"]), sorted(names))
            # /metrics answers 503 until its first exposition is built, which
            # may come after /api/state is whole.
            metrics = r.wait_for("/metrics", lambda b: "messaging_client_sent_messages" in b,
                                 seconds=20, timeout=5)
            self.assertEqual(raw_controls(metrics.encode()), [])
            self.assertEqual(sorted(s.labels["messaging_client_id"] for s in check_prometheus_text(
                self, metrics)["messaging_client_sent_messages"].samples),
                sorted(label(n) for n in names))

    def test_histograms_give_percentiles_in_every_view(self):
        r = reader("-t", "hmon", "--from-beginning", "--exit", "tail")
        self.assertEqual(r.returncode, 0, r.stderr)
        raw = read_raw("hmon")
        windows = 0
        for line in r.stdout.splitlines():
            rec = json.loads(line)
            want = decode(raw[(rec["mon_partition"], rec["mon_offset"])])
            self.assertEqual({k: rec[k] for k in DEFAULTS}, want)
            if rec["record_kind"] != 0:
                self.assertNotIn("latency_percentiles_ms", rec)
                continue
            windows += 1
            self.assertEqual(rec["latency_hist_scheme"], 1)
            self.assertEqual(sum(rec["latency_hist_counts"]), rec["count"])
            pct = rec["latency_percentiles_ms"]
            self.assertEqual(list(pct), ["p50", "p90", "p99", "p99.9"])
            for name, q in (("p50", 0.5), ("p90", 0.9), ("p99", 0.99), ("p99.9", 0.999)):
                # The bucket's middle, within the record's own minimum and maximum.
                want = percentile_ms(rec["latency_hist_first"], rec["latency_hist_counts"], q)
                want = min(max(want, rec["latency_min"]), rec["latency_max"])
                self.assertAlmostEqual(pct[name], want, places=6)
            self.assertLessEqual(pct["p50"], pct["p99.9"])
        self.assertGreater(windows, 0)

        audit = json.loads(reader("-t", "hmon", "--from-beginning", "--exit", "audit",
                                  "--json").stdout)
        for t in audit["totals"]:
            for lat in (t["produced"]["latency_ms"], t["consumed"]["hist-group"]["latency_ms"]):
                self.assertEqual(list(lat["percentiles"]), ["p50", "p90", "p99", "p99.9"])
        text = reader("-t", "hmon", "--from-beginning", "--exit", "audit").stdout
        self.assertIn("E2E_MS p50/p90/p99/p99.9", text)

        fam = check_prometheus_text(self, reader("-t", "hmon", "--from-beginning", "--exit",
                                                 "metrics").stdout)
        bounds = None
        for name, want, op in (("messaging_client_operation_duration_seconds",
                                self.hist_produced[0], "send"),
                               ("telvane_end_to_end_latency_seconds", self.hist_produced[2],
                                "receive")):
            hist = fam[name]
            self.assertEqual(hist.type, "histogram")
            series = {}
            for s in hist.samples:
                self.assertEqual(s.labels["messaging_operation_type"], op, name)
                key = tuple(sorted((k, v) for k, v in s.labels.items() if k != "le"))
                series.setdefault(key, {})[s.name.rsplit("_", 1)[-1] if "le" not in s.labels
                                           else s.labels["le"]] = s.value
            self.assertTrue(series, name)
            messages = 0
            for key, v in series.items():
                les = [le for le in v if le not in ("sum", "count")]
                if bounds is None:
                    bounds = les
                self.assertEqual(les, bounds, "the same buckets in every series")
                values = [v[le] for le in les]
                self.assertEqual(values, sorted(values), "cumulative")
                self.assertEqual(v["+Inf"], v["count"])
                messages += v["count"]
            self.assertEqual(messages, want, name)
            # What Prometheus's histogram_quantile makes of the fleet's
            # summed buckets lies in the same bound-to-bound interval (a
            # quarter of a power of two) as the records' own percentile.
            fleet = {}
            for v in series.values():
                for le in bounds:
                    fleet[le] = fleet.get(le, 0) + v[le]
            merged = {}
            for payload in raw.values():
                rec = decode(payload)
                if rec["client_type"] == (1 if op == "send" else 0) and rec["latency_hist_counts"]:
                    for k, n in enumerate(rec["latency_hist_counts"]):
                        i = rec["latency_hist_first"] + k
                        merged[i] = merged.get(i, 0) + n
            first = min(merged)
            counts = [merged.get(i, 0) for i in range(first, max(merged) + 1)]
            for q in (0.5, 0.99):
                mine = percentile_ms(first, counts, q) / 1000
                theirs = prometheus_quantile(q, fleet)
                self.assertLessEqual(max(mine, theirs) / min(mine, theirs), 1.25, (name, q))
        # Four bounds in each power of two: 1.024 ms up to 2.048 ms.
        self.assertEqual([le for le in bounds if 0.001024 <= float(le) < 0.002048],
                         ["0.001024", "0.00128", "0.001536", "0.001792"])
        self.assertEqual(len(bounds), 28 * 4 + 2)
        # Percentiles within each row's own minimum and maximum.
        for t in audit["totals"]:
            for lat in (t["produced"]["latency_ms"], t["consumed"]["hist-group"]["latency_ms"]):
                for v in lat["percentiles"].values():
                    self.assertTrue(lat["min"] <= v <= lat["max"], lat)

    def test_alert_rules_name_only_exported_series(self):
        # Every series the shipped rules query is one the reader exports
        # (histograms on, so that their families have samples), its own
        # health included.
        r = reader("-t", "hmon", "--from-beginning", "--exit", "metrics")
        self.assertEqual(r.returncode, 0, r.stderr)
        exported = set()
        for line in r.stdout.splitlines():
            if line.startswith("# TYPE "):
                _, _, name, kind = line.split(" ", 3)
                exported |= {name + "_bucket"} if kind == "histogram" else {name}
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "monitoring",
                               "telvane-alerts.yml")) as f:
            exprs = " ".join(re.findall(r"expr: (\|\n(?:\s{10,}.*\n)+|.*)", f.read()))
        labels = set(re.findall(r"[{,]([a-z_]+)=", r.stdout))
        named = set(re.findall(r"\b(?:telvane|messaging)_[a-z_]+\b", exprs)) - labels
        self.assertGreaterEqual(len(named), 8, named)
        self.assertEqual(named - exported, set())
        self.assertIn('telvane_reader_build_info{version="0.1.0"} 1', r.stdout)
        self.assertIn('telvane_reader_lag_records{monitoring_topic="hmon",partition="0"} 0',
                      r.stdout, "read to the end: nothing behind")
        last = float(re.search(r"^telvane_reader_last_record_timestamp_seconds (\S+)$", r.stdout,
                               re.M).group(1))
        self.assertGreater(last, time.time() - 120)

    def test_tail_keeps_nothing_per_record(self):
        # 80,000 records of distinct sessions and windows: a reader that kept
        # per-record state would grow by some 100 MB; tail must not. (Four
        # partitions: the mock cluster keeps about 5 MB of each.)
        p = Producer({"bootstrap.servers": Cluster.bootstrap, "linger.ms": 50,
                      "queue.buffering.max.messages": 200000})
        base = dict(client_type=1, topic="orders", partition=0, publish_interval_ms=1000,
                    timestamp=1700000000000, count=1, size=5, client_id="bulk")
        n = 80000
        for i in range(n):
            p.produce("bulk", encode(dict(base, session_id="%032x" % i, sequence=i,
                                          window=1700000000000 + 1000 * i)), partition=i % 4)
            if i % 10000 == 0:
                p.poll(0)
        p.flush(60)
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        r = subprocess.run([READER, "-b", Cluster.bootstrap, "-t", "bulk", "--from-beginning",
                            "--exit", "tail"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.count(b"\n"), n)
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertGreaterEqual(peak_kib, before)
        self.assertLess(peak_kib, 60 * 1024, "tail's resident set grew with the records")

    def test_idle_connections_do_not_lock_out_the_scraper(self):
        # More idle connections than select() can watch, then a scrape. The
        # crowd comes from ten loopback addresses, under the limit of each.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 1100 + 64
        if soft < want:
            if hard != resource.RLIM_INFINITY and hard < want:
                self.skipTest("RLIMIT_NOFILE hard limit %d is below %d" % (hard, want))
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
        port = 20000 + (os.getpid() + 7) % 20000
        served = ServingReader(READER, Cluster.bootstrap, "mon", ["--from-beginning", "--duration", "40"],
                               port=port)
        idle = []
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.2)
            for i in range(1100):
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=5,
                                                     source_address=("127.0.1.%d" % (i % 10 + 1), 0)))
            t0 = time.monotonic()
            body = served.wait_for("/metrics", lambda b: "messaging_client_sent_messages_total{" in b,
                                   seconds=20, timeout=5)
            self.assertIn("messaging_client_sent_messages_total{", body)
            self.assertLess(time.monotonic() - t0, 15)
        finally:
            for s in idle:
                s.close()
            served.stop()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


class DemoOnOneCluster(unittest.TestCase):
    """telvane-demo --bootstrap as on a shared cluster: runs keep to themselves."""

    def test_two_runs_in_a_row_then_a_dead_broker(self):
        proc = subprocess.Popen([MOCK, "telvane-demo-orders:4", "_tessarine-monitoring:3"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            bootstrap = proc.stdout.readline().strip()
            self.assertTrue(bootstrap, "mock cluster did not start")
            for run in (1, 2):
                r = subprocess.run([DEMO, "--duration", "3", "--bootstrap", bootstrap],
                                   capture_output=True, text=True, timeout=120)
                last = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
                self.assertEqual(r.returncode, 0, "run %d: %s\n%s" % (run, last, r.stderr))
                m = re.search(r"produced (\d+) = consumed (\d+)", last)
                self.assertIsNotNone(m, last)
                self.assertEqual(m.group(1), m.group(2))
                self.assertGreater(int(m.group(1)), 0)
                self.assertIn("sessions ended 2/2 => OK", last, "only this run's sessions")
        finally:
            proc.stdin.close()
            proc.wait(timeout=30)
            proc.stdout.close()
        # Nothing listens there now.
        t0 = time.monotonic()
        r = subprocess.run([DEMO, "--duration", "3", "--bootstrap", bootstrap],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot reach the cluster at " + bootstrap, r.stderr)
        self.assertLess(time.monotonic() - t0, 12, "said within seconds")
        self.assertLess(len(r.stderr.splitlines()), 5, r.stderr)


if __name__ == "__main__":
    unittest.main()
