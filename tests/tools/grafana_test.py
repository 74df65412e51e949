"""The shipped Grafana dashboard (monitoring/telvane-grafana.json), without
Grafana: its structure is one Grafana imports (a Prometheus data source
chosen on import, unique panel ids, panels within the 24-column grid and
not overlapping, template variables every query uses), and every panel
query, with the dashboard's variables put in, is PromQL that promtool
accepts. Run by CTest with PROMTOOL set."""
import json
import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DASHBOARD = os.path.join(ROOT, "monitoring", "telvane-grafana.json")
PROMTOOL = os.environ.get("PROMTOOL", "promtool")
# What Grafana puts in for each variable: "All" of a multi-value one is its
# allValue.
VARIABLES = {"$__rate_interval": "1m", "$topic": ".*", "$group": ".*"}


def load():
    with open(DASHBOARD) as f:
        return json.load(f)


def panel_queries(dash):
    """[(panel title, expr)] of every target, with the variables put in."""
    out = []
    for p in dash["panels"]:
        for t in p.get("targets", []):
            expr = t["expr"]
            for name, value in VARIABLES.items():
                expr = expr.replace(name, value)
            out.append((p["title"], expr))
    return out


class Dashboard(unittest.TestCase):
    def test_structure(self):
        dash = load()
        self.assertEqual(dash["uid"], "telvane")
        names = {v["name"] for v in dash["templating"]["list"]}
        self.assertEqual(names, {"datasource", "topic", "group"})
        ids = [p["id"] for p in dash["panels"]]
        self.assertEqual(len(ids), len(set(ids)), "panel ids repeat")
        cells = {}
        for p in dash["panels"]:
            g = p["gridPos"]
            self.assertLessEqual(g["x"] + g["w"], 24, p["title"])
            for x in range(g["x"], g["x"] + g["w"]):
                for y in range(g["y"], g["y"] + g["h"]):
                    self.assertNotIn((x, y), cells, f"{p['title']} overlaps {cells.get((x, y))}")
                    cells[(x, y)] = p["title"]
            if p["type"] == "row":
                continue
            self.assertEqual(p["datasource"]["uid"], "${datasource}", p["title"])
            self.assertTrue(p.get("targets"), p["title"] + " has no query")
            for t in p["targets"]:
                self.assertEqual(t["datasource"]["uid"], "${datasource}", p["title"])
                # Only the dashboard's own variables and Grafana's interval.
                for v in re.findall(r"\$\w+", t["expr"]):
                    self.assertIn(v, VARIABLES, f"{p['title']}: unknown variable {v}")

    def test_every_query_is_promql(self):
        queries = panel_queries(load())
        self.assertGreaterEqual(len(queries), 15)
        rules = {"groups": [{"name": "dashboard", "rules": [
            {"record": f"dashboard:query_{i}", "expr": q} for i, (_, q) in enumerate(queries)]}]}
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            json.dump(rules, f)  # JSON is YAML
            f.flush()
            r = subprocess.run([PROMTOOL, "check", "rules", f.name], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
