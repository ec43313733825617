/*
 * Holds a whole web page as one string constant and serves it with a JSON route beside it. In the
 * browser, poll fetches series.json, keeps the answer in last and passes it to render, which
 * rebuilds the metric tables and the call list from scratch; typing in the filter renders last
 * again without a request. The next poll is timed after the previous one has succeeded or failed,
 * so polls do not overlap. On the server, Start registers both routes, opens the listener and then
 * works out the address that Url returns.
 */
#include "live_page.h"

#include <chrono>
#include <utility>

namespace devserver {
namespace {

// Received metric names, tags and values reach the document through textContent and
// setAttribute only, never as markup. The Content-Security-Policy keeps the page to its own
// server even if that rule were broken somewhere.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>devserver live page</title>
<style>
  body { font: 13px/1.35 system-ui, sans-serif; margin: 0; color: #1d2330; background: #f6f7f9; }
  header { position: sticky; top: 0; z-index: 1; display: flex; gap: 16px; align-items: center;
           padding: 8px 16px; background: #1d2330; color: #fff; }
  header h1 { font-size: 15px; margin: 0; font-weight: 600; }
  #status { flex: 1; color: #c9d1e0; }
  body[data-state="error"] #status { color: #ffb4a8; }
  #filter { width: 220px; padding: 3px 6px; border-radius: 4px; border: 1px solid #58627a; }
  .wrap { display: flex; gap: 16px; padding: 12px 16px; align-items: flex-start; }
  main { flex: 3; min-width: 0; }
  aside { flex: 1.3; min-width: 260px; position: sticky; top: 48px; }
  h2 { font-size: 13px; margin: 0 0 4px; font-family: ui-monospace, monospace; word-break: break-all; }
  h2 .count { color: #6b7385; font-weight: normal; }
  section.metric, aside > div { background: #fff; border: 1px solid #dde1e8; border-radius: 6px;
                                padding: 8px 10px; margin-bottom: 10px; }
  table { border-collapse: collapse; width: 100%; table-layout: fixed; }
  td { padding: 1px 8px 1px 0; vertical-align: middle; white-space: nowrap; overflow: hidden;
       text-overflow: ellipsis; }
  td.tags, td.endpoint { font-family: ui-monospace, monospace; color: #39425a; }
  td.endpoint { width: 7em; }
  td.value { font-family: ui-monospace, monospace; font-weight: 600; text-align: right; width: 6.5em; }
  td.chart-cell { width: 248px; }
  td.range { width: 7.5em; }
  td.age { width: 5em; }
  td.range, td.age { color: #6b7385; font-size: 11px; }
  svg.chart { width: 240px; height: 36px; background: #f0f3f8; border-radius: 3px; display: block; }
  svg.chart path { fill: none; stroke: #2f6fdd; stroke-width: 1.5; stroke-linecap: round;
                   stroke-linejoin: round; vector-effect: non-scaling-stroke; }
  #calls { list-style: none; margin: 0; padding: 0; font-family: ui-monospace, monospace;
           font-size: 11px; max-height: 70vh; overflow-y: auto; }
  #calls li { padding: 2px 0; border-bottom: 1px solid #eef0f4; word-break: break-all; }
  .empty { color: #6b7385; }
</style>
</head>
<body data-state="loading">
<header>
  <h1>devserver live page</h1>
  <span id="status">loading</span>
  <input id="filter" type="search" placeholder="filter metrics" autocomplete="off">
</header>
<div class="wrap">
  <main id="metrics"><p class="empty">no samples yet</p></main>
  <aside><div><h2>heartbeat calls, newest first</h2><ol id="calls"></ol></div></aside>
</div>
<template id="chart-template"><svg class="chart" viewBox="0 0 240 36" preserveAspectRatio="none"><path d=""></path></svg></template>
<script>
'use strict';
const REFRESH_MS = 2000;
const W = 240, H = 36, PAD = 3;
const byId = (id) => document.getElementById(id);
const chartTemplate = byId('chart-template');
let filter = '';
let last = null;

// Every received text goes in through textContent.
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function num(v) {
  if (typeof v !== 'number') return String(v);
  if (Number.isInteger(v)) return String(v);
  const a = Math.abs(v);
  return a >= 1e9 || a < 1e-3 ? v.toExponential(3) : String(+v.toPrecision(6));
}

function ago(seconds) {
  if (seconds < 1) return 'now';
  if (seconds < 120) return seconds + ' s ago';
  if (seconds < 7200) return Math.floor(seconds / 60) + ' min ago';
  return Math.floor(seconds / 3600) + ' h ago';
}

// The points (sorted by time) up to end, over the window or, while a series is younger than
// that, over its life so far; scaled to their own range.
function chart(points, end, window) {
  const svg = chartTemplate.content.firstElementChild.cloneNode(true);
  svg.dataset.points = String(points.length);
  if (points.length === 0) return {svg, range: ''};
  let lo = Infinity, hi = -Infinity;
  for (const p of points) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[1]); }
  const range = lo === hi ? num(lo) : num(lo) + ' \u2013 ' + num(hi);
  if (hi - lo < 1e-12 * Math.max(1, Math.abs(hi))) { lo -= 1; hi += 1; }
  const start = Math.max(end - window, points[0][0]);
  const span = Math.max(1, end - start);
  const parts = [];
  for (const [t, v] of points) {
    const x = Math.max(0, Math.min(W, (t - start) / span * W));
    const y = PAD + (H - 2 * PAD) * (1 - (v - lo) / (hi - lo));
    parts.push((parts.length ? 'L' : 'M') + x.toFixed(1) + ',' + y.toFixed(1));
  }
  if (parts.length === 1) parts.push('l0,0');  // a dot: the round cap draws it
  svg.querySelector('path').setAttribute('d', parts.join(' '));
  return {svg, range};
}

function seriesRow(metric, s, data) {
  const tr = el('tr', 'series');
  tr.dataset.metric = metric;
  tr.dataset.tags = s.tags;
  tr.dataset.endpoint = s.endpoint;
  const value = s.text !== undefined ? s.text : num(s.value);
  const tags = el('td', 'tags', s.tags || '-');
  tags.title = s.tags;
  tr.append(tags, el('td', 'endpoint', s.endpoint || '-'), el('td', 'value', value));
  const cell = el('td', 'chart-cell');
  let range = '';
  if (s.value !== undefined) {  // text series have nothing to draw
    const points = s.points.slice().sort((a, b) => a[0] - b[0]);
    const end = points.length ? Math.max(data.now, points[points.length - 1][0]) : data.now;
    const drawn = chart(points, end, data.window);
    cell.append(drawn.svg);
    range = drawn.range;
  }
  tr.append(cell, el('td', 'range', range), el('td', 'age', ago(data.now - s.received)));
  tr.title = s.type ? metric + ' ' + s.type : metric;
  return tr;
}

function render(data) {
  const frag = document.createDocumentFragment();
  let shown = 0;
  for (const group of data.metrics) {
    if (filter && !group.metric.toLowerCase().includes(filter)) continue;
    const section = el('section', 'metric');
    section.dataset.metric = group.metric;
    const title = el('h2', null, group.metric + ' ');
    title.append(el('span', 'count', '(' + group.series.length + ')'));
    const table = el('table');
    const body = el('tbody');
    for (const s of group.series) body.append(seriesRow(group.metric, s, data));
    table.append(body);
    section.append(title, table);
    frag.append(section);
    shown += group.series.length;
  }
  if (!frag.childNodes.length) {
    frag.append(el('p', 'empty', data.metrics.length ? 'no metric matches the filter' : 'no samples yet'));
  }
  byId('metrics').replaceChildren(frag);
  const calls = data.calls.slice().reverse().map((c) => el('li', null, c.line));
  if (!calls.length) calls.push(el('li', 'empty', 'none yet'));
  byId('calls').replaceChildren(...calls);
  let status = 'updated ' + new Date(data.now * 1000).toLocaleTimeString() + ' \u00b7 ' +
               data.series + ' series';
  if (shown !== data.series) status += ', ' + shown + ' shown';
  if (data.forgotten) status += ' \u00b7 ' + data.forgotten + ' forgotten (memory bound)';
  byId('status').textContent = status;
}

async function poll() {
  try {
    const answer = await fetch('series.json', {cache: 'no-store'});
    if (!answer.ok) throw new Error('HTTP ' + answer.status);
    last = await answer.json();
    render(last);
    document.body.dataset.state = 'ok';
  } catch (e) {
    byId('status').textContent = 'cannot reach the server (' + e.message + '), retrying';
    document.body.dataset.state = 'error';
  }
  setTimeout(poll, REFRESH_MS);
}

byId('filter').addEventListener('input', (e) => {
  filter = e.target.value.trim().toLowerCase();
  if (last) render(last);
});
poll();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run. The
// chart in the page maps time to 240 units across and values to 36 down with 3 units of padding.
// With end 1000, window 600 and a first point at 700, the start is the later of 400 and 700, so
// the span is 300 and a point at 850 gets x = 150 / 300 * 240 = 120. For values from 0 to 10, a 5
// gets y = 3 + 30 * 0.5 = 18.
std::string_view LivePageHtml() { return kPage; }

// The data handler captures this and reads store_, so the LivePage must stay at the same address
// after Start, and the SeriesStore must outlive the server. A failed start returns before server_
// and url_ are assigned, so after a failed first call Url() is still empty.
std::expected<void, std::string> LivePage::Start(const std::string& host, int port) {
  api::Router router;
  router.Handle("GET", "/", [](const api::HttpRequest&) {
    api::HttpResponse r;
    r.content_type = "text/html; charset=utf-8";
    // The response body is a string of its own, so each request copies the page. The handler needs
    // no capture, because kPage is a constant at namespace scope.
    r.body = std::string(kPage);
    return r;
  });
  // This path is tied to the script, which fetches the relative name series.json. From a page at
  // "/" that resolves to "/series.json"; if the page moved to "/live/", the browser would ask for
  // "/live/series.json" and this route would have to move too.
  router.Handle("GET", "/series.json", [this](const api::HttpRequest&) {
    // Whole seconds since the epoch, from the system clock because the page also shows this as a
    // time of day after multiplying by 1000. The script subtracts received times from it, so both
    // need the same unit: now 1000 and received 910 shows "90 s ago", while a difference of 130
    // shows "2 min ago".
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The field names in this JSON are a contract with the script in kPage. It reads now, window,
    // metrics, calls, series and forgotten, and treats a series without a value as text with no
    // chart, so a renamed field has to change on both sides.
    return api::HttpResponse::Json(200, store_.Json(now));
  });
  api::HttpServerOptions options;
  options.addresses = {host};
  // The cast keeps the low 16 bits, so the caller must pass 0 to 65535, as SplitHostPort
  // guarantees. 65536 would turn into 0 and ask for a free port instead of failing.
  options.port = static_cast<uint16_t>(port);
  options.threads = 1;
  options.thread_name = "page";
  // Both arguments are moved from here, so routes and options have to be complete before this
  // call.
  auto server = api::HttpServer::Start(std::move(router), std::move(options));
  if (!server) return std::unexpected(server.error());
  // Stored before the address is built, because the port is read back from the running server:
  // with port 0 the argument does not say which port was chosen.
  server_ = std::move(*server);
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  url_ = "http://" + shown + ":" + std::to_string(server_->port()) + "/";
  return {};
}

}  // namespace devserver
