"""Reader groups of 1, 2 and 4 readers against one reader alone, all on one
stream of clients that key their records by topic-partition, one reader of
each group restarted mid-run: the queries docs/reader.md gives for a group
("Readers in a group") over the readers' /metrics equal the lone reader's.
Run by CTest with TELVANE_READER, TELVANE_MOCK and TELVANE_PLUGIN set."""
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from serving_reader import ServingReader  # noqa: E402
from reader_test import encode  # noqa: E402
from confluent_kafka import Consumer, Producer, TopicPartition  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

READER = os.environ["TELVANE_READER"]
MOCK = os.environ["TELVANE_MOCK"]
PLUGIN = os.environ["TELVANE_PLUGIN"]
DATA, MON, PARTS, MON_PARTS = "gdata", "gmon", 8, 4

# A client that delivers and is then killed (its session never ends).
KILLED = r"""
import sys, time
from confluent_kafka import Producer
p = Producer(dict(a.split("=", 1) for a in sys.argv[1:]))
for i in range(40):
    p.produce("%s", b"x", partition=i %% %d)
p.flush(10)
print("delivered", flush=True)
time.sleep(120)
""" % (DATA, PARTS)


def record_key(topic, partition):
    return topic.encode() + b"\0" + str(partition).encode()


def labels_of(sample, *names):
    return tuple(sample.labels.get(n, "") for n in names)


def figures(bodies):
    """The group queries of docs/reader.md over expositions: sums by client,
    topic and group for the gaps and the reconciled counts, max by topic and
    group for the lag (compared as behind or not: it grows with the clock),
    min by client for "ended", max for "live", "silent" and the client's
    newest record."""
    sums, lag, ended, other, partial = {}, {}, {}, {}, 0
    topic_group = ("messaging_destination_name", "messaging_consumer_group_name")
    summed = {"telvane_sequence_gaps": ("messaging_client_id",),
              "telvane_messages_produced": ("messaging_destination_name",),
              "telvane_messages_consumed": topic_group,
              "telvane_messages_not_yet_consumed": topic_group,
              "telvane_messages_missing": topic_group,
              "telvane_messages_surplus": topic_group}
    for body in bodies:
        for fam in text_string_to_metric_families(body):
            for s in fam.samples:
                if s.name in summed:
                    k = (s.name,) + labels_of(s, *summed[s.name])
                    sums[k] = sums.get(k, 0) + s.value
                elif s.name == "telvane_consumer_lag_seconds":
                    k = labels_of(s, *topic_group)
                    lag[k] = max(lag.get(k, 0), s.value)
                elif s.name == "telvane_client_last_record_timestamp_seconds":
                    k = ("last",) + labels_of(s, "messaging_client_id")
                    other[k] = max(other.get(k, 0), s.value)
                elif s.name == "telvane_client_state":
                    k = labels_of(s, "messaging_client_id", "state")
                    if k[1] == "ended":
                        ended[k] = min(ended.get(k, 1), s.value)
                    else:
                        other[k] = max(other.get(k, 0), s.value)
                elif s.name == "telvane_reader_partial":
                    partial = max(partial, s.value)
    return {"sums": sums, "behind": {k: v > 0 for k, v in lag.items()},
            "states": {**ended, **other}, "partial": partial}


class ReaderGroups(unittest.TestCase):
    def setUp(self):
        self.mock = subprocess.Popen([MOCK, "%s:%d" % (DATA, PARTS), "%s:%d" % (MON, MON_PARTS)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.bootstrap = self.mock.stdout.readline().strip()
        self.assertTrue(self.bootstrap, "mock cluster did not start")
        self.common = {"bootstrap.servers": self.bootstrap, "plugin.library.paths": PLUGIN,
                       "tessarine.telvane.topic": MON, "tessarine.telvane.publishms": "200",
                       "tessarine.telvane.key": "topic-partition"}
        self.readers, self.killed = [], None

    def tearDown(self):
        for r in self.readers:
            r.proc.terminate()
        for r in self.readers:
            r.stop(wait_s=30)
        if self.killed and self.killed.poll() is None:
            self.killed.kill()
            self.killed.wait(timeout=10)
        self.mock.stdin.close()
        self.mock.wait(timeout=30)
        self.mock.stdout.close()

    def round(self, name, count):
        """A producer of count messages over every partition, then two
        groups: one consumes all the topic holds, the other half of each
        partition, and stops. Each consumes from every partition: a reader
        of a group knows a consumer group on a topic only from its records
        of the reader's partitions."""
        p = Producer(dict(self.common, **{"client.id": name + "-p"}))
        for i in range(count):
            p.produce(DATA, b"v" * (i % 9), partition=i % PARTS)
            p.poll(0)
        p.flush(20)
        del p
        for group, share in ((name + "-all", 1), (name + "-half", 2)):
            c = Consumer(dict(self.common, **{"client.id": group + "-c", "group.id": group,
                                              "auto.offset.reset": "earliest"}))
            want = {k: c.get_watermark_offsets(TopicPartition(DATA, k), timeout=10)[1] // share
                    for k in range(PARTS)}
            got = dict.fromkeys(want, 0)
            c.subscribe([DATA])
            deadline = time.monotonic() + 30
            while got != want and time.monotonic() < deadline:
                m = c.poll(0.2)
                if m is not None and not m.error() and got[m.partition()] < want[m.partition()]:
                    got[m.partition()] += 1
                    if got[m.partition()] == want[m.partition()]:
                        c.pause([TopicPartition(DATA, m.partition())])
            self.assertEqual(got, want, group)
            c.close()

    def crafted_gap(self, client="gappy", key=record_key("other", 5)):
        """A producer session that lost its record 2 (a sequence gap), its
        records with the given key."""
        p = Producer({"bootstrap.servers": self.bootstrap})
        base = dict(client_type=1, client_id=client, session_id="7" * 32, topic="other",
                    partition=5, publish_interval_ms=1000, count=1, size=1,
                    timestamp=int(time.time() * 1000), window=1234)
        for seq in (0, 1, 3):
            p.produce(MON, encode(dict(base, sequence=seq, session_end=seq == 3)), key=key)
        p.flush(10)

    def start(self, group):
        args = ["--from-beginning", "--grace", "2s"]
        if group:
            args += ["--reader-group", group, "-X", "session.timeout.ms=6000",
                     "-X", "heartbeat.interval.ms=1000", "-X", "auto.commit.interval.ms=200"]
        r = ServingReader(READER, self.bootstrap, MON, args, keep_stderr=True)
        self.readers.append(r)
        return r

    @staticmethod
    def reading(r):
        """The monitoring partitions a reader of a group last said it reads."""
        said = [re.search(r"reads (?:%s partitions ([0-9, ]+)|no partition)$" % MON, x)
                for x in list(r.lines)]
        said = [m for m in said if m]
        return {int(x) for x in (said[-1].group(1) or "").split(", ") if x} if said else None

    def shared(self, group):
        """Whether the group's readers have shared out every partition."""
        seen = [self.reading(r) for r in group]
        if any(s is None for s in seen):
            return False
        return sum(len(s) for s in seen) == MON_PARTS and set().union(*seen) == set(range(MON_PARTS))

    def test_groups_of_readers_answer_as_one_reader(self):
        self.round("early", 400)
        self.crafted_gap()
        alone = self.start(None)
        groups = {n: [self.start("readers%d" % n) for _ in range(n)] for n in (1, 2, 4)}
        deadline = time.monotonic() + 60
        while not all(self.shared(g) for g in groups.values()) and time.monotonic() < deadline:
            time.sleep(0.3)
        self.assertTrue(all(self.shared(g) for g in groups.values()),
                        [[r.lines for r in g] for g in groups.values()])
        # Mid-run: one reader of each group restarted while clients write,
        # and a client killed.
        self.killed = subprocess.Popen([sys.executable, "-c", KILLED] +
                                       ["%s=%s" % kv for kv in dict(self.common, **{"client.id": "killed"}).items()],
                                       stdout=subprocess.PIPE, text=True)
        for g in groups.values():
            g[-1].stop()
        self.round("late", 200)
        for g in groups.values():
            g[-1].start()
        self.assertEqual(self.killed.stdout.readline().strip(), "delivered")
        time.sleep(1)  # a pass of its records
        self.killed.send_signal(signal.SIGKILL)
        self.killed.wait(timeout=10)
        self.killed.stdout.close()

        def scrape(rs):
            bodies = [r.get("/metrics") for r in rs]
            return None if None in bodies else figures(bodies)
        want = got = None
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline:
            want = scrape([alone])
            got = {n: scrape(g) for n, g in groups.items()}
            done = want and want["states"].get(("killed", "silent")) == 1
            if done and all(v == want for v in got.values()):
                break
            time.sleep(1)
        self.assertIsNotNone(want)
        # The lone reader's answers are those of the stream.
        sums = want["sums"]
        self.assertEqual(sums[("telvane_sequence_gaps", "gappy")], 1)
        self.assertEqual(sums[("telvane_messages_produced", DATA)], 640)
        self.assertEqual(sums[("telvane_messages_consumed", DATA, "early-all")], 400)
        self.assertGreater(sums[("telvane_messages_missing", DATA, "early-half")], 0)
        self.assertEqual(want["states"][("early-p", "ended")], 1)
        self.assertGreater(want["states"][("last", "killed")], 0)
        for n, g in groups.items():
            print("readers %d: %s" % (n, differences(got[n], want)), file=sys.stderr)
        for n, g in groups.items():
            self.assertEqual(got[n], want, "%d reader(s): %s; partitions %s" % (
                n, differences(got[n], want), [self.reading(r) for r in g]))
        self.assertEqual(want["partial"], 0)

        # Records without their key, or with another topic-partition's:
        # the group says its figures are partial and gives no gaps for
        # those sessions (their other records may be on other readers).
        self.crafted_gap("nokey", None)
        self.crafted_gap("wrongkey", record_key("other", 6))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            want = scrape([alone])
            got = {n: scrape(g) for n, g in groups.items()}
            if want and all(v and v["partial"] == 1 for v in got.values()):
                break
            time.sleep(1)
        self.assertEqual(want["sums"][("telvane_sequence_gaps", "nokey")], 1)
        self.assertEqual(want["sums"][("telvane_sequence_gaps", "wrongkey")], 1)
        for n, v in got.items():
            self.assertEqual(v["partial"], 1, n)
            self.assertNotIn(("telvane_sequence_gaps", "nokey"), v["sums"], n)
            self.assertNotIn(("telvane_sequence_gaps", "wrongkey"), v["sums"], n)
            self.assertEqual(v["sums"][("telvane_sequence_gaps", "gappy")], 1, n)


def differences(got, want):
    """What a group's figures say that the lone reader's do not."""
    if got is None:
        return "no answer"
    out = []
    for part in ("sums", "behind", "states"):
        for k in sorted(set(got[part]) | set(want[part]), key=str):
            if got[part].get(k) != want[part].get(k):
                out.append("%s %s" % ("/".join(map(str, k)), "%s (alone %s)" % (got[part].get(k), want[part].get(k))))
    if got["partial"] != want["partial"]:
        out.append("partial %s" % got["partial"])
    return "; ".join(out) or "as alone"


if __name__ == "__main__":
    unittest.main()
