"""The test cluster (kafka_cluster) behaves as a Kafka broker does where
librdkafka 2.0.2's mock cluster (mock_cluster) does not: producers keep
their messages' create times, and read_committed consumers never receive
messages of aborted or still open transactions. The same transactional
story runs on both; the mock's answers are checked as the control. Run by
CTest with TELVANE_CLUSTER and TELVANE_MOCK set; the clients are Debian's
python3-confluent-kafka, on Debian's librdkafka."""
import os
import subprocess
import time
import unittest
import uuid

from confluent_kafka import (OFFSET_BEGINNING, TIMESTAMP_CREATE_TIME, TIMESTAMP_LOG_APPEND_TIME,
                             Consumer, KafkaError, Producer, TopicPartition)

CLUSTER = os.environ["TELVANE_CLUSTER"]
MOCK = os.environ["TELVANE_MOCK"]
TOPIC = "txn"
PARTITIONS = 2
# Create times a day in the past, one apart: a broker's stamp cannot pass
# for them.
BASE_MS = int(time.time() * 1000) - 86400000


class Story:
    """A transactional producer writes six transactions of 20 messages over
    two partitions, the third and sixth aborted, then leaves a seventh
    open; readers read from the beginning to the end after each step. The
    seventh is committed; an eighth is left open and its producer fenced by
    a second one with the same transactional id, which commits a ninth.
    Message i has value i and create time BASE_MS + i."""

    def __init__(self, bootstrap):
        self.bootstrap = bootstrap
        self.next = 0
        self.reports = []  # (error, timestamp, value) of every delivery report
        self.committed, self.aborted, self.open = [], [], []
        tid = "story-" + uuid.uuid4().hex
        p1 = self.producer(tid)
        for t in range(6):
            self.transaction(p1, 20, commit=t % 3 != 2)
        p1.begin_transaction()
        self.seventh = self.produce(p1, 10)
        p1.flush(10)
        self.after_open = self.read_both()
        p1.commit_transaction(10)
        self.committed += self.seventh
        self.after_commit = self.read_both()
        p1.begin_transaction()
        self.eighth = self.produce(p1, 6)
        self.aborted += self.eighth
        p1.flush(10)
        p2 = self.producer(tid)  # fences p1: its open transaction is aborted
        self.transaction(p2, 4, commit=True)
        self.after_fence = self.read_both()
        for p in (p1, p2):
            p.flush(10)

    def producer(self, tid):
        def report(err, msg):
            self.reports.append((err, msg.timestamp(), int(msg.value())))
        p = Producer({"bootstrap.servers": self.bootstrap, "transactional.id": tid,
                      "on_delivery": report})
        p.init_transactions(10)
        p.list_topics(TOPIC, timeout=10)
        return p

    def produce(self, p, n):
        values = list(range(self.next, self.next + n))
        self.next += n
        for v in values:
            p.produce(TOPIC, value=b"%d" % v, partition=v % PARTITIONS, timestamp=BASE_MS + v)
        return values

    def transaction(self, p, n, commit):
        p.begin_transaction()
        values = self.produce(p, n)
        p.flush(10)  # every message acknowledged before the end
        if commit:
            p.commit_transaction(10)
            self.committed += values
        else:
            p.abort_transaction(10)
            self.aborted += values

    def read_both(self):
        """What each reader got, beside the committed and all messages so far."""
        got = {level: self.read(level) for level in ("read_committed", "read_uncommitted")}
        return dict(got, committed=sorted(self.committed), produced=list(range(self.next)))

    def read(self, isolation):
        """(value, timestamp) of every message from the beginning to the end
        (or the last stable offset) of each partition, bounded at 20 s."""
        c = Consumer({"bootstrap.servers": self.bootstrap, "group.id": "r-" + uuid.uuid4().hex,
                      "isolation.level": isolation, "enable.partition.eof": True,
                      "enable.auto.commit": False, "fetch.wait.max.ms": 50})
        c.list_topics(TOPIC, timeout=10)  # leaders known: no wait to assign
        c.assign([TopicPartition(TOPIC, p, OFFSET_BEGINNING) for p in range(PARTITIONS)])
        got, ends = [], set()
        deadline = time.monotonic() + 20
        while len(ends) < PARTITIONS and time.monotonic() < deadline:
            m = c.poll(0.2)
            if m is None:
                continue
            if m.error():
                if m.error().code() != KafkaError._PARTITION_EOF:
                    raise AssertionError("%s: %s" % (isolation, m.error()))
                ends.add(m.partition())
                continue
            got.append((int(m.value()), m.timestamp()))
        c.close()
        if len(ends) < PARTITIONS:
            raise AssertionError("%s: not read to the end in 20 s" % isolation)
        return got


def values(got):
    return sorted(v for v, _ in got)


def start(*command):
    proc = subprocess.Popen(list(command) + ["%s:%d" % (TOPIC, PARTITIONS)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    bootstrap = proc.stdout.readline().strip()
    assert bootstrap, command[0] + " did not start"
    return proc, bootstrap


class KafkaCluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Partitions led by other brokers than the transactions' coordinator.
        cls.proc, bootstrap = start(CLUSTER, "--brokers", "3")
        cls.story = Story(bootstrap)

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(10)

    def test_read_committed_receives_exactly_the_committed_messages(self):
        s = self.story
        for name, step in self.steps():
            with self.subTest(name):
                self.assertEqual(values(step["read_committed"]), step["committed"])
        self.assertNotIn(s.seventh[0], s.after_open["committed"])
        self.assertIn(s.seventh[0], s.after_commit["committed"])
        self.assertFalse(set(s.eighth) & set(s.after_fence["committed"]))
        self.assertEqual((len(s.committed), len(s.aborted)), (94, 46))

    def test_read_uncommitted_receives_every_message(self):
        for name, step in self.steps():
            with self.subTest(name):
                self.assertEqual(values(step["read_uncommitted"]), step["produced"])
        self.assertEqual(self.story.next, 140)

    def test_messages_keep_their_create_times(self):
        s = self.story
        self.assertEqual(len(s.reports), s.next)
        for err, ts, v in s.reports:
            self.assertIsNone(err)
            self.assertEqual(ts, (TIMESTAMP_CREATE_TIME, BASE_MS + v), "delivery report of %d" % v)
        for level in ("read_committed", "read_uncommitted"):
            for v, ts in s.after_fence[level]:
                self.assertEqual(ts, (TIMESTAMP_CREATE_TIME, BASE_MS + v), "%s %d" % (level, v))

    def steps(self):
        s = self.story
        return [("seventh open", s.after_open), ("seventh committed", s.after_commit),
                ("eighth fenced, ninth committed", s.after_fence)]


class Mock202Control(unittest.TestCase):
    """The same story on librdkafka 2.0.2's mock: what the test cluster
    exists for."""

    @classmethod
    def setUpClass(cls):
        cls.proc, bootstrap = start(MOCK)
        cls.story = Story(bootstrap)

    @classmethod
    def tearDownClass(cls):
        cls.proc.stdin.close()
        cls.proc.wait(10)

    def test_read_committed_receives_aborted_and_open_transactions(self):
        s = self.story
        for step in (s.after_open, s.after_commit, s.after_fence):
            self.assertEqual(values(step["read_committed"]), step["produced"])

    def test_delivery_reports_carry_the_brokers_stamp_consumers_the_create_time(self):
        s = self.story
        for err, ts, v in s.reports:
            self.assertIsNone(err)
            self.assertEqual(ts, (TIMESTAMP_LOG_APPEND_TIME, 1234), "delivery report of %d" % v)
        for v, ts in s.after_fence["read_uncommitted"]:
            self.assertEqual(ts, (TIMESTAMP_CREATE_TIME, BASE_MS + v), "message %d" % v)


if __name__ == "__main__":
    unittest.main(verbosity=2)
