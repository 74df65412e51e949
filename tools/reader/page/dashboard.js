// The reader's dashboard: polls /api/state and draws it. Every id, group and
// topic comes from outside (the records), so text goes in through
// textContent and attributes only: never as markup.
"use strict";

(() => {
  const POLL_MS = 1000;
  const MAX_ROWS = 1000; // rows of the table drawn, the most urgent first
  const SVG_NS = "http://www.w3.org/2000/svg";
  // A reconciled row's state, in the order the reader decides it, with one
  // colour each: the same in the legend, the rows and the graphs, whatever
  // the order of the series.
  const STATES = [
    ["skipped", "#cf222e", "the group moved past messages it never consumed: lost to it"],
    ["surplus", "#8250df", "consumed beyond what was produced, and nothing explains it"],
    ["behind", "#9a6700", "not yet consumed: lag"],
    ["unreported", "#bf3989", "consumed, but their producer died before reporting them"],
    ["aborted", "#57606a", "their transaction was aborted: never to be consumed, not a loss"],
    ["before_group", "#1b7c83", "produced before the group first read the partition"],
    ["ok", "#1a7f37", "every message consumed"],
  ];
  const STATE_COLOUR = Object.fromEntries(STATES.map(([name, colour]) => [name, colour]));
  const NO_STATE = "#0969da"; // a group without a reconciled row (one client's records)
  const DASHES = [null, "6 3", "2 2", "8 3 2 3"]; // groups of one state told apart
  const SETTLE_MS = 1000; // a step is whole once its passes had this long to arrive
  const openFlows = new Set();   // topic + "\0" + group
  const openClients = new Set(); // client id
  let last = null;
  let updates = 0;

  function el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "class") e.className = v;
      else if (k === "data") Object.assign(e.dataset, v);
      else if (k === "title") e.title = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  function svg(tag, attrs, ...children) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  // Ids as text that cannot pass for another: control and bidirectional
  // formatting characters as \u{...}, and the backslash doubled, as the
  // reader's text views show them.
  const shown = (s) => String(s).replace(/[\\\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]/g,
    (c) => (c === "\\" ? "\\\\" : "\\u{" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + "}"));
  const int = (n) => Number(n).toLocaleString("en-US");
  const secs = (s) => Number(s).toFixed(1);
  // Times come from the records too: one beyond what a date can hold (a
  // timestamp of 2^63 - 1) is said to be none, not thrown at.
  const isTime = (ms) => !Number.isNaN(new Date(ms).getTime());
  const iso = (ms) => (isTime(ms) ? new Date(ms).toISOString().replace(".000Z", "Z") : "not a time");
  function ago(ms, now) {
    const s = Math.max(0, Math.round((now - ms) / 1000));
    if (s < 120) return s + " s ago";
    if (s < 7200) return Math.round(s / 60) + " min ago";
    return Math.round(s / 3600) + " h ago";
  }
  function groupCell(g) {
    return g === "" ? el("td", { class: "none", data: { field: "group" } }, "(no group)")
      : el("td", { class: "id", data: { field: "group" } }, shown(g));
  }
  function badge(kind, text) {
    return el("span", { class: "badge " + kind + "-" + text }, text);
  }
  // Painted through the DOM's style object, which the page's policy allows
  // (a style attribute in markup it does not): the colour of a state, from
  // STATES alone.
  function paint(e, state) {
    e.style.setProperty("--state-colour", STATE_COLOUR[state] || NO_STATE);
    return e;
  }
  const stateBadge = (state) => paint(el("span", { class: "badge recon-state", data: { state } }, state), state);
  function numCell(field, text) {
    return el("td", { class: "num", data: { field } }, text);
  }

  function left(s) {
    if (s < 1) return "under a second left";
    if (s < 120) return "about " + Math.round(s) + " s left";
    if (s < 7200) return "about " + Math.round(s / 60) + " min left";
    return "about " + Math.round(s / 3600) + " h left";
  }
  // The catch-up's progress, counted against the ends known when it began,
  // so that it only grows (records_behind follows ends that keep moving).
  // A reader without it gives only that figure.
  function catchingUp(st) {
    const p = st.progress;
    const after = " The figures appear once the look-back is read, so that none is half built.";
    const head = "Catching up with the monitoring topic " + st.monitoring_topic + ": ";
    if (!p) return el("p", { class: "notice warn" }, head + int(st.records_behind) + " record(s) still to read." + after);
    if (!(p.to_read > 0)) return el("p", { class: "notice warn" }, head + "finding where its partitions end." + after);
    const pct = Number(p.percent).toFixed(1);
    return el("p", { class: "notice warn catch-up" },
      head + pct + " % read (" + int(p.read) + " of " + int(p.to_read) + " record(s))" +
      (p.seconds_left === null || p.seconds_left === undefined ? "" : ", " + left(p.seconds_left)) + ".",
      el("progress", { max: "100", value: pct }), after);
  }

  function notices(st, failed) {
    const out = [];
    const note = (text, kind) => out.push(el("p", { class: "notice " + (kind || "") }, text));
    if (failed) note("The reader does not answer (" + failed + "): the figures below are from " + (last ? iso(last.now_ms) : "nowhere") + ".", "error");
    if (!st) return { out, state: "loading" };
    const f = st.filter || {};
    const chosen = [["--client", f.client], ["--group", f.group], ["--topic", f.topic]].filter((x) => x[1]);
    const said = chosen.map((x) => x[0] + " " + shown(x[1])).join(", ");
    if (!st.caught_up) {
      out.push(catchingUp(st));
      return { out, state: "catching-up" };
    }
    let state = "ok";
    if (!st.read_any) {
      note("No record on the monitoring topic " + st.monitoring_topic + " yet: clients write there once they load the plug-in " +
           "(plugin.library.paths) with tessarine.telvane.topic=" + st.monitoring_topic + ".");
      state = "empty";
    } else if (st.records === 0 && chosen.length) {
      note("No record matches the filter " + said + " (records were read from " + st.monitoring_topic + "): check the name.", "warn");
      state = "empty";
    } else if (st.records === 0) {
      const bad = Object.values(st.bad_records || {}).reduce((a, b) => a + b, 0);
      note("No usable record yet" + (bad ? ": " + int(bad) + " bad record(s) skipped." : "."), "warn");
      state = "empty";
    }
    if (state === "ok" && st.reconciled === null)
      note("With --client the reader reads one client's records, one side of the exchange: produced against consumed is not reconciled. Its sessions are below.");
    else if (state === "ok" && st.reconciled.length === 0)
      note("No produced or consumed messages in the look-back (since " + iso(st.reconciled_since_ms) + "): the records read are older, or empty.");
    if (state === "ok" && chosen.length) note("Filtered: " + said + ".");
    if (st.graph_records_not_drawn > 0)
      note(int(st.graph_records_not_drawn) + " record(s) of topics and groups beyond the graphs' limit are not drawn (the table has them).", "warn");
    if (st.clients_not_shown > 0) note(int(st.clients_not_shown) + " older client(s) not listed.");
    return { out, state };
  }

  // A row's (or partition's) figures by state. A reader without the states
  // gives not yet consumed, missing and a status: read as behind, skipped
  // and the state they stand for.
  const OLD_STATUS = { missing: "skipped", behind: "behind", surplus: "surplus", ok: "ok" };
  function figures(r) {
    const or0 = (v) => (v === undefined || v === null ? 0 : v);
    return {
      produced: or0(r.produced), consumed: or0(r.consumed),
      behind: r.behind ?? or0(r.not_yet_consumed), skipped: r.skipped ?? or0(r.missing),
      aborted: or0(r.aborted), unreported: or0(r.unreported), before_group: or0(r.before_group),
      surplus: or0(r.surplus),
      lag_seconds: r.lag_ms !== undefined ? r.lag_ms / 1000 : or0(r.lag_seconds),
      state: r.state ?? OLD_STATUS[r.status] ?? r.status ?? "ok",
    };
  }
  const COLUMNS = [["produced", "produced"], ["consumed", "consumed"], ["behind", "behind"], ["skipped", "skipped"],
    ["aborted", "aborted"], ["unreported", "unreported"], ["before_group", "before the group"], ["surplus", "surplus"]];
  const figureCells = (f) => [...COLUMNS.map(([k]) => numCell(k, int(f[k]))), numCell("lag_seconds", secs(f.lag_seconds))];

  function partitionTable(row) {
    const t = el("table", { class: "partitions" },
      el("thead", {}, el("tr", {}, ...["partition", ...COLUMNS.map((c) => c[1]), "lag (s)", "state"]
        .map((h, i) => el("th", i && i <= COLUMNS.length + 1 ? { class: "num" } : {}, h)))));
    const body = el("tbody");
    for (const p of row.partitions) {
      const f = figures(p);
      body.append(paint(el("tr", { class: "partition recon-row", data: { partition: String(p.partition), state: f.state } },
        numCell("partition", p.partition), ...figureCells(f), el("td", { data: { field: "state" } }, stateBadge(f.state))), f.state));
    }
    t.append(body);
    return t;
  }

  function renderFlows(st) {
    const body = document.querySelector("#flow-table tbody");
    const rows = [];
    // What needs a look first, in the order of the states; then by topic
    // and group as the reader lists them.
    const rank = Object.fromEntries(STATES.map(([name], i) => [name, i]));
    const all = (st.reconciled || []).map((r, i) => [r, i, figures(r)]);
    all.sort((a, b) => (rank[a[2].state] ?? STATES.length) - (rank[b[2].state] ?? STATES.length) || a[1] - b[1]);
    renderLegend(all.map((x) => x[2].state));
    const cols = String(COLUMNS.length + 4);
    for (const [r, , f] of all.slice(0, MAX_ROWS)) {
      const key = r.topic + "\0" + r.group;
      const open = openFlows.has(key);
      const tr = paint(el("tr", { class: "flow recon-row" + (open ? " open" : ""), data: { topic: r.topic, group: r.group, state: f.state } },
        el("td", { class: "id", data: { field: "topic" } }, shown(r.topic)), groupCell(r.group), ...figureCells(f),
        el("td", { data: { field: "state" }, ...(r.judged === "windows" && r.reason ? { title: "judged by windows: " + r.reason } : {}) },
          stateBadge(f.state))), f.state);
      tr.addEventListener("click", () => {
        if (openFlows.has(key)) openFlows.delete(key); else openFlows.add(key);
        render(last);
      });
      rows.push(tr);
      if (open) rows.push(el("tr", { class: "detail" }, el("td", { colspan: cols }, partitionTable(r))));
    }
    if (all.length > MAX_ROWS)
      rows.push(el("tr", {}, el("td", { colspan: cols, class: "none" }, int(all.length - MAX_ROWS) + " more row(s), ok or less urgent, not shown")));
    if (!rows.length) rows.push(el("tr", {}, el("td", { colspan: cols, class: "none" }, "nothing to show")));
    body.replaceChildren(...rows);
  }

  // Each state's colour and how many rows are in it (all rows, shown or not).
  function renderLegend(states) {
    const count = {};
    for (const s of states) count[s] = (count[s] || 0) + 1;
    const known = STATES.map(([name, colour, meaning]) => [name, colour, meaning]);
    for (const s of Object.keys(count)) if (!(s in STATE_COLOUR)) known.push([s, NO_STATE, ""]);
    document.getElementById("state-legend").replaceChildren(...known.map(([name, , meaning]) =>
      paint(el("span", { class: "legend-state" + (count[name] ? "" : " zero"), title: meaning, data: { state: name, count: String(count[name] || 0) } },
        el("span", { class: "swatch" }), name.replace("_", " ") + " " + int(count[name] || 0)), name)));
  }

  function renderClients(st) {
    const body = document.querySelector("#client-table tbody");
    const rows = [];
    for (const c of st.clients) {
      const open = openClients.has(c.client_id);
      const tr = el("tr", { class: "client" + (open ? " open" : ""), data: { clientId: c.client_id } },
        el("td", { class: "id", data: { field: "client_id" } }, shown(c.client_id)), el("td", {}, c.type),
        c.type === "consumer" ? groupCell(c.group) : el("td", { class: "none" }, "-"),
        el("td", { data: { field: "state" } }, badge("state", c.state),
          ...(c.shared ? [" ", el("span", { class: "badge shared", data: { field: "shared" },
            title: "instances share this client id (librdkafka's default is \"rdkafka\"): each session has its own state; give each a client.id of its own" },
          "shared: " + int(c.live_sessions) + " live, " + int(c.silent_sessions) + " silent")] : [])),
        el("td", { title: iso(c.last_timestamp), data: { field: "last" } }, iso(c.last_timestamp) + (isTime(c.last_timestamp) ? " (" + ago(c.last_timestamp, st.now_ms) + ")" : "")),
        numCell("sessions", int(c.session_count)));
      tr.addEventListener("click", () => {
        if (openClients.has(c.client_id)) openClients.delete(c.client_id); else openClients.add(c.client_id);
        render(last);
      });
      rows.push(tr);
      if (open) {
        const t = el("table", {}, el("thead", {}, el("tr", {}, ...["session", "first record", "last record", "records", "sequence gaps", "state"]
          .map((h) => el("th", {}, h)))));
        const tb = el("tbody");
        for (const s of c.sessions)
          tb.append(el("tr", { class: "session" }, el("td", { class: "id" }, shown(s.session_id)), el("td", {}, iso(s.first_timestamp)),
            el("td", {}, iso(s.last_timestamp)), numCell("records", int(s.records)), numCell("gaps", int(s.gaps)),
            el("td", {}, badge("state", s.state), ...(s.replaced ? [el("span", { class: "none" }, " replaced by a later session")] : []))));
        t.append(tb);
        rows.push(el("tr", { class: "detail" }, el("td", { colspan: "6" }, t)));
      }
    }
    if (!rows.length) rows.push(el("tr", {}, el("td", { colspan: "6", class: "none" }, "no client yet")));
    body.replaceChildren(...rows);
  }

  // A line chart of series [{name, values, colour, dash}] over the steps
  // that end at endMs; null values leave a gap. Steps from the index
  // partFrom on are not whole yet: shaded, and said so.
  function chart(title, series, stepMs, endMs, unit, partFrom) {
    const W = 560, H = 130, L = 48, R = 8, T = 8, B = 18;
    const n = Math.max(1, ...series.map((s) => s.values.length));
    const span = (n * stepMs) / 1000;
    let max = 0;
    for (const s of series) for (const v of s.values) if (v !== null && v > max) max = v;
    if (max === 0) max = 1;
    const x = (i) => L + (n === 1 ? 0 : (i * (W - L - R)) / (n - 1));
    const y = (v) => T + (H - T - B) * (1 - v / max);
    const g = svg("svg", { class: "chart", width: W, height: H, viewBox: "0 0 " + W + " " + H, role: "img" },
      svg("title", {}, title),
      svg("line", { class: "axis", x1: L, y1: H - B, x2: W - R, y2: H - B }),
      svg("line", { class: "axis", x1: L, y1: T, x2: L, y2: H - B }),
      svg("text", { x: L - 4, y: T + 8, "text-anchor": "end" }, Number(max.toPrecision(3)) + unit),
      svg("text", { x: L - 4, y: H - B, "text-anchor": "end" }, "0"),
      svg("text", { x: L, y: H - 4 }, span < 120 ? "-" + span + " s" : "-" + Math.round(span / 60) + " min"),
      svg("text", { x: W - R, y: H - 4, "text-anchor": "end" }, iso(endMs).slice(11, 19) + " UTC"));
    g.dataset.stepMs = String(stepMs);
    g.dataset.endMs = String(endMs);
    if (partFrom !== undefined && partFrom < n) {
      const from = x(Math.max(0, partFrom - 1));
      g.append(svg("rect", { class: "in-progress", x: from.toFixed(1), y: T, width: Math.max(2, W - R - from).toFixed(1), height: H - T - B },
        svg("title", {}, "in progress: the passes of these steps are still coming")));
    }
    for (const s of series) {
      let d = "", pen = false;
      s.values.forEach((v, i) => {
        if (v === null) { pen = false; return; }
        d += (pen ? " L" : " M") + x(i).toFixed(1) + " " + y(v).toFixed(1);
        pen = true;
      });
      if (!d) continue;
      const attrs = { d: d.trim(), fill: "none", stroke: s.colour, "stroke-width": s.thick ? 2.5 : 1.5,
        "data-series": s.name, "data-values": JSON.stringify(s.values) };
      if (s.dash) attrs["stroke-dasharray"] = s.dash;
      g.append(svg("path", attrs, svg("title", {}, s.name)));
      // A value with none beside it is a dot: a line needs two.
      s.values.forEach((v, i) => {
        if (v !== null && s.values[i - 1] == null && s.values[i + 1] == null)
          g.append(svg("circle", { cx: x(i).toFixed(1), cy: y(v).toFixed(1), r: 2.5, fill: s.colour }, svg("title", {}, s.name)));
      });
    }
    const legend = el("div", { class: "legend" });
    for (const s of series) {
      const sw = svg("svg", { width: 18, height: 8 }, svg("line", { x1: 0, y1: 4, x2: 18, y2: 4, stroke: s.colour, "stroke-width": 2.5,
        ...(s.dash ? { "stroke-dasharray": s.dash } : {}) }));
      legend.append(el("span", {}, sw, s.name));
    }
    return el("div", {}, el("div", { class: "chart-title" }, title), g, legend);
  }

  const anyValue = (vals) => vals.some((v) => v !== null);

  function renderGraphs(st) {
    const box = document.getElementById("graphs");
    const step = st.graph_step_ms;
    document.getElementById("step").textContent = step / 1000 + " s";
    // A step is a sum of the passes in it: the one in progress (and one
    // whose passes may still be on their way) would draw a false drop, so
    // it is left out of the rates, and shaded.
    const partFrom = (n) => {
      let i = n;
      while (i > 0 && st.graph_end_ms - (n - i) * step > st.now_ms - SETTLE_MS) i--;
      return i;
    };
    const perSecond = (vals) => {
      const from = partFrom(vals.length);
      return vals.map((v, i) => (v === null || i >= from ? null : v / (step / 1000)));
    };
    // A group's colour is its row's state; groups in one state differ by
    // their dashes.
    const stateOf = new Map((st.reconciled || []).map((r) => [r.topic + "\0" + r.group, figures(r).state]));
    const cards = [];
    for (const t of st.graphs) {
      const groupName = (g) => (g.group === "" ? "(no group)" : shown(g.group));
      const inState = {};
      const looks = t.groups.map((g) => {
        const state = stateOf.get(t.topic + "\0" + g.group);
        const k = inState[state] = (inState[state] ?? -1) + 1;
        return { state, colour: STATE_COLOUR[state] || NO_STATE, dash: DASHES[k % DASHES.length],
          label: groupName(g) + (state ? " (" + state.replace("_", " ") + ")" : "") };
      });
      const n = t.produced.length;
      const flows = [{ name: "produced", values: perSecond(t.produced), colour: "#1f2328", thick: true }];
      t.groups.forEach((g, i) => flows.push({ name: "consumed: " + looks[i].label, values: perSecond(g.consumed),
        colour: looks[i].colour, dash: looks[i].dash }));
      const card = el("div", { class: "graph-card", data: { topic: t.topic } }, el("h3", {}, shown(t.topic)),
        chart("messages per second", flows, step, st.graph_end_ms, "/s", partFrom(n)));
      const lags = [];
      t.groups.forEach((g, i) => {
        if (anyValue(g.lag_seconds))
          lags.push({ name: "lag: " + looks[i].label, values: g.lag_seconds, colour: looks[i].colour, dash: looks[i].dash });
      });
      if (lags.length) card.append(chart("consumer lag (s)", lags, step, st.graph_end_ms, " s"));
      const lat = [];
      if (anyValue(t.send_p50_ms)) {
        lat.push({ name: "produce p50", values: t.send_p50_ms, colour: "#1f2328", dash: "4 3" });
        lat.push({ name: "produce p99", values: t.send_p99_ms, colour: "#1f2328" });
      }
      t.groups.forEach((g, i) => {
        if (!anyValue(g.e2e_p50_ms)) return;
        lat.push({ name: "end-to-end p50: " + looks[i].label, values: g.e2e_p50_ms, colour: looks[i].colour, dash: "4 3" });
        lat.push({ name: "end-to-end p99: " + looks[i].label, values: g.e2e_p99_ms, colour: looks[i].colour });
      });
      if (lat.length) card.append(chart("latency (ms)", lat, step, st.graph_end_ms, " ms"));
      cards.push(card);
    }
    if (!cards.length) cards.push(el("p", { class: "none" }, "No pass in the last 15 minutes to draw."));
    box.replaceChildren(...cards);
  }

  function render(st, failed) {
    const { out, state } = notices(st, failed);
    document.getElementById("notices").replaceChildren(...out);
    document.body.dataset.state = state;
    if (!st) return;
    document.getElementById("source").textContent = shown(st.monitoring_topic) + " · telvane-reader " + st.version;
    const f = st.filter || {};
    document.getElementById("filters").replaceChildren(...[["--client", f.client], ["--group", f.group], ["--topic", f.topic]]
      .filter((x) => x[1]).map((x) => el("span", { class: "chip" }, x[0] + " " + shown(x[1]))));
    document.getElementById("updated").textContent = "as of " + iso(st.now_ms);
    document.body.dataset.nowMs = String(st.now_ms);
    document.getElementById("since").textContent = st.reconciled_since_ms === null ? "-" : iso(st.reconciled_since_ms);
    if (state === "catching-up") return;
    renderFlows(st);
    renderGraphs(st);
    renderClients(st);
  }

  async function poll() {
    try {
      const r = await fetch("/api/state", { cache: "no-store" });
      if (!r.ok) throw new Error("HTTP " + r.status);
      last = await r.json();
      render(last);
      document.body.dataset.updates = String(++updates);
    } catch (e) {
      render(last, e.message);
    } finally {
      setTimeout(poll, POLL_MS);
    }
  }
  poll();
})();
