"""An alert from the shipped rules to a receiver: Debian's prometheus
evaluating monitoring/telvane-alerts.yml on a serving reader, sending to
Debian's prometheus-alertmanager, which posts to a webhook of the test's.
A group that skips messages with a seek (lost to it) delivers
TelvaneMessagesSkipped with its labels, its count and its runbook; a group
paused for less than the grace period, which then catches up, delivers
nothing. Run by CTest with TELVANE_READER, TELVANE_MOCK and TELVANE_PLUGIN
set."""
import http.server
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

from confluent_kafka import Consumer, TopicPartition

import prometheus_test as pt

ALERTMANAGER = os.environ.get("ALERTMANAGER", "prometheus-alertmanager")
RULES = os.path.join(pt.ROOT, "monitoring", "telvane-alerts.yml")
GRACE_S = 20
SKIP_FROM, SKIP_TO = 100, 300  # per partition: offsets 100 to 299 skipped


class Webhook:
    """What Alertmanager posts, kept in .alerts."""

    def __init__(self):
        self.alerts, hook = [], self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                hook.alerts.extend(json.loads(body)["alerts"])
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass
        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Alertmanager:
    def __init__(self, webhook_port):
        self.dir = tempfile.mkdtemp(prefix="telvane-am-")
        self.port = pt.free_port()
        config = os.path.join(self.dir, "alertmanager.yml")
        with open(config, "w") as f:
            f.write("route:\n  receiver: hook\n  group_by: ['...']\n  group_wait: 1s\n"
                    "  group_interval: 1s\n  repeat_interval: 1h\nreceivers:\n  - name: hook\n"
                    "    webhook_configs:\n      - url: 'http://127.0.0.1:%d/'\n" % webhook_port)
        self.log = open(os.path.join(self.dir, "alertmanager.log"), "w")
        # No cluster listener: loopback only.
        self.proc = subprocess.Popen(
            [ALERTMANAGER, "--config.file=" + config, "--storage.path=" + self.dir + "/data",
             "--web.listen-address=127.0.0.1:%d" % self.port, "--cluster.listen-address=",
             "--log.level=warn"], stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

    def stop(self):
        pt.end(self.proc)
        self.log.close()
        subprocess.run(["rm", "-rf", self.dir], check=False)


class GroupApp:
    """One member of a group on a two-partition topic, counting what it
    consumed; with skip, it seeks each partition from SKIP_FROM to SKIP_TO;
    with pause_s, it pauses after 100 messages for that long."""

    def __init__(self, bootstrap, mon, topic, group, skip=False, pause_s=None):
        self.c = Consumer(pt.client_conf(bootstrap, mon, group + "-c",
                                         {"group.id": group, "auto.offset.reset": "earliest"}))
        self.topic, self.skip, self.pause_s = topic, skip, pause_s
        self.consumed, self.skipped, self.paused_for = 0, 0, None
        self.stopped = threading.Event()
        self.c.subscribe([topic])
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        deadline, resume = time.monotonic() + 200, None
        while not self.stopped.is_set() and time.monotonic() < deadline:
            if resume and time.monotonic() >= resume:
                self.c.resume(self.c.assignment())
                self.paused_for, resume = time.monotonic() - self.paused_at, None
            m = self.c.poll(0.1)
            if m is None or m.error():
                continue
            self.consumed += 1
            if self.skip and m.offset() == SKIP_FROM - 1:
                self.c.seek(TopicPartition(self.topic, m.partition(), SKIP_TO))
                self.skipped += SKIP_TO - SKIP_FROM
            if self.pause_s and self.consumed == 100:
                self.c.pause(self.c.assignment())
                self.paused_at = time.monotonic()
                resume = self.paused_at + self.pause_s
        self.c.close()

    def stop(self):
        self.stopped.set()
        self.thread.join(timeout=30)


class AlertDelivery(unittest.TestCase):
    def test_a_skip_is_delivered_and_a_short_pause_is_not(self):
        mon, skip_topic, pause_topic = "am-mon", "am-skip", "am-pause"
        mock = subprocess.Popen([pt.MOCK, skip_topic + ":2", pause_topic + ":2", mon + ":1"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bootstrap = mock.stdout.readline().strip()
        self.assertTrue(bootstrap, "mock cluster did not start")
        hook = Webhook()
        am = Alertmanager(hook.port)
        pt.GRACE_S = GRACE_S
        port = pt.free_port()
        reader = pt.Reader(bootstrap, mon, port)
        prom = pt.Prometheus({"telvane-reader": [port]}, rules=RULES, alertmanager=am.port)
        groups = []
        try:
            groups = [GroupApp(bootstrap, mon, skip_topic, "am-skipper", skip=True),
                      GroupApp(bootstrap, mon, pause_topic, "am-pauser", pause_s=GRACE_S / 2)]
            producers = [pt.ProducerApp(bootstrap, mon, t, t + "-p", 1000, 5)
                         for t in (skip_topic, pause_topic)]
            runs = [threading.Thread(target=p.run) for p in producers]
            for r in runs:
                r.start()
            for r in runs:
                r.join(timeout=60)
            for p in producers:
                p.close()
            skipper, pauser = groups
            # Grace, the rule's minute and Alertmanager's wait, with room.
            deadline = time.monotonic() + GRACE_S + 60 + 60
            while time.monotonic() < deadline and not any(
                    a["labels"]["alertname"] == "TelvaneMessagesSkipped" for a in hook.alerts):
                time.sleep(1)
            # The pauser caught up long before; a few seconds more for anything late.
            time.sleep(5)
            got = [(a["labels"]["alertname"], a["labels"].get("messaging_destination_name"),
                    a["labels"].get("messaging_consumer_group_name")) for a in hook.alerts
                   if a["status"] == "firing"]
            self.assertEqual(skipper.skipped, 2 * (SKIP_TO - SKIP_FROM))
            self.assertEqual(skipper.consumed, producers[0].acked - skipper.skipped)
            self.assertEqual(pauser.consumed, producers[1].acked)
            self.assertIsNotNone(pauser.paused_for)
            self.assertLess(pauser.paused_for, GRACE_S)
            self.assertEqual(set(got), {("TelvaneMessagesSkipped", skip_topic, "am-skipper")},
                             json.dumps(hook.alerts, indent=1))
            alert = next(a for a in hook.alerts if a["labels"]["alertname"] == "TelvaneMessagesSkipped")
            self.assertEqual(alert["labels"]["severity"], "critical")
            self.assertEqual(alert["annotations"]["summary"],
                             "%d message(s) of %s skipped by group am-skipper"
                             % (skipper.skipped, skip_topic))
            self.assertEqual(alert["annotations"]["runbook_url"],
                             "file:///usr/share/doc/telvane/runbook.md#telvanemessagesskipped")
        finally:
            for g in groups:
                g.stop()
            prom.stop()
            self.assertEqual(reader.stop(), 0, reader.lines)
            am.stop()
            hook.stop()
            mock.stdin.close()
            mock.wait(timeout=30)
            mock.stdout.close()


if __name__ == "__main__":
    unittest.main()
