// The page's stylesheet and script, built into the program: the pages
// work without any other server. The script draws the charts as SVG from
// the numbers in each chart's data attributes, and runs the live view.
#include "server.h"

namespace {

const char *const APP_CSS = R"CSS(
:root { --ink: #1d2733; --muted: #5b6b7c; --line: #d5dde5; --accent: #2463a6; --bad: #b3261e; --bg: #f6f8fa; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; color: var(--ink); background: var(--bg); }
header { display: flex; flex-wrap: wrap; align-items: center; gap: 1em; padding: .6em 1.2em; background: #1d2733; color: #fff; }
header .brand { font-weight: 600; }
header nav { display: flex; flex-wrap: wrap; gap: .2em; flex: 1; }
header nav a { color: #cfe0f2; text-decoration: none; padding: .2em .6em; border-radius: 4px; }
header nav a.current, header nav a:hover { background: #34475c; color: #fff; }
header form.signout { display: flex; gap: .5em; align-items: center; }
main { padding: 1em 1.5em 3em; max-width: 1300px; }
h1 { font-size: 1.5em; margin: .3em 0 .6em; word-break: break-all; }
h2 { font-size: 1.1em; margin: 1.4em 0 .5em; }
a { color: var(--accent); }
small, .empty, .gone { color: var(--muted); }
table { border-collapse: collapse; width: 100%; background: #fff; }
th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid var(--line); vertical-align: top; word-break: break-word; }
th { background: #eef2f6; font-weight: 600; }
button { font: inherit; padding: .25em .8em; border: 1px solid #8aa0b6; border-radius: 4px; background: #fff; cursor: pointer; }
button:hover { background: #eef2f6; }
input, select { font: inherit; padding: .2em .4em; }
form.inline { display: inline; margin-right: .4em; }
form.filter { display: flex; flex-wrap: wrap; gap: .8em; align-items: end; margin: .5em 0 1em; }
form.signin { display: grid; gap: .8em; max-width: 22em; background: #fff; padding: 1.2em; border: 1px solid var(--line); border-radius: 6px; }
form.signin label { display: grid; gap: .2em; }
.notice { padding: .5em .8em; background: #e6f0fa; border-left: 4px solid var(--accent); }
.notice.error { background: #fbeaea; border-color: var(--bad); }
.tiles { display: flex; gap: 1em; flex-wrap: wrap; margin: .5em 0; }
.tile { background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: .6em 1em; min-width: 12em; }
.tile .figure { display: block; font-size: 2em; font-weight: 600; }
.tile.blocked .figure { color: var(--bad); }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(420px, 1fr)); gap: 1em; }
figure.chart { margin: 0; background: #fff; border: 1px solid var(--line); border-radius: 6px; padding: .6em; min-height: 220px; }
figure.chart figcaption { font-weight: 600; margin-bottom: .3em; }
figure.chart svg { display: block; max-width: 100%; }
.columns { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 1em; }
.verdict.blocked { color: var(--bad); font-weight: 600; }
.verdict.passed { color: #2e7d32; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .2em 1em; background: #fff; padding: .8em; border: 1px solid var(--line); border-radius: 6px; }
dl.facts dt { color: var(--muted); }
dl.facts dd { margin: 0; word-break: break-all; }
.actions { margin: .8em 0; }
.monitor { padding: .5em .8em; border-radius: 4px; }
.monitor.running { background: #e8f5e9; }
.monitor.stopped { background: #fbeaea; font-weight: 600; }
.word { display: inline-block; background: #eef2f6; border-radius: 3px; padding: 0 .4em; margin: .1em; }
tr.fresh { animation: fresh 2s ease-out; }
@keyframes fresh { from { background: #fff6c2; } to { background: transparent; } }
)CSS";

const char *const APP_JS = R"JS(
'use strict';
(function () {
  const SVG = 'http://www.w3.org/2000/svg';

  function el(name, attrs, parent) {
    const e = document.createElementNS(SVG, name);
    for (const k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }

  function numbers(text) {
    if (!text) return [];
    return text.split(',').map(function (v) { const n = Number(v); return isFinite(n) ? n : 0; });
  }

  // Bars of accesses with the blocked part over them, a scale on the left
  // and some of the labels below.
  function drawChart(fig) {
    const labels = (fig.dataset.labels || '').split(',').filter(function (s) { return s !== ''; });
    const accesses = numbers(fig.dataset.accesses);
    const blocked = numbers(fig.dataset.blocked);
    // Drawn at the figure's own width, so text is never stretched.
    const W = Math.max(240, Math.round(fig.clientWidth - 12) || 600), H = 190;
    const left = 44, bottom = 22, top = 8, right = 6;
    const svg = el('svg', { viewBox: '0 0 ' + W + ' ' + H, width: W, height: H, role: 'img',
                            'aria-label': fig.dataset.title || 'chart' });
    el('rect', { x: 0, y: 0, width: W, height: H, fill: '#ffffff' }, svg);
    const n = Math.max(accesses.length, 1);
    let max = 0;
    accesses.forEach(function (v) { if (v > max) max = v; });
    // Whole-number steps: 1, 2, 5, 10, 20, 50 ... with four or fewer of them.
    let step = 1;
    for (let magnitude = 1; ; magnitude *= 10) {
      const k = [1, 2, 5].find(function (f) { return max / (f * magnitude) <= 4; });
      if (k) { step = k * magnitude; break; }
    }
    const scale = Math.max(step * Math.ceil(max / step), 1);
    const plotW = W - left - right, plotH = H - top - bottom;
    for (let v = 0; v <= scale; v += step) {
      const y = top + plotH - plotH * v / scale;
      el('line', { x1: left, x2: W - right, y1: y, y2: y, stroke: '#e3e8ee' }, svg);
      const t = el('text', { x: left - 4, y: y + 4, 'text-anchor': 'end', 'font-size': 11, fill: '#5b6b7c' }, svg);
      t.textContent = String(v);
    }
    const slot = plotW / n, bar = Math.max(1, Math.min(slot * 0.75, 48));
    const every = Math.ceil(n / 12);
    for (let i = 0; i < accesses.length; i++) {
      const x = left + i * slot + (slot - bar) / 2;
      const h = plotH * accesses[i] / scale;
      const b = plotH * (blocked[i] || 0) / scale;
      const r = el('rect', { x: x, y: top + plotH - h, width: bar, height: h, fill: '#2463a6' }, svg);
      const tip = el('title', {}, r);
      tip.textContent = (labels[i] || '') + ': ' + accesses[i] + ' accesses, ' + (blocked[i] || 0) + ' blocked';
      if (b > 0) el('rect', { x: x, y: top + plotH - b, width: bar, height: b, fill: '#b3261e' }, svg);
      if (i % every === 0 && labels[i] !== undefined) {
        const t = el('text', { x: x + bar / 2, y: H - 6, 'text-anchor': 'middle', 'font-size': 11, fill: '#5b6b7c' }, svg);
        t.textContent = labels[i];
      }
    }
    if (accesses.length === 0) {
      const t = el('text', { x: W / 2, y: H / 2, 'text-anchor': 'middle', 'font-size': 14, fill: '#5b6b7c' }, svg);
      t.textContent = 'Nothing recorded.';
    }
    el('line', { x1: left, x2: W - right, y1: top + plotH, y2: top + plotH, stroke: '#8aa0b6' }, svg);
    fig.appendChild(svg);
    fig.classList.add('drawn');
  }

  function text(tag, value, cls) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    e.textContent = value;
    return e;
  }

  function link(href, value) {
    const a = document.createElement('a');
    a.href = href;
    a.textContent = value;
    return a;
  }

  function pad(n, w) { return String(n).padStart(w, '0'); }
  function when(x) {
    const d = x.date, t = x.time;
    return pad(Math.floor(d / 10000), 4) + '-' + pad(Math.floor(d / 100) % 100, 2) + '-' + pad(d % 100, 2) + ' ' +
      pad(Math.floor(t / 10000), 2) + ':' + pad(Math.floor(t / 100) % 100, 2) + ':' + pad(t % 100, 2);
  }

  function entityCell(kind, e) {
    const td = document.createElement('td');
    if (!e || !e.address) { td.appendChild(text('span', '(removed)', 'gone')); return td; }
    const name = e.name || e.address;
    td.appendChild(link('/' + kind + '/' + encodeURIComponent(e.address), name));
    if (name !== e.address) { td.appendChild(document.createTextNode(' ')); td.appendChild(text('small', e.address)); }
    return td;
  }

  function accessRow(x) {
    const tr = document.createElement('tr');
    tr.className = 'fresh';
    tr.dataset.id = x.id;
    tr.appendChild(text('td', when(x)));
    const v = document.createElement('td');
    v.appendChild(text('span', x.verdict, 'verdict ' + (x.verdict === 'blocked' ? 'blocked' : 'passed')));
    tr.appendChild(v);
    tr.appendChild(entityCell('workstation', x.workstation));
    const u = document.createElement('td');
    if (x.user) u.appendChild(link('/user/' + encodeURIComponent(x.user.id), x.user.name));
    tr.appendChild(u);
    tr.appendChild(entityCell('site', x.site));
    tr.appendChild(text('td', x.description || ''));
    return tr;
  }

  function liveTable(box) {
    let tbody = box.querySelector('tbody');
    if (tbody) return tbody;
    box.textContent = '';
    const table = document.createElement('table');
    const head = document.createElement('tr');
    ['When', 'Verdict', 'Workstation', 'User', 'Site', 'Description'].forEach(function (h) { head.appendChild(text('th', h)); });
    const thead = document.createElement('thead');
    thead.appendChild(head);
    table.appendChild(thead);
    tbody = document.createElement('tbody');
    table.appendChild(tbody);
    box.appendChild(table);
    return tbody;
  }

  // The live view: new rows on top, at most 500 kept; Pause closes the
  // feed, and Resume opens it again from the last row shown.
  function startLive(box) {
    const MAX_ROWS = 500;
    const state = document.getElementById('live-state');
    const button = document.getElementById('live-pause');
    let after = box.dataset.after || '0';
    let source = null;
    function open() {
      source = new EventSource('/live/feed?after=' + encodeURIComponent(after));
      state.textContent = 'Connecting...';
      source.onopen = function () { state.textContent = 'Live: new accesses appear as they are recorded.'; };
      source.onerror = function () { state.textContent = 'Connection lost; trying again...'; };
      source.addEventListener('access', function (ev) {
        const x = JSON.parse(ev.data);
        after = String(x.id);
        const tbody = liveTable(box);
        tbody.insertBefore(accessRow(x), tbody.firstChild);
        while (tbody.rows.length > MAX_ROWS) tbody.deleteRow(tbody.rows.length - 1);
      });
      source.addEventListener('store', function (ev) {
        state.textContent = JSON.parse(ev.data).error;
      });
      source.addEventListener('end', function () {
        source.close();
        state.textContent = 'Signed out.';
      });
    }
    button.addEventListener('click', function () {
      if (source) {
        source.close();
        source = null;
        button.textContent = 'Resume';
        state.textContent = 'Paused.';
      } else {
        button.textContent = 'Pause';
        open();
      }
    });
    open();
  }

  document.querySelectorAll('figure.chart').forEach(drawChart);
  const live = document.getElementById('live');
  if (live) startLive(live);
})();
)JS";

void serve_asset(httplib::Response &res, const char *text, const char *type) {
  res.set_content(text, type);
  // Built into the program: the same for the program's whole run. (The
  // default headers are in place already and say no-store.)
  res.headers.erase("Cache-Control");
  res.set_header("Cache-Control", "private, max-age=3600");
}

}  // namespace

void add_asset_routes(httplib::Server &svr) {
  svr.Get("/static/app.css", [](const httplib::Request &, httplib::Response &res) {
    serve_asset(res, APP_CSS, "text/css; charset=utf-8");
  });
  svr.Get("/static/app.js", [](const httplib::Request &, httplib::Response &res) {
    serve_asset(res, APP_JS, "text/javascript; charset=utf-8");
  });
}
