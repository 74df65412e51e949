"""The shipped Prometheus rules: promtool checks them and runs their unit
tests (monitoring/telvane-alerts.test.yml), and every PromQL query that
docs/reader.md gives is among the expressions those tests evaluate, so a
documented query cannot drift from a tested one. Run by CTest with
PROMTOOL set (scripts/setup installs Debian's prometheus)."""
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MONITORING = os.path.join(ROOT, "monitoring")
PROMTOOL = os.environ.get("PROMTOOL", "promtool")


def normal(text):
    return re.sub(r"\s+", "", text)


class Rules(unittest.TestCase):
    def promtool(self, *args):
        r = subprocess.run([PROMTOOL, *args], cwd=MONITORING, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_rules_check_and_pass_their_tests(self):
        self.assertIn("SUCCESS: 15 rules found", self.promtool("check", "rules", "telvane-alerts.yml"))
        self.assertIn("SUCCESS", self.promtool("test", "rules", "telvane-alerts.test.yml"))

    def test_documented_queries_are_tested(self):
        with open(os.path.join(ROOT, "docs", "reader.md")) as f:
            doc = f.read()
        # A block of queries separates them by blank lines; a promql block
        # (the marked ones of "Queries") is one query.
        blocks = re.findall(r"^```(\w*)\n(.*?)^```$", doc, re.S | re.M)
        queries = [q for lang, b in blocks if not lang for q in b.split("\n\n")
                   if re.search(r"\b(sum|rate|histogram_quantile)\s*(by\b|\()", q)
                   and not q.lstrip().startswith(("#", "telvane-reader", "TOPIC", "{"))]
        queries += [b for lang, b in blocks if lang == "promql"]
        self.assertGreaterEqual(len(queries), 20, "the queries of docs/reader.md")
        with open(os.path.join(MONITORING, "telvane-alerts.test.yml")) as f:
            tests = {normal(e).lstrip("|")
                     for e in re.findall(r"- expr: (\|\n(?:\s{10,}.*\n)+|.*)", f.read())}
        for q in queries:
            # Each query whole, as one expression of the tests.
            self.assertIn(normal(q), tests, "docs/reader.md query not in the rule tests:\n" + q)


if __name__ == "__main__":
    unittest.main()
