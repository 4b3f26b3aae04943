/*
 * Holds the console's three HTML pages as string constants, each joined at compile time from a
 * head, the shared style and a raw literal with the markup; the fleet and unit pages add a shared
 * script opening and a script of their own. They contain no placeholders to fill in, so the work
 * happens in the browser: the scripts ask the /console/ routes for JSON and build table rows from
 * it. The fleet page does this on one timer, the unit page on a timer for its details and a
 * self-renewing request for frames. The scripts depend on the JSON's field names and on status
 * codes such as 404.
 */
#include "metrics/console_pages.h"

namespace metrics {

// A macro rather than a constant, because the compiler joins only adjacent string literals; a
// const char* could not be spliced between the title and the markup. Some class names are data:
// the fleet script gives a state cell the state itself as its class, so a unit that is failing
// turns red through .failing, and the unit script gives a frame's row its kind (request, failure,
// stale). Renaming a state or a kind on the server loses the colour here without any error. The
// empty data: icon keeps browsers from asking the server for /favicon.ico.
#define RAVIK_CONSOLE_STYLE                                                                                    \
  "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"                          \
  "<link rel=\"icon\" href=\"data:,\"><style>"                                                                 \
  "body{font:14px system-ui,sans-serif;margin:1em;color:#222}h1{font-size:1.3em}h2{font-size:1.1em}"           \
  "table{border-collapse:collapse;width:100%}th,td{border-bottom:1px solid #ddd;padding:3px 6px;"              \
  "text-align:left;vertical-align:top}th{cursor:pointer;background:#f4f4f4;user-select:none}"                   \
  ".cards{display:flex;flex-wrap:wrap;gap:.6em}.card{border:1px solid #ccc;border-radius:4px;padding:.4em .8em;" \
  "min-width:9em}.card b{display:block;font-size:1.4em}.open{background:#fff3cd;border:1px solid #e0c060;"     \
  "padding:.4em;margin:.5em 0}.online{color:#176b17}.failing{color:#b00}.silent{color:#777}.idle{color:#555}"   \
  "pre{margin:0;white-space:pre-wrap;word-break:break-all}.hex{font-family:monospace}"                         \
  "#chart{border:1px solid #ccc;width:100%;height:160px}.legend span{margin-right:1em}"                        \
  "tr.request td{color:#235}tr.failure td,tr.stale td{color:#b00}</style>"

// What both pages' scripts start with; every value goes in as text, never as markup.
#define RAVIK_CONSOLE_SCRIPT                                        \
  "\n\"use strict\";\n"                                              \
  "const $ = id => document.getElementById(id);\n"                   \
  "function cell(tr, text, cls) {\n"                                 \
  "  const td = document.createElement(\"td\");\n"                   \
  "  td.textContent = text;\n"                                       \
  "  if (cls) td.className = cls;\n"                                 \
  "  tr.appendChild(td);\n"                                          \
  "  return td;\n"                                                   \
  "}"

// The requests of one refresh run together: a failure shows the error line while the others still
// fill in their parts. The chart scales its series by one shared maximum: with a top of 20, a
// value of 10 lands at y = 155 - 10/20*150 = 80. The top starts at 1, so samples of zeros do not
// divide by zero. Offsets count from zero but show from one: offset 100 with 37 rows reads
// 101-137. Changing a filter returns to offset 0, as the old offset may lie beyond the new result.
// An answer without a cluster ends the cluster requests until the page is reloaded.
const char* const kFleetPage = "<!doctype html><html><head><title>ravik operations</title>" RAVIK_CONSOLE_STYLE
                               R"HTML(</head><body>
<h1>ravik operations</h1>
<div id="open" class="open" hidden>This console is open: anyone who can reach this address sees it. Set <code>metrics.token</code> to require a token.</div>
<div id="error" class="open" hidden></div>
<div class="cards">
 <div class="card">units online<b id="units">-</b></div>
 <div class="card">exchanges/s<b id="exchanges">-</b></div>
 <div class="card">points/s<b id="points">-</b></div>
 <div class="card">failed exchanges/s<b id="failedExchanges">-</b></div>
 <div class="card">failed publications/s<b id="failedPoints">-</b></div>
 <div class="card">stale bytes discarded<b id="stale">-</b></div>
 <div class="card">publishing backlog<b id="backlog">-</b></div>
</div>
<div id="clusterBox" hidden><h2>Cluster <span id="clusterName"></span>, this instance <span id="clusterSelf"></span></h2>
<table><thead><tr><th>instance</th><th>units</th><th>start document</th><th>generation</th><th>last heartbeat</th></tr></thead>
<tbody id="members"></tbody></table></div>
<h2>Last 10 minutes</h2>
<svg id="chart" viewBox="0 0 600 160" preserveAspectRatio="none"></svg>
<div class="legend" id="legend"></div>
<h2>Units</h2>
<div>Phone contains <input id="phone" size="16"> State <select id="state"><option value="">any</option>
<option>online</option><option>failing</option><option>silent</option><option>idle</option></select>
<span id="counts"></span></div>
<table><thead><tr>
<th data-sort="phone">phone</th><th data-sort="state">state</th><th data-sort="remote">remote address</th>
<th data-sort="login">logged in</th><th data-sort="lastPoll">last poll</th><th data-sort="outcome">outcome</th>
<th data-sort="error">last error</th><th data-sort="ok">exchanges</th><th data-sort="failed">failed</th>
<th data-sort="p50">p50 ms</th><th data-sort="p99">p99 ms</th></tr></thead><tbody id="rows"></tbody></table>
<div><button id="prev">&lt; previous</button> <span id="page"></span> <button id="next">next &gt;</button></div>
<script>)HTML" RAVIK_CONSOLE_SCRIPT R"HTML(
const PAGE = 100;
const view = {sort: "phone", desc: false, offset: 0};
const series = [["exchangesPerS", "exchanges/s", "#1f5fbf"], ["pointsPerS", "points/s", "#2a8f2a"],
  ["failedExchangesPerS", "failed exchanges/s", "#c03030"], ["failedPointsPerS", "failed publications/s", "#d08000"]];
function when(ms) { return ms ? new Date(ms).toLocaleString() : "never"; }
function millis(us) { return us == null ? "" : (us / 1000).toFixed(1); }
function showError(text) { $("error").hidden = !text; $("error").textContent = text || ""; }
function drawChart(samples) {
  const svg = $("chart"), ns = "http://www.w3.org/2000/svg";
  while (svg.firstChild) svg.removeChild(svg.firstChild);
  if (samples.length < 2) return;
  let top = 1;
  for (const s of samples) for (const [k] of series) top = Math.max(top, s[k]);
  const t0 = samples[0].t, span = Math.max(1, samples[samples.length - 1].t - t0);
  for (const [k, , color] of series) {
    const line = document.createElementNS(ns, "polyline");
    line.setAttribute("points", samples.map(s =>
      ((s.t - t0) / span * 600).toFixed(1) + "," + (155 - s[k] / top * 150).toFixed(1)).join(" "));
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", color);
    line.setAttribute("stroke-width", "1.5");
    svg.appendChild(line);
  }
  const label = document.createElementNS(ns, "text");
  label.setAttribute("x", "4"); label.setAttribute("y", "14"); label.setAttribute("font-size", "12");
  label.textContent = "max " + top.toFixed(1) + "/s";
  svg.appendChild(label);
}
async function fleet() {
  const r = await fetch("/console/fleet");
  if (!r.ok) throw new Error("fleet: HTTP " + r.status);
  const f = await r.json();
  $("open").hidden = !f.open;
  const last = f.samples[f.samples.length - 1];
  if (last) {
    $("units").textContent = last.units;
    $("exchanges").textContent = last.exchangesPerS.toFixed(1);
    $("points").textContent = last.pointsPerS.toFixed(1);
    $("failedExchanges").textContent = last.failedExchangesPerS.toFixed(1);
    $("failedPoints").textContent = last.failedPointsPerS.toFixed(1);
    $("stale").textContent = last.staleBytes;
    $("backlog").textContent = last.backlog;
  }
  drawChart(f.samples);
}
async function units() {
  const q = new URLSearchParams({phone: $("phone").value, state: $("state").value, sort: view.sort,
    desc: view.desc ? "1" : "0", offset: view.offset, limit: PAGE});
  const r = await fetch("/console/units?" + q);
  if (!r.ok) throw new Error("units: HTTP " + r.status);
  const t = await r.json();
  const body = $("rows");
  const rows = document.createDocumentFragment();
  for (const u of t.rows) {
    const tr = document.createElement("tr");
    tr.dataset.phone = u.phone;
    const a = document.createElement("a");
    a.href = "/units/" + u.key;
    a.textContent = u.phone;
    cell(tr, "").appendChild(a);
    cell(tr, u.state, u.state);
    cell(tr, u.remote); cell(tr, when(u.loginMs)); cell(tr, when(u.lastPollMs));
    cell(tr, u.lastOutcome); cell(tr, u.lastError);
    cell(tr, u.exchangesOk); cell(tr, u.exchangesFailed); cell(tr, millis(u.p50Us)); cell(tr, millis(u.p99Us));
    rows.appendChild(tr);
  }
  body.replaceChildren(rows);
  const s = t.states;
  $("counts").textContent = t.matched + " of " + t.total + " units (online " + s.online + ", failing " +
    s.failing + ", silent " + s.silent + ", idle " + s.idle + ")";
  $("page").textContent = t.matched ? (t.offset + 1) + "-" + (t.offset + t.rows.length) : "none";
  $("prev").disabled = t.offset === 0;
  $("next").disabled = t.offset + t.rows.length >= t.matched;
}
let inCluster = true;  // until the first answer says otherwise
async function members() {
  if (!inCluster) return;
  const r = await fetch("/console/cluster");
  if (!r.ok) throw new Error("cluster: HTTP " + r.status);
  const c = await r.json();
  if (!c.enabled) { inCluster = false; return; }
  $("clusterBox").hidden = false;
  $("clusterName").textContent = c.cluster;
  $("clusterSelf").textContent = c.instance;
  const rows = document.createDocumentFragment();
  for (const m of c.members) {
    const tr = document.createElement("tr");
    cell(tr, m.instance + (m.self ? " (this one)" : ""));
    cell(tr, m.units);
    cell(tr, m.digest + (m.documentDiffers ? " (differs)" : ""), m.documentDiffers ? "failing" : "");
    cell(tr, m.generation);
    cell(tr, m.self ? "" : when(m.lastHeartbeatMs));
    rows.appendChild(tr);
  }
  $("members").replaceChildren(rows);
}
async function refresh() {
  try { await Promise.all([fleet(), units(), members()]); showError(""); }
  catch (e) { showError("Could not refresh: " + e.message); }
}
for (const th of document.querySelectorAll("th[data-sort]"))
  th.addEventListener("click", () => {
    view.desc = view.sort === th.dataset.sort ? !view.desc : false;
    view.sort = th.dataset.sort;
    refresh();
  });
$("phone").addEventListener("input", () => { view.offset = 0; refresh(); });
$("state").addEventListener("change", () => { view.offset = 0; refresh(); });
$("prev").addEventListener("click", () => { view.offset = Math.max(0, view.offset - PAGE); refresh(); });
$("next").addEventListener("click", () => { view.offset += PAGE; refresh(); });
for (const [, name, color] of series) {
  const span = document.createElement("span");
  span.style.color = color;
  span.textContent = "\u25A0 " + name;
  $("legend").appendChild(span);
}
refresh();
setInterval(refresh, 3000);
</script></body></html>
)HTML";

// Two loops run side by side: details every three seconds, and frames, where a request is
// scheduled only after the previous one ended, so two never move the after cursor at once. The
// cursor holds the last sequence number taken in and also advances for a refusal folded into the
// row above. That folding writes to childNodes[3], the outcome cell, so the order of the cell()
// calls matters. In outcome(), the hex 01 83 02 has 0x83 as its second byte; the high bit is set,
// so the row reads exception 2. New rows go on top, and the oldest beyond 500 are dropped.
const char* const kUnitPage = "<!doctype html><html><head><title>ravik unit</title>" RAVIK_CONSOLE_STYLE
                              R"HTML(</head><body>
<p><a href="/">&larr; all units</a></p>
<h1>Unit <span id="phone"></span></h1>
<div id="error" class="open" hidden></div>
<div id="summary"></div>
<h2>Devices and their last points</h2>
<table><thead><tr><th>table</th><th>device</th><th>last point (as handed to the publisher)</th></tr></thead>
<tbody id="devices"></tbody></table>
<h2>Last device-log lines</h2>
<table><thead><tr><th>time</th><th>level</th><th>table</th><th>device</th><th>text</th></tr></thead>
<tbody id="log"></tbody></table>
<h2>Take-overs</h2>
<p>Logins from another address that replaced this unit's connection: <b id="takeovers">0</b></p>
<table><thead><tr><th>time</th><th>replaced connection from</th><th>new connection from</th></tr></thead>
<tbody id="takeoverRows"></tbody></table>
<h2>Frames (live)</h2>
<div id="missed"></div>
<table><thead><tr><th>time</th><th>direction</th><th>bytes</th><th>outcome</th><th>round trip ms</th></tr></thead>
<tbody id="frames"></tbody></table>
<script>)HTML" RAVIK_CONSOLE_SCRIPT R"HTML(
const KEEP = 500;
// The path holds the phone's bytes percent-encoded, whatever they are: it
// goes to the server as it is; only the title shows it decoded.
const key = location.pathname.slice("/units/".length);
let phone = key;
try { phone = decodeURIComponent(key); } catch (e) { /* not UTF-8: shown encoded */ }
const q = "phone=" + key;
let after = 0;
$("phone").textContent = phone;
document.title = "ravik unit " + phone;
function clock(us) {
  const d = new Date(us / 1000);
  return d.toLocaleTimeString() + "." + String(d.getMilliseconds()).padStart(3, "0");
}
function showError(text) { $("error").hidden = !text; $("error").textContent = text || ""; }
async function detail() {
  const r = await fetch("/console/unit?" + q);
  if (r.status === 404) { showError("No unit is registered under this phone now."); return; }
  if (!r.ok) throw new Error("unit: HTTP " + r.status);
  const u = await r.json();
  showError("");
  $("summary").textContent = "state " + u.state + ", from " + u.remote + ", logged in " +
    new Date(u.loginMs).toLocaleString() + ", exchanges " + u.exchangesOk + " answered, " + u.exchangesFailed +
    " failed" + (u.lastError ? ", last error: " + u.lastError : "");
  const devices = document.createDocumentFragment();
  for (const d of u.devices) {
    const tr = document.createElement("tr");
    cell(tr, d.table); cell(tr, d.id);
    const pre = document.createElement("pre");
    pre.className = "point";
    pre.textContent = d.lastPoint == null ? "none yet" : d.lastPoint;
    cell(tr, "").appendChild(pre);
    devices.appendChild(tr);
  }
  $("devices").replaceChildren(devices);
  const log = document.createDocumentFragment();
  for (const l of u.log) {
    const tr = document.createElement("tr");
    cell(tr, new Date(l.ms).toLocaleString()); cell(tr, l.level); cell(tr, l.table); cell(tr, l.device);
    cell(tr, l.text);
    log.appendChild(tr);
  }
  $("log").replaceChildren(log);
  $("takeovers").textContent = u.takeovers.count;
  const takeovers = document.createDocumentFragment();
  for (const t of u.takeovers.recent.slice().reverse()) {
    const tr = document.createElement("tr");
    cell(tr, new Date(t.ms).toLocaleString()); cell(tr, t.from); cell(tr, t.to);
    takeovers.appendChild(tr);
  }
  $("takeoverRows").replaceChildren(takeovers);
}
function outcome(f) {
  if (f.kind === "answer") {
    const fn = parseInt(f.hex.split(" ")[1] || "0", 16);
    return fn & 0x80 ? "exception " + parseInt(f.hex.split(" ")[2] || "0", 16) : "answered";
  }
  if (f.kind === "failure") return f.text;
  if (f.kind === "stale") return "discarded before the next request";
  return "";
}
async function frames() {
  const r = await fetch("/console/frames?" + q + "&watch=1&wait=1&after=" + after);
  if (r.status === 404) return 0;
  if (!r.ok) throw new Error("frames: HTTP " + r.status);
  const t = await r.json();
  if (t.last < after) after = 0;  // the unit logged in again: a new connection, a new count
  if (t.missed) $("missed").textContent = "Frames not shown (they came faster than this page reads): " + t.missed;
  const body = $("frames");
  for (const f of t.frames) {
    // An answer the checks refused (CRC, station, length, echo) is followed
    // by a failure without a round trip: it marks that answer's row.
    const last = body.firstChild;
    if (f.kind === "failure" && f.rttUs == null && last && last.className === "answer") {
      last.className = "failure";
      last.childNodes[3].textContent = "refused: " + f.text;
      after = f.seq;
      continue;
    }
    const tr = document.createElement("tr");
    tr.className = f.kind;
    cell(tr, clock(f.tUs));
    cell(tr, f.kind === "request" ? "\u2192 sent" : f.kind === "failure" ? "\u2717 failed" : "\u2190 received");
    cell(tr, f.kind === "failure" ? "" : f.hex + (f.truncated ? " \u2026" : ""), "hex");
    cell(tr, outcome(f));
    cell(tr, f.rttUs == null ? "" : (f.rttUs / 1000).toFixed(1));
    body.insertBefore(tr, body.firstChild);
    after = f.seq;
  }
  while (body.childNodes.length > KEEP) body.removeChild(body.lastChild);
  return t.frames.length;
}
async function tickDetail() { try { await detail(); } catch (e) { showError("Could not refresh: " + e.message); } }
// The server holds the request until the unit's next frames come (or ten
// seconds pass): ask again at once after an answer that waited or brought
// frames; after an empty one that did not wait (the server had no room to
// wait), half a second later.
async function tickFrames() {
  const asked = Date.now();
  let got = 0;
  try { got = await frames(); } catch (e) { showError("Could not read frames: " + e.message); }
  setTimeout(tickFrames, got > 0 || Date.now() - asked > 1000 ? 0 : 500);
}
tickDetail();
setInterval(tickDetail, 3000);
tickFrames();
</script></body></html>
)HTML";

// A plain form with no script, so it leaves out the shared script opening. The listener returns it
// with status 401 in place of / and the pages under /units/ when a request lacks the token; other
// paths, /metrics among them, get a line of plain text instead. The form posts the field named
// token to /login, the one path the listener lets through without a token, so the form's action
// and that exemption have to change together. When no token is set, the listener installs no such
// check and does not send this page itself.
const char* const kLoginPage = "<!doctype html><html><head><title>ravik operations: token</title>" RAVIK_CONSOLE_STYLE
                               R"HTML(</head><body>
<h1>ravik operations</h1>
<p>This console asks for the token set as <code>metrics.token</code>.</p>
<form method="post" action="/login"><input type="password" name="token" id="token" autofocus>
<button type="submit" id="enter">Enter</button></form>
</body></html>
)HTML";

#undef RAVIK_CONSOLE_STYLE
#undef RAVIK_CONSOLE_SCRIPT

}  // namespace metrics
