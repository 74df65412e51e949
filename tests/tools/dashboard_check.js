// Drives Debian's chromium, headless, through puppeteer-core for
// dashboard_test.py: one JSON command per line on stdin, one JSON answer per
// line on stdout. Every console error, page error, failed request and HTTP
// error of any page is collected and given back with each answer.
//
// usage: node dashboard_check.js CHROMIUM SCREENSHOT_DIR
//   {"cmd": "open", "name": N, "url": U}      a page of its own, once it has drawn
//   {"cmd": "snapshot", "page": N, "shot": S} its figures after a fresh update, and S.png
//   {"cmd": "close", "page": N}               closes it: it polls no more
//   {"cmd": "quit"}
"use strict";
const path = require("path");
const readline = require("readline");
const puppeteer = require("puppeteer-core");

const [chromium, shots] = process.argv.slice(2);
const errors = [];
const pages = {};

function say(obj) {
  process.stdout.write(JSON.stringify(Object.assign({ errors }, obj)) + "\n");
}

async function updates(page) {
  return Number(await page.evaluate(() => document.body.dataset.updates || 0));
}

// Waits until the page has drawn a state newer than the one it had.
async function fresh(page, more) {
  const seen = await updates(page);
  await page.waitForFunction((n) => Number(document.body.dataset.updates) >= n, { timeout: 15000 }, seen + more);
}

// What the page shows, as text: rows with every drill-down opened.
function extract() {
  const fields = (row) => {
    const f = {};
    for (const td of row.querySelectorAll(":scope > td[data-field]")) f[td.dataset.field] = td.textContent;
    return f;
  };
  for (const r of [...document.querySelectorAll("#flow-table tr.flow:not(.open)")]) r.click();
  for (const r of [...document.querySelectorAll("#client-table tr.client:not(.open)")]) r.click();
  // A colour as the browser computes it, whatever way it was given.
  const probe = document.body.appendChild(document.createElement("i"));
  const rgb = (c) => { probe.style.color = ""; probe.style.color = c; return getComputedStyle(probe).color; };
  const stateColour = (e) => rgb(getComputedStyle(e).getPropertyValue("--state-colour").trim());
  const flows = [...document.querySelectorAll("#flow-table tr.flow")].map((r) => {
    const detail = r.nextElementSibling && r.nextElementSibling.classList.contains("detail") ? r.nextElementSibling : null;
    const badge = r.querySelector("td[data-field=state] .badge");
    return {
      topic: r.dataset.topic,
      group: r.dataset.group,
      fields: fields(r),
      colours: [stateColour(r), getComputedStyle(badge).backgroundColor],
      partitions: detail ? [...detail.querySelectorAll("tr.partition")].map(fields) : null,
    };
  });
  const legend = {};
  for (const s of document.querySelectorAll("#state-legend .legend-state"))
    legend[s.dataset.state] = { count: Number(s.dataset.count), colour: getComputedStyle(s.querySelector(".swatch")).backgroundColor };
  const clients = [...document.querySelectorAll("#client-table tr.client")].map((r) => {
    const detail = r.nextElementSibling;
    return { client_id: r.dataset.clientId, fields: fields(r), sessions: detail.querySelectorAll("tr.session").length };
  });
  const graphs = [...document.querySelectorAll("#graphs .graph-card")].map((c) => ({
    topic: c.dataset.topic,
    title: c.querySelector("h3").textContent,
    charts: [...c.querySelectorAll(".chart-title")].map((t) => t.textContent),
    lines: c.querySelectorAll("svg.chart path").length,
    // The first chart's lines: messages per second.
    step_ms: Number(c.querySelector("svg.chart").dataset.stepMs),
    end_ms: Number(c.querySelector("svg.chart").dataset.endMs),
    paths: [...c.querySelector("svg.chart").querySelectorAll("path")].map((p) => ({
      series: p.dataset.series, stroke: rgb(p.getAttribute("stroke")), values: JSON.parse(p.dataset.values) })),
  }));
  probe.remove();
  const bar = document.querySelector("#notices progress");
  return {
    progress: bar ? bar.value : null,
    now_ms: Number(document.body.dataset.nowMs),
    legend,
    state: document.body.dataset.state,
    notices: [...document.querySelectorAll("#notices .notice")].map((n) => n.textContent),
    flows,
    clients,
    graphs,
    pwned: window.__pwned === undefined ? null : String(window.__pwned),
    images: document.querySelectorAll("img").length,
    scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
  };
}

async function main() {
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    // Root in a container has no user namespace for the sandbox. Only the
    // loopback: every name but 127.0.0.1 fails to resolve, everything else
    // goes to a proxy nobody runs, and the browser's own services (updates,
    // sign-in, DNS over HTTPS, time, safe browsing) are off.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
           "--no-default-browser-check", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
           "--proxy-server=http://127.0.0.1:9", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--disable-domain-reliability",
           "--disable-breakpad", "--disable-client-side-phishing-detection", "--disable-extensions",
           "--disable-default-apps", "--safebrowsing-disable-auto-update", "--no-pings",
           "--metrics-recording-only", "--password-store=basic", "--use-mock-keychain",
           "--disable-features=DnsOverHttps,NetworkTimeServiceQuerying,OptimizationHints," +
             "MediaRouter,Translate,AutofillServerCommunication,CertificateTransparencyComponentUpdater"],
  });
  const rl = readline.createInterface({ input: process.stdin });
  for await (const line of rl) {
    if (!line.trim()) continue;
    const c = JSON.parse(line);
    try {
      if (c.cmd === "open") {
        const page = await browser.newPage();
        await page.setViewport({ width: 1400, height: 900 });
        const where = (msg) => c.name + ": " + msg;
        page.on("console", (m) => { if (m.type() === "error") errors.push(where("console: " + m.text())); });
        page.on("pageerror", (e) => errors.push(where("page error: " + e.message)));
        page.on("requestfailed", (r) => errors.push(where("request failed: " + r.url() + " " + (r.failure() || {}).errorText)));
        page.on("response", (r) => { if (r.status() >= 400) errors.push(where("HTTP " + r.status() + ": " + r.url())); });
        const resp = await page.goto(c.url, { waitUntil: "load" });
        pages[c.name] = page;
        await fresh(page, 1);
        say({ ok: true, status: resp.status(), headers: resp.headers() });
      } else if (c.cmd === "snapshot") {
        const page = pages[c.page];
        await fresh(page, 1);
        await page.evaluate(extract);  // opens the drill-downs
        await fresh(page, 1);
        const shown = await page.evaluate(extract);
        const file = path.join(shots, c.shot + ".png");
        await page.screenshot({ path: file, fullPage: true });
        say(Object.assign({ ok: true, screenshot: file }, shown));
      } else if (c.cmd === "close") {
        await pages[c.page].close();
        delete pages[c.page];
        say({ ok: true });
      } else if (c.cmd === "quit") {
        await browser.close();
        say({ ok: true });
        return;
      }
    } catch (e) {
      say({ ok: false, error: String(e && e.stack || e) });
    }
  }
  await browser.close();
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
