"""The reader's dashboard in a real browser: Debian's chromium, headless,
driven by puppeteer-core (scripts/setup-browser) through dashboard_check.js,
while a producer and two consumer groups with the plug-in run on the mock
cluster, one group stuck halfway. The page must show what the reader's own
audit --json says, raise no console error, and show hostile ids as text.
Run by CTest with TELVANE_READER, TELVANE_MOCK, TELVANE_PLUGIN and
TELVANE_SCREENSHOTS set (screenshots are left there)."""
import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
os.environ.setdefault("TELVANE_DEMO", "")
from reader_test import encode  # noqa: E402
from serving_reader import ServingReader  # noqa: E402
from confluent_kafka import Consumer, Producer  # noqa: E402

READER = os.environ["TELVANE_READER"]
MOCK = os.environ["TELVANE_MOCK"]
PLUGIN = os.environ["TELVANE_PLUGIN"]
SHOTS = os.environ["TELVANE_SCREENSHOTS"]
CHROMIUM = os.environ.get("TELVANE_CHROMIUM", "/usr/bin/chromium")

MESSAGES = 400
STUCK_AT = 200  # the stuck group consumes this many, then polls no more
GRACE = "3s"
# Records from outside: none of this may become markup or script.
HOSTILE_TOPIC = '<img src=x onerror="window.__pwned=1">'
HOSTILE_GROUP = '"><script>window.__pwned=2</script>\x1b[2J'
HOSTILE_CLIENT = "</td><svg onload=window.__pwned=3>\u202e&amp;\\"
SHARED_CLIENT = "rdkafka"
# A record stamped at the end of time (2^63 - 1 ms), beyond what a date holds.
FUTURE_CLIENT = "far-future"


def as_shown(s):
    """An id as the page shows it: control and bidirectional formatting
    characters as \\u{XXXX}, the backslash doubled."""
    def one(c):
        o = ord(c)
        if c == "\\":
            return "\\\\"
        if o < 0x20 or 0x7F <= o <= 0x9F or o in (0x61C, 0x200E, 0x200F) or \
                0x2028 <= o <= 0x202E or 0x2066 <= o <= 0x2069:
            return "\\u{%04X}" % o
        return c
    return "".join(one(c) for c in s)


FIGURES = ("produced", "consumed", "behind", "skipped", "aborted", "unreported", "before_group",
           "surplus")


def figures(r):
    """A reconciled row's (or partition's) figures by state, as the page
    reads them; a reader without the states gives not yet consumed, missing
    and a status instead."""
    old = {"missing": "skipped", "behind": "behind", "surplus": "surplus", "ok": "ok"}
    f = {k: r.get(k, 0) for k in FIGURES}
    f["behind"] = r.get("behind", r.get("not_yet_consumed"))
    f["skipped"] = r.get("skipped", r.get("missing"))
    f["lag_seconds"] = r["lag_ms"] / 1000 if "lag_ms" in r else r.get("lag_seconds")
    f["state"] = r.get("state", old.get(r.get("status")))
    return f


def stuck_state(row):
    """What the stuck group's backlog is once past the grace period: behind
    where the reader knows the group's position (offsets: it is all still
    in Kafka), else skipped (judged by windows, or a reader without the
    states, which says missing)."""
    return "behind" if row.get("judged") == "offsets" else "skipped"


def node_modules():
    d = os.environ.get("TELVANE_BROWSER_MODULES")
    if d:
        return d
    out = subprocess.run([os.path.join(HERE, "..", "..", "scripts", "setup-browser")],
                         capture_output=True, text=True, timeout=240, check=True).stdout
    return os.path.join(out.strip(), "node_modules")


class Browser:
    def __init__(self):
        env = dict(os.environ, NODE_PATH=node_modules())
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "dashboard_check.js"), CHROMIUM,
                                      SHOTS], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)

    def ask(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the browser driver stopped"
        answer = json.loads(line)
        assert answer["ok"], answer.get("error")
        return answer

    def close(self):
        try:
            return self.ask(cmd="quit")
        finally:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)


def number(text):
    return float(text.replace(",", ""))


class Clients(threading.Thread):
    """A producer and two groups with the plug-in, at once: full-group
    consumes everything, stuck-group stops after STUCK_AT messages but
    stays up (its plug-in goes on reporting nothing more) until stop."""

    def __init__(self, bootstrap):
        super().__init__(daemon=True)
        self.bootstrap = bootstrap
        self.stop = threading.Event()
        self.counts = {"produced": 0, "full-group": 0, "stuck-group": 0}
        self.error = None

    def conf(self, **extra):
        c = {"bootstrap.servers": self.bootstrap, "plugin.library.paths": PLUGIN,
             "tessarine.telvane.topic": "mon", "tessarine.telvane.publishms": "200",
             "tessarine.telvane.histogram": "true"}
        c.update(extra)
        return c

    def consume(self, group, limit):
        c = Consumer(self.conf(**{"client.id": group + "-consumer", "group.id": group,
                                  "auto.offset.reset": "earliest"}))
        c.subscribe(["data"])
        deadline = time.monotonic() + 60
        while not self.stop.is_set() and time.monotonic() < deadline:
            if self.counts[group] >= limit:
                time.sleep(0.1)  # stuck: up, but taking nothing more
                continue
            m = c.poll(0.1)
            if m is not None and not m.error():
                self.counts[group] += 1
        c.close()

    def run(self):
        try:
            threads = [threading.Thread(target=self.consume, args=(g, n), daemon=True)
                       for g, n in (("full-group", MESSAGES), ("stuck-group", STUCK_AT))]
            for t in threads:
                t.start()
            p = Producer(self.conf(**{"client.id": "dash-producer"}))
            delivered = []
            for i in range(MESSAGES):
                p.produce("data", value=b"v" * (i % 40), partition=i % 2,
                          on_delivery=lambda err, msg: delivered.append(err is None))
                if i % 40 == 39:
                    p.poll(0)
                    time.sleep(0.3)  # a few passes long
            p.flush(30)
            self.counts["produced"] = sum(delivered)
            del p
            for t in threads:
                t.join(timeout=90)
        except Exception as e:  # noqa: BLE001 - reported by the test
            self.error = e


class StateStub(threading.Thread):
    """The reader's own page, fetched from a running reader, with the
    /api/state the test sets: a catch-up on the mock cluster is over in
    well under a second, too fast for a page that polls each second."""

    def __init__(self, page_from):
        super().__init__(daemon=True)
        stub = self
        self.state = None

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/api/state":
                    status, headers, body = 200, {"Content-Type": "application/json"}, \
                        json.dumps(stub.state).encode()
                else:
                    with urllib.request.urlopen(page_from.url(self.path), timeout=5) as r:
                        status, headers, body = r.status, dict(r.headers), r.read()
                self.send_response(status)
                for k in ("Content-Type", "Content-Security-Policy"):
                    if k in headers:
                        self.send_header(k, headers[k])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]

    def run(self):
        self.server.serve_forever(poll_interval=0.2)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.mock = subprocess.Popen([MOCK, "data:2", "mon:2"], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        cls.bootstrap = cls.mock.stdout.readline().strip()
        assert cls.bootstrap, "mock cluster did not start"
        cls.readers = {
            name: ServingReader(READER, cls.bootstrap, "mon",
                                ["--from-beginning", "--grace", GRACE, "--duration", "120"] + args)
            for name, args in (("all", []), ("stuck", ["--group", "stuck-group"]),
                               ("nothing", ["--topic", "no-such-topic"]),
                               ("producer", ["--client", "dash-producer"]))}
        for r in cls.readers.values():
            r.wait_for("/api/state", seconds=20)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.proc.kill()
        cls.browser.proc.wait(timeout=10)
        for r in cls.readers.values():
            r.stop()
        cls.mock.stdin.close()
        cls.mock.wait(timeout=30)
        cls.mock.stdout.close()

    def reader(self, *args):
        r = subprocess.run([READER, "-b", self.bootstrap, "-t", "mon", "--from-beginning", "--exit",
                            "--grace", GRACE] + list(args), capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def state(self, name):
        return json.loads(urllib.request.urlopen(self.readers[name].url("/api/state"),
                                                 timeout=5).read())

    def assert_rows_equal_audit(self, shown, audit, audit_started):
        """Every reconciled row of the audit on the page and nothing else,
        to the message; the lag as old as the time between the two."""
        # The page's figures are those of its last poll, at most a second
        # before the snapshot that follows the audit.
        slack = time.monotonic() - audit_started + 2
        want = {(r["topic"], r["group"]): r for r in audit["reconciled"]}
        got = {(r["topic"], r["group"]): r for r in shown["flows"]}
        self.assertEqual(set(got), set(want))
        for key, row in want.items():
            fields, f_want = got[key]["fields"], figures(row)
            for f in FIGURES:
                self.assertEqual(number(fields[f]), f_want[f], (key, f))
            self.assertEqual(fields["state"], f_want["state"], key)
            self.assertLessEqual(abs(number(fields["lag_seconds"]) - f_want["lag_seconds"]), slack, key)
            parts = {int(p["partition"]): p for p in got[key]["partitions"]}
            self.assertEqual(set(parts), {p["partition"] for p in row["partitions"]}, key)
            for p in row["partitions"]:
                for f in FIGURES:
                    self.assertEqual(number(parts[p["partition"]][f]), figures(p)[f], (key, p["partition"], f))

    def assert_colours_by_state(self, shown):
        """One colour per state, the same in the legend, each row and its
        badge; each state's count of rows in the legend."""
        legend = shown["legend"]
        colours = [v["colour"] for v in legend.values()]
        self.assertEqual(len(set(colours)), len(colours), legend)
        counts = {}
        for f in shown["flows"]:
            state = f["fields"]["state"]
            counts[state] = counts.get(state, 0) + 1
            self.assertEqual(f["colours"], [legend[state]["colour"]] * 2, (f["topic"], f["group"]))
        self.assertEqual({k: v["count"] for k, v in legend.items() if v["count"]}, counts)

    def assert_steps_in_progress_not_drawn(self, shown):
        """No rate is drawn for a step whose passes may still be coming:
        it would end every graph in a false drop while producers run."""
        for g in shown["graphs"]:
            for p in g["paths"]:
                drawn = [i for i, v in enumerate(p["values"]) if v is not None]
                if drawn:
                    end = g["end_ms"] - (len(p["values"]) - 1 - drawn[-1]) * g["step_ms"]
                    self.assertLessEqual(end, shown["now_ms"] - 1000, (g["topic"], p["series"]))

    def test_page_shows_the_catch_up_progress(self):
        """While catching up the page shows the progress against the ends
        known at the start, which only grows, and not records_behind,
        which here goes up and down as the fetches see ends move; once
        caught up, nothing of it."""
        done = json.loads(self.readers["all"].wait_for("/api/state", lambda b: json.loads(b)["caught_up"],
                                                       seconds=20))
        self.assertTrue(done["caught_up"])
        self.assertEqual(done["progress"]["percent"], 100)
        stub = StateStub(self.readers["all"])
        stub.start()
        self.addCleanup(stub.stop)
        head = "Catching up with the monitoring topic mon: "
        # records_behind, progress (growing, as served), what the page says
        cases = [
            (0, (0, 0, 0, None), "finding where its partitions end."),
            (373000, (600000, 0, 0, None), "0.0 % read (0 of 600,000 record(s))."),
            (595000, (600000, 150000, 25, 9), "25.0 % read (150,000 of 600,000 record(s)), about 9 s left."),
            (468000, (600000, 450000, 75.5, 150), "75.5 % read (450,000 of 600,000 record(s)), about 3 min left."),
            (340000, (600000, 599999, 99.9, 0), "99.9 % read (599,999 of 600,000 record(s)), under a second left."),
        ]
        stub.state = dict(done, caught_up=False)
        self.browser.ask(cmd="open", name="catch-up", url=stub.url)
        # Closed before the stub stops, or its polls fail in the test after.
        self.addCleanup(self.browser.ask, cmd="close", page="catch-up")
        for behind, (to_read, read, percent, left), says in cases:
            stub.state = dict(done, caught_up=False, records_behind=behind, progress={
                "to_read": to_read, "read": read, "percent": percent, "seconds_left": left})
            shown = self.browser.ask(cmd="snapshot", page="catch-up", shot="catch-up")
            self.assertEqual(shown["state"], "catching-up")
            self.assertEqual([n.split(" The figures")[0] for n in shown["notices"]], [head + says])
            self.assertEqual(shown["progress"], None if to_read == 0 else percent, says)
            self.assertEqual(shown["flows"], [])
        stub.state = done
        shown = self.browser.ask(cmd="snapshot", page="catch-up", shot="caught-up")
        self.assertNotEqual(shown["state"], "catching-up")
        self.assertIsNone(shown["progress"])
        self.assertFalse([n for n in shown["notices"] if "Catching up" in n], shown["notices"])

    def test_page_shows_what_the_audit_says(self):
        b = self.browser
        opened = b.ask(cmd="open", name="all", url=self.readers["all"].url())
        self.assertEqual(opened["status"], 200)
        csp = opened["headers"]["content-security-policy"]
        self.assertIn("default-src 'none'", csp)
        self.assertIn("script-src 'self'", csp)
        self.assertNotIn("unsafe", csp)
        shown = b.ask(cmd="snapshot", page="all", shot="empty")
        self.assertEqual(shown["state"], "empty", shown["notices"])
        self.assertTrue(any("No record on the monitoring topic mon yet" in n for n in shown["notices"]),
                        shown["notices"])

        clients = Clients(self.bootstrap)
        clients.start()
        # While they run: rows for both groups appear, and the graphs.
        deadline, shown = time.monotonic() + 30, None
        while time.monotonic() < deadline:
            shown = b.ask(cmd="snapshot", page="all", shot="running")
            groups = {(f["topic"], f["group"]) for f in shown["flows"]}
            if {("data", "full-group"), ("data", "stuck-group")} <= groups:
                break
        self.assertIn(("data", "stuck-group"), {(f["topic"], f["group"]) for f in shown["flows"]})
        self.assertEqual(shown["state"], "ok")
        self.assert_steps_in_progress_not_drawn(shown)

        # Done: the producer delivered everything, the full group took it
        # all, the stuck one half; then records of hostile names.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (
                clients.counts["full-group"] == MESSAGES and clients.counts["produced"] == MESSAGES):
            time.sleep(0.2)
        clients.stop.set()
        clients.join(timeout=60)
        self.assertIsNone(clients.error)
        self.assertEqual(clients.counts, {"produced": MESSAGES, "full-group": MESSAGES,
                                          "stuck-group": STUCK_AT})
        now = int(time.time() * 1000)
        p = Producer({"bootstrap.servers": self.bootstrap})
        base = dict(topic=HOSTILE_TOPIC, partition=0, count=3, size=3, sequence=0, window=now - now % 1000,
                    timestamp=now, publish_interval_ms=1000, session_end=True)
        p.produce("mon", encode(dict(base, client_type=1, client_id="hostile-producer",
                                     session_id="a" * 32)))
        p.produce("mon", encode(dict(base, client_type=0, client_id=HOSTILE_CLIENT,
                                     group_id=HOSTILE_GROUP, session_id="b" * 32)))
        p.produce("mon", encode(dict(base, client_type=1, client_id=FUTURE_CLIENT, count=0, size=0,
                                     session_id="c" * 32, timestamp=(1 << 63) - 1)))
        # Two instances under librdkafka's default client id at once, both
        # silent since 5 s (neither replaced the other): two silent
        # sessions, where the newest session alone counted one.
        shared = dict(base, topic="data", client_type=1, client_id=SHARED_CLIENT, count=0, size=0,
                      session_end=False, timestamp=now - 5000)
        p.produce("mon", encode(dict(shared, session_id="d" * 32)))
        p.produce("mon", encode(dict(shared, session_id="e" * 32)))
        p.flush(10)

        # The stuck group's messages are missing once the grace period is
        # over, and the clients' last passes are read.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            st = self.state("all")
            rows = {(r["topic"], r["group"]): r for r in st["reconciled"]}
            stuck, full = rows.get(("data", "stuck-group")), rows.get(("data", "full-group"))
            if (stuck and full and (HOSTILE_TOPIC, HOSTILE_GROUP) in rows and
                    figures(stuck)[stuck_state(stuck)] == MESSAGES - STUCK_AT and
                    full["consumed"] == MESSAGES and
                    all(c["state"] == "ended" for c in st["clients"] if c["client_id"] != SHARED_CLIENT)):
                break
            time.sleep(0.5)
        started = time.monotonic()
        audit = self.reader("audit", "--json")
        shown = b.ask(cmd="snapshot", page="all", shot="dashboard")
        self.assert_rows_equal_audit(shown, audit, started)
        rows = {(r["topic"], r["group"]): figures(r) for r in audit["reconciled"]}
        stuck = stuck_state(audit["reconciled"][0])
        self.assertEqual((rows[("data", "stuck-group")][stuck], rows[("data", "stuck-group")]["state"]),
                         (MESSAGES - STUCK_AT, stuck))
        self.assertEqual((rows[("data", "full-group")]["consumed"], rows[("data", "full-group")]["state"]),
                         (MESSAGES, "ok"))
        self.assert_colours_by_state(shown)
        self.assert_steps_in_progress_not_drawn(shown)

        # Clients: each id with the state of its newest session, as the
        # sessions view has it.
        sessions = self.reader("sessions", "--json")
        want = {s["client_id"]: s["state"] for s in sorted(sessions, key=lambda s: s["last_timestamp"])}
        got = {c["client_id"]: c["fields"]["state"].split(" ")[0] for c in shown["clients"]}
        self.assertEqual(got, want)
        self.assertEqual(got["stuck-group-consumer"], "ended")
        # The shared id: its silent instance, not the newest session's state,
        # and the warning, as sessions gives it.
        clients = {c["client_id"]: c["fields"] for c in shown["clients"]}
        self.assertEqual(clients[SHARED_CLIENT]["state"], "silent shared: 0 live, 2 silent")
        self.assertEqual({s["session_id"][0]: s["client_id_shared"] for s in sessions
                          if s["client_id"] == SHARED_CLIENT}, {"d": True, "e": True})
        self.assertTrue(all(c["sessions"] >= 1 for c in shown["clients"]), shown["clients"])

        # Graphs: one per topic, produced against both groups, and latency
        # from the histograms.
        graphs = {g["topic"]: g for g in shown["graphs"]}
        self.assertEqual(set(graphs), {"data", HOSTILE_TOPIC})
        self.assertEqual(graphs["data"]["charts"], ["messages per second", "consumer lag (s)",
                                                    "latency (ms)"])
        self.assertGreaterEqual(graphs["data"]["lines"], 3 + 2 + 6)
        # Each group's line in its row's colour.
        legend = shown["legend"]
        for group in ("full-group", "stuck-group"):
            line = [p for p in graphs["data"]["paths"] if p["series"].startswith("consumed: " + group + " (")]
            self.assertEqual([p["stroke"] for p in line],
                             [legend[rows[("data", group)]["state"]]["colour"]], graphs["data"]["paths"])
        # Per second: once every step of them is whole, the rates times the
        # step give each side's count.
        deadline = time.monotonic() + 30
        while True:
            data = {g["topic"]: g for g in b.ask(cmd="snapshot", page="all", shot="rates")["graphs"]}["data"]
            sums = {p["series"].split(" (")[0]: round(sum(v for v in p["values"] if v is not None)
                                                      * data["step_ms"] / 1000)
                    for p in data["paths"]}
            want = {"produced": MESSAGES, "consumed: full-group": MESSAGES,
                    "consumed: stuck-group": STUCK_AT}
            if sums == want or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual(sums, want)

        # Hostile names are text: shown as they are, nothing of them ran.
        flows = {(f["topic"], f["group"]): f for f in shown["flows"]}
        self.assertEqual(flows[(HOSTILE_TOPIC, HOSTILE_GROUP)]["fields"]["topic"], HOSTILE_TOPIC)
        self.assertEqual(flows[(HOSTILE_TOPIC, HOSTILE_GROUP)]["fields"]["group"],
                         as_shown(HOSTILE_GROUP))
        self.assertEqual(graphs[HOSTILE_TOPIC]["title"], HOSTILE_TOPIC)
        self.assertEqual(as_shown(HOSTILE_CLIENT), "</td><svg onload=window.__pwned=3>\\u{202E}&amp;\\\\")
        self.assertEqual({c["fields"]["client_id"] for c in shown["clients"]} - {
            "dash-producer", "full-group-consumer", "stuck-group-consumer", "hostile-producer",
            FUTURE_CLIENT, SHARED_CLIENT}, {as_shown(HOSTILE_CLIENT)})
        # The time beyond dates is said to be none; every other row is there.
        future = [c for c in shown["clients"] if c["client_id"] == FUTURE_CLIENT]
        self.assertEqual([c["fields"]["last"] for c in future], ["not a time"])
        self.assertTrue(all(c["fields"]["last"].endswith(" ago)") for c in shown["clients"]
                            if c["client_id"] != FUTURE_CLIENT), shown["clients"])
        self.assertIsNone(shown["pwned"])
        self.assertEqual((shown["images"], shown["scripts"]), (0, ["/dashboard.js"]))

        # With --group: that group's rows only, as the audit with the filter.
        b.ask(cmd="open", name="group-filter", url=self.readers["stuck"].url())
        started = time.monotonic()
        audit = self.reader("--group", "stuck-group", "audit", "--json")
        shown = b.ask(cmd="snapshot", page="group-filter", shot="group-filter")
        self.assert_rows_equal_audit(shown, audit, started)
        self.assertEqual({f["group"] for f in shown["flows"]}, {"stuck-group"})
        self.assertTrue(any("Filtered: --group stuck-group" in n for n in shown["notices"]))

        # A filter that matches nothing says so.
        b.ask(cmd="open", name="no-match", url=self.readers["nothing"].url())
        shown = b.ask(cmd="snapshot", page="no-match", shot="no-match")
        self.assertEqual(shown["state"], "empty")
        self.assertTrue(any("No record matches the filter --topic no-such-topic" in n
                            for n in shown["notices"]), shown["notices"])

        # One client's records: its sessions, and why nothing is reconciled.
        b.ask(cmd="open", name="one-client", url=self.readers["producer"].url())
        shown = b.ask(cmd="snapshot", page="one-client", shot="one-client")
        self.assertEqual(shown["flows"], [])
        self.assertEqual([(c["client_id"], c["fields"]["state"]) for c in shown["clients"]],
                         [("dash-producer", "ended")])
        self.assertTrue(any("produced against consumed is not reconciled" in n
                            for n in shown["notices"]), shown["notices"])

        self.assertEqual(b.close()["errors"], [])


if __name__ == "__main__":
    unittest.main()
