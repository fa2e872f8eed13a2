/*
 * The HTML reports' style sheet and script. The script reads the JSON block
 * "qxmd-data" (tool_html.cpp writes it), decodes the base64 typed arrays,
 * builds a pyramid of block minima and maxima per series, and draws the
 * time panels and the samples on canvases; all drawing and interaction is
 * its own (no library). The page holds nothing else, so the script's names
 * live at its top level.
 */
#include "tools/common/tool_html_script.h"

// ToolHtmlPage puts this text unescaped into the page's style element. Some sizes are tied to the
// script: the 430px of #side is the width layout gives the samples canvas, and the 500px minimum
// of #left is the smallest width it uses for the time panels, so change them in both places. The
// classes head, note and sw are set by the script's showInfo on elements it creates, so they do
// not occur in the page's markup. The raw string ends at the first )CSS", which the style text
// must not contain.
const char kToolHtmlStyle[] = R"CSS(
body{font:13px sans-serif;margin:10px 14px;color:#222;background:#fff}
h1{font-size:17px;margin:0 0 2px}
h2{font-size:13px;margin:8px 0 4px}
header p{margin:1px 0;color:#444}
#main{display:flex;gap:14px;align-items:flex-start;margin-top:6px}
#left{flex:1;min-width:500px}
#side{width:430px;flex:none}
#controls{margin:2px 0 4px}
#controls button{font:12px sans-serif;margin-right:4px}
#range{margin-left:8px;font-weight:bold}
.hint{margin-left:10px;color:#777}
canvas{display:block;cursor:crosshair}
#info{border:1px solid #ccc;padding:4px 6px;min-height:120px;
 font-size:12px;background:#fafafa}
#info table{border-collapse:collapse}
#info td{padding:0 6px 0 0;white-space:nowrap}
#info .sw{display:inline-block;width:10px;height:10px;margin-right:4px}
#info .note{margin-top:4px;white-space:normal}
#info .head{font-weight:bold}
#samples-note{font-size:12px;color:#444}
footer{margin-top:8px;color:#666;font-size:11px}
footer p{margin:1px 0}
)CSS";

// Input handlers change view or hoverX and call schedule, which merges them into one update per
// frame; update runs recompute before draw, as drawing needs cols and the y ranges. setView keeps
// the view inside full and at least minSpan wide. Binary searches rely on rising x. Pyramid levels
// shrink 16-fold until 64 or fewer blocks remain: 100000, 6250, 391, 25. columns takes the
// coarsest level leaving two blocks per pixel: a million entries over 724 pixels use level 2,
// about 3906 blocks. layout must precede the first update, and resizing clears sBase because its
// pixels fit one canvas size.
const char kToolHtmlScript[] = R"JS(
'use strict';
window.addEventListener('error', function (e) {
  var r = document.getElementById('selftest');
  r.textContent = 'FAILED script error: ' + e.message + ' (line ' + e.lineno + ')';
  r.hidden = false;
});
var D = JSON.parse(document.getElementById('qxmd-data').textContent);
var F = 16; /* entries per block of the pyramid */
var M = {l: 62, r: 14, title: 17, gap: 8, axis: 34};
function bytes(s) {
  var b = atob(s), u = new Uint8Array(b.length);
  for (var i = 0; i < b.length; i++) u[i] = b.charCodeAt(i);
  return u.buffer;
}
function pyramid(v) {
  var lv = [{lo: v, hi: v}], n = v.length;
  while (n > 4 * F) {
    var p = lv[lv.length - 1], m = Math.ceil(n / F);
    var lo = new Float32Array(m), hi = new Float32Array(m);
    for (var j = 0; j < m; j++) {
      var a = Infinity, b = -Infinity, e = Math.min(n, (j + 1) * F);
      for (var i = j * F; i < e; i++) {
        if (p.lo[i] < a) a = p.lo[i];
        if (p.hi[i] > b) b = p.hi[i];
      }
      lo[j] = a === Infinity ? NaN : a;
      hi[j] = b === -Infinity ? NaN : b;
    }
    lv.push({lo: lo, hi: hi});
    n = m;
  }
  return lv;
}
var series = [];
var tracks = D.tracks.map(function (t) {
  var xi = new Int32Array(bytes(t.x)), n = xi.length, x = new Float64Array(n);
  for (var i = 0; i < n; i++) x[i] = t.x0 + xi[i] * t.xScale;
  var tr = {item: t.item, x: x, n: n, id: new Int32Array(bytes(t.id)),
            gap: t.gap, block: t.block, series: [],
            spacing: n > 1 ? 1.5 * (x[n - 1] - x[0]) / (n - 1) : 0};
  t.series.forEach(function (s) {
    var v = s.f ? new Float32Array(bytes(s.f)) : new Float32Array(n);
    if (!s.f) {
      var raw = new Int16Array(bytes(s.v));
      for (var i = 0; i < n; i++) v[i] = raw[i] === -32768 ? NaN : raw[i] * s.scale;
    }
    var se = {name: s.name, unit: s.unit, colour: s.colour, panel: s.panel,
              wrap: s.wrap, scale: s.scale, v: v, levels: pyramid(v), track: tr};
    tr.series.push(se);
    series.push(se);
  });
  return tr;
});
function f64(s) { return s ? new Float64Array(bytes(s)) : new Float64Array(0); }
var ev = {x: f64(D.events.x), k: new Int16Array(D.events.k ? bytes(D.events.k) : 0)};
var notes = {x: f64(D.notes.x), t: D.notes.t};
/* The lanes of the event panel: the kinds that occur, in their order. */
var lanes = [], laneOf = D.eventKinds.map(function () { return -1; });
var kindCount = D.eventKinds.map(function () { return 0; });
for (var i = 0; i < ev.k.length; i++) kindCount[ev.k[i]]++;
kindCount.forEach(function (c, k) { if (c) { laneOf[k] = lanes.length; lanes.push(k); } });
var smp = {x: f64(D.samples.x), p: new Float32Array(D.samples.p ? bytes(D.samples.p) : 0)};
var full = {a: Infinity, b: -Infinity};
tracks.forEach(function (t) {
  if (t.n) { full.a = Math.min(full.a, t.x[0]); full.b = Math.max(full.b, t.x[t.n - 1]); }
});
if (!(full.a < Infinity)) { full.a = 0; full.b = 1; }
if (full.b <= full.a) full.b = full.a + 1;
var minSpan = (full.b - full.a) * 1e-6;
tracks.forEach(function (t) {
  if (t.n > 1) minSpan = Math.max(minSpan, Math.min(20 * (t.x[t.n - 1] - t.x[0]) / (t.n - 1),
                                                    (full.b - full.a) / 4));
});
var view = {a: full.a, b: full.b}, hoverX = null;

function lowerBound(x, v) {
  var lo = 0, hi = x.length;
  while (lo < hi) { var m = (lo + hi) >> 1; if (x[m] < v) lo = m + 1; else hi = m; }
  return lo;
}
function niceStep(span, n) {
  if (!(span > 0)) return 1;
  var raw = span / n, p = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / p;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * p;
}
function fmt(v, step) {
  var d = step > 0 ? Math.max(0, Math.min(6, -Math.floor(Math.log10(step) + 1e-9))) : 2;
  var s = v.toFixed(d);
  return s === '-0' || /^-0\.0*$/.test(s) ? s.slice(1) : s;
}
function xUnit(span) {
  if (!D.seconds) return {div: 1, name: D.xLabel};
  if (span > 2 * 3600) return {div: 3600, name: 'time [h]'};
  if (span > 5 * 60) return {div: 60, name: 'time [min]'};
  return {div: 1, name: 'time [s]'};
}

var cv = document.getElementById('time'), ctx = cv.getContext('2d');
var sc = document.getElementById('samples'), sctx = sc.getContext('2d');
var info = document.getElementById('info');
var boxes = [], W = 800, H = 600, dpr = window.devicePixelRatio || 1, cols = [];

function layout() {
  var left = document.getElementById('left');
  W = Math.max(500, left.clientWidth);
  var top = cv.getBoundingClientRect().top + window.scrollY;
  H = Math.max(460, window.innerHeight - top - 70);
  var fixedH = 0, weights = 0;
  D.panels.forEach(function (p) {
    if (p.events) fixedH += 14 * Math.max(1, lanes.length) + 4;
    else weights += p.weight;
  });
  var free = H - M.axis - D.panels.length * (M.title + M.gap) - fixedH;
  var y = 0;
  boxes = D.panels.map(function (p) {
    var h = p.events ? 14 * Math.max(1, lanes.length) + 4
                     : Math.max(30, free * p.weight / Math.max(weights, 1e-9));
    y += M.title;
    var b = {x: M.l, y: y, w: W - M.l - M.r, h: h, p: p, lo: 0, hi: 1};
    y += h + M.gap;
    return b;
  });
  H = y - M.gap + M.axis;
  [[cv, W, H], [sc, 430, SH]].forEach(function (c) {
    c[0].width = Math.round(c[1] * dpr); c[0].height = Math.round(c[2] * dpr);
    c[0].style.width = c[1] + 'px'; c[0].style.height = c[2] + 'px';
  });
}
function X(b, v) { return b.x + (v - view.a) / (view.b - view.a) * b.w; }
function Y(b, v) {
  var f;
  if (b.p.log) f = (Math.log10(Math.max(v, b.lo * 1e-3)) - Math.log10(b.lo)) /
                   (Math.log10(b.hi) - Math.log10(b.lo));
  else f = (v - b.lo) / (b.hi - b.lo);
  return b.y + b.h - Math.max(-0.01, Math.min(1.01, f)) * b.h;
}
/* A series over the view as pixel columns: the first pixel x, the minimum
   and maximum and the first and last x of the entries in each. */
function columns(s, b) {
  var t = s.track, x = t.x, n = t.n, w = b.w;
  var i0 = Math.max(0, lowerBound(x, view.a) - 1);
  var i1 = Math.min(n, lowerBound(x, view.b) + 1);
  var L = 0;
  while (L + 1 < s.levels.length && (i1 - i0) / Math.pow(F, L + 1) >= 2 * w) L++;
  var step = Math.pow(F, L), lv = s.levels[L];
  var c = {px: [], lo: [], hi: [], x0: [], x1: [], step: step};
  var last = null, k = -1;
  for (var j = Math.floor(i0 / step), je = Math.ceil(i1 / step); j < je; j++) {
    var xa = x[j * step], xb = x[Math.min(n - 1, (j + 1) * step - 1)];
    var px = X(b, xa), col = Math.floor(px);
    if (col !== last || k < 0) {
      k++; last = col;
      c.px.push(px); c.lo.push(NaN); c.hi.push(NaN); c.x0.push(xa); c.x1.push(xb);
    }
    var lo = lv.lo[j], hi = lv.hi[j];
    if (lo === lo && !(c.lo[k] <= lo)) c.lo[k] = lo;
    if (hi === hi && !(c.hi[k] >= hi)) c.hi[k] = hi;
    c.x1[k] = xb;
  }
  return c;
}
function yRange(b) {
  var p = b.p;
  if (p.fixed) { b.lo = p.ymin; b.hi = p.ymax; b.step = p.tick || niceStep(b.hi - b.lo, 4); return; }
  var lo = Infinity, hi = -Infinity;
  series.forEach(function (s, i) {
    if (s.panel !== D.panels.indexOf(p)) return;
    var c = cols[i];
    for (var k = 0; k < c.px.length; k++) {
      if (c.px[k] < b.x - 1 || c.px[k] > b.x + b.w + 1) continue;
      if (c.lo[k] < lo && (!p.log || c.lo[k] > 0)) lo = c.lo[k];
      if (c.hi[k] > hi) hi = c.hi[k];
    }
  });
  if (!(lo <= hi)) { lo = p.log ? 1 : 0; hi = p.log ? 10 : 1; }
  if (p.zero) { lo = Math.min(lo, 0); hi = Math.max(hi, 0); }
  lo = Math.max(lo, p.ymin); hi = Math.min(hi, p.ymax);
  if (p.log) {
    lo = Math.pow(10, Math.floor(Math.log10(Math.max(lo, p.ymin > 0 ? p.ymin : 1e-3))));
    hi = Math.min(p.ymax, Math.pow(10, Math.ceil(Math.log10(Math.max(hi, lo * 10)))));
    b.lo = lo; b.hi = hi; b.step = 0; return;
  }
  if (hi - lo < p.minSpan) { var m = (hi + lo) / 2; lo = m - p.minSpan / 2; hi = m + p.minSpan / 2;
    if (p.zero && lo < 0 && m >= 0) { hi -= lo; lo = 0; } }
  if (hi - lo <= 0) { lo -= 1; hi += 1; }
  var st = p.tick || niceStep(hi - lo, 4);
  b.lo = Math.floor(lo / st + 1e-9) * st; b.hi = Math.ceil(hi / st - 1e-9) * st;
  if (b.hi <= b.lo) b.hi = b.lo + st;
  b.step = st;
}
function drawSeries(s, c, b) {
  var open = false, last = 0, clipped = [];
  ctx.beginPath();
  for (var k = 0; k < c.px.length; k++) {
    var lo = c.lo[k], hi = c.hi[k];
    if (!(lo <= hi)) { open = false; continue; }
    if (s.wrap && hi - lo > s.wrap / 2) { open = false; continue; }
    var mid = (lo + hi) / 2;
    if (open && s.track.gap > 0 && c.x0[k] - c.x1[k - 1] > s.track.gap) open = false;
    if (open && s.wrap && Math.abs(mid - last) > s.wrap / 2) open = false;
    var px = Math.max(b.x - 2, Math.min(b.x + b.w + 2, c.px[k]));
    if (px >= b.x && px <= b.x + b.w) {
      if (hi > b.hi) clipped.push([px, b.y]);
      if (lo < b.lo && !b.p.log) clipped.push([px, b.y + b.h]);
    }
    if (open) ctx.lineTo(px, Y(b, lo)); else ctx.moveTo(px, Y(b, lo));
    if (hi !== lo) ctx.lineTo(px, Y(b, hi));
    open = true; last = mid;
  }
  ctx.strokeStyle = s.colour; ctx.lineWidth = 1.2; ctx.stroke();
  ctx.fillStyle = '#d00';
  clipped.forEach(function (q) { ctx.fillRect(q[0] - 1, q[1] - (q[1] === b.y ? 0 : 3), 2, 3); });
  return clipped.length;
}
function drawEvents(b) {
  var i0 = lowerBound(ev.x, view.a), i1 = lowerBound(ev.x, view.b + 1e-12), seen = {};
  ctx.lineWidth = 1.5;
  for (var i = i0; i < i1; i++) {
    var px = Math.round(X(b, ev.x[i])), key = px * 64 + ev.k[i];
    if (seen[key]) continue;
    seen[key] = 1;
    var y = b.y + 2 + laneOf[ev.k[i]] * 14;
    ctx.strokeStyle = D.eventKinds[ev.k[i]].colour;
    ctx.beginPath(); ctx.moveTo(px + 0.5, y + 1); ctx.lineTo(px + 0.5, y + 12); ctx.stroke();
  }
  ctx.font = '11px sans-serif'; ctx.textAlign = 'left';
  lanes.forEach(function (k, j) {
    var t = D.eventKinds[k].name + ' (' + kindCount[k] + ')', w = ctx.measureText(t).width;
    ctx.fillStyle = 'rgba(255,255,255,0.8)'; ctx.fillRect(b.x + 2, b.y + 3 + j * 14, w + 4, 12);
    ctx.fillStyle = D.eventKinds[k].colour; ctx.fillText(t, b.x + 4, b.y + 13 + j * 14);
  });
  if (!lanes.length) {
    ctx.fillStyle = '#666'; ctx.textAlign = 'center';
    ctx.fillText('none in the whole run', b.x + b.w / 2, b.y + 13);
  }
}
function yAxis(b) {
  ctx.font = '11px sans-serif'; ctx.textAlign = 'right'; ctx.fillStyle = '#333';
  ctx.strokeStyle = '#e4e4e4'; ctx.lineWidth = 1;
  var ticks = [];
  if (b.p.log) for (var v = b.lo; v <= b.hi * 1.0001; v *= 10) ticks.push(v);
  else for (var t = b.lo; t <= b.hi + b.step * 1e-6; t += b.step) ticks.push(t);
  ticks.forEach(function (v) {
    var y = Math.round(Y(b, v)) + 0.5;
    ctx.beginPath(); ctx.moveTo(b.x, y); ctx.lineTo(b.x + b.w, y); ctx.stroke();
    ctx.fillText(b.p.log ? String(+v.toPrecision(1)) : fmt(v, b.step), b.x - 4, y + 4);
  });
}
function xAxis() {
  var u = xUnit(view.b - view.a), st = niceStep((view.b - view.a) / u.div, Math.max(3, W / 110));
  var last = boxes[boxes.length - 1];
  ctx.font = '11px sans-serif'; ctx.textAlign = 'center'; ctx.fillStyle = '#333';
  for (var t = Math.ceil(view.a / u.div / st - 1e-9) * st; t <= view.b / u.div + st * 1e-6; t += st) {
    var px = Math.round(X(last, t * u.div)) + 0.5;
    ctx.strokeStyle = '#e4e4e4';
    boxes.forEach(function (b) {
      ctx.beginPath(); ctx.moveTo(px, b.y); ctx.lineTo(px, b.y + b.h); ctx.stroke();
    });
    ctx.fillText(fmt(t, st), px, last.y + last.h + 14);
  }
  ctx.fillText(u.name, last.x + last.w / 2, last.y + last.h + 29);
  var r = fmt(view.a / u.div, st / 100) + ' .. ' + fmt(view.b / u.div, st / 100) + ' ' +
          (D.seconds ? u.name.replace(/^time \[(.*)\]$/, '$1') : D.xLabel);
  cv.setAttribute('data-x-axis', r);
  document.getElementById('range').textContent = 'shown: ' + r;
}
function panelTitle(b, i) {
  ctx.font = 'bold 12px sans-serif'; ctx.textAlign = 'left'; ctx.fillStyle = '#222';
  ctx.fillText(b.p.title, b.x, b.y - 5);
  var x = b.x + ctx.measureText(b.p.title).width + 14;
  ctx.font = '11px sans-serif';
  var own = series.filter(function (s) { return s.panel === i; });
  if (own.length < 2) return;
  own.forEach(function (s) {
    ctx.fillStyle = s.colour; ctx.fillRect(x, b.y - 12, 14, 3);
    ctx.fillStyle = '#333'; ctx.fillText(s.name, x + 18, b.y - 5);
    x += 30 + ctx.measureText(s.name).width;
  });
}
function recompute() {
  cols = series.map(function (s) { return columns(s, boxes[s.panel]); });
  boxes.forEach(function (b) { if (!b.p.events) yRange(b); });
  cv.setAttribute('data-y-ranges', boxes.map(function (b) {
    return b.p.events ? 'events' : fmt(b.lo, b.step || b.lo) + '..' + fmt(b.hi, b.step || b.hi);
  }).join(';'));
}
function draw() {
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, W, H);
  xAxis();
  var clipped = 0;
  boxes.forEach(function (b, i) {
    panelTitle(b, i);
    if (b.p.events) drawEvents(b); else yAxis(b);
    ctx.save(); ctx.beginPath(); ctx.rect(b.x - 1, b.y - 1, b.w + 2, b.h + 2); ctx.clip();
    series.forEach(function (s, j) { if (s.panel === i) clipped += drawSeries(s, cols[j], b); });
    ctx.restore();
    ctx.strokeStyle = '#555'; ctx.lineWidth = 1; ctx.strokeRect(b.x + 0.5, b.y + 0.5, b.w, b.h);
  });
  cv.setAttribute('data-clipped', clipped);
  if (hoverX !== null && hoverX >= view.a && hoverX <= view.b) {
    var px = Math.round(X(boxes[0], hoverX)) + 0.5;
    ctx.strokeStyle = 'rgba(0,0,0,0.55)'; ctx.lineWidth = 1; ctx.setLineDash([3, 3]);
    ctx.beginPath(); ctx.moveTo(px, boxes[0].y); ctx.lineTo(px, boxes[boxes.length - 1].y +
      boxes[boxes.length - 1].h); ctx.stroke(); ctx.setLineDash([]);
  }
}

/* The samples: xy, xz and yz with one scale, the legend in the fourth
   square; those taken inside the view highlighted. */
var sView = null;
function sampleScale() {
  var n = smp.x.length, c = [D.circle[0], D.circle[1], D.circle[2]];
  if (!(D.radius > 0) && n) {
    for (var a = 0; a < 3; a++) {
      var v = [];
      for (var i = 0; i < n; i++) v.push(smp.p[3 * i + a]);
      v.sort(function (p, q) { return p - q; });
      c[a] = v[v.length >> 1];
    }
  }
  var d = [];
  for (i = 0; i < n; i++)
    d.push(Math.max(Math.abs(smp.p[3 * i] - c[0]), Math.abs(smp.p[3 * i + 1] - c[1]),
                    Math.abs(smp.p[3 * i + 2] - c[2])));
  d.sort(function (p, q) { return p - q; });
  var half = Math.max(10, 1.15 * D.radius, n ? 1.08 * d[Math.min(n - 1, Math.floor(n * 0.99))] : 0);
  return {c: c, half: half};
}
var sScale = sampleScale();
var PROJ = [[0, 1, 'x', 'y'], [0, 2, 'x', 'z'], [1, 2, 'y', 'z']];
var CELL = 215, PL = 40, SZ = CELL - PL - 10, ROW = SZ + 44, SH = 2 * ROW + 4;
/* Square k's placement and its mapping of values onto it. */
function square(pr, k) {
  var h = sScale.half, ca = sScale.c[pr[0]], cb = sScale.c[pr[1]];
  var q = {ox: (k % 2) * CELL + PL, oy: Math.floor(k / 2) * ROW + 6, ca: ca, cb: cb};
  q.PX = function (v) { return q.ox + (v - ca + h) / (2 * h) * SZ; };
  q.PY = function (v) { return q.oy + SZ - (v - cb + h) / (2 * h) * SZ; };
  return q;
}
/* Grid, ticks and axis titles of square k. */
function drawSquareAxes(pr, k) {
  var q = square(pr, k), h = sScale.half, st = niceStep(2 * h, 4);
  sctx.strokeStyle = '#e4e4e4'; sctx.lineWidth = 1; sctx.font = '10px sans-serif';
  sctx.fillStyle = '#333';
  for (var t = Math.ceil((q.ca - h) / st) * st; t <= q.ca + h; t += st) {
    var x = Math.round(q.PX(t)) + 0.5;
    sctx.beginPath(); sctx.moveTo(x, q.oy); sctx.lineTo(x, q.oy + SZ); sctx.stroke();
    sctx.textAlign = 'center'; sctx.fillText(fmt(t, st), x, q.oy + SZ + 12);
  }
  for (t = Math.ceil((q.cb - h) / st) * st; t <= q.cb + h; t += st) {
    var y = Math.round(q.PY(t)) + 0.5;
    sctx.beginPath(); sctx.moveTo(q.ox, y); sctx.lineTo(q.ox + SZ, y); sctx.stroke();
    sctx.textAlign = 'right'; sctx.fillText(fmt(t, st), q.ox - 3, y + 3);
  }
  sctx.textAlign = 'center';
  sctx.fillText(pr[2] + ' [' + D.samplesUnit + ']', q.ox + SZ / 2, q.oy + SZ + 25);
  sctx.save(); sctx.translate(q.ox - 30, q.oy + SZ / 2); sctx.rotate(-Math.PI / 2);
  sctx.fillText(pr[3] + ' [' + D.samplesUnit + ']', 0, 0); sctx.restore();
}
/* The circle of the last fit, the marks and the frame of square k. */
function drawSquareMarks(pr, k) {
  var q = square(pr, k);
  sctx.save(); sctx.beginPath(); sctx.rect(q.ox - 3, q.oy - 3, SZ + 6, SZ + 6); sctx.clip();
  if (D.radius > 0) {
    sctx.strokeStyle = '#27ae60'; sctx.lineWidth = 1.5; sctx.beginPath();
    sctx.arc(q.PX(D.circle[pr[0]]), q.PY(D.circle[pr[1]]), D.radius / (2 * sScale.half) * SZ,
             0, 2 * Math.PI);
    sctx.stroke();
  }
  D.sampleMarks.forEach(function (m) {
    sctx.strokeStyle = m.colour; sctx.lineWidth = 1.3; sctx.beginPath();
    m.points.forEach(function (p) {
      var x = q.PX(p[pr[0]]), y = q.PY(p[pr[1]]);
      sctx.moveTo(x - 3, y - 3); sctx.lineTo(x + 3, y + 3);
      sctx.moveTo(x + 3, y - 3); sctx.lineTo(x - 3, y + 3);
    });
    sctx.stroke();
  });
  sctx.restore();
  sctx.strokeStyle = '#555'; sctx.lineWidth = 1; sctx.strokeRect(q.ox + 0.5, q.oy + 0.5, SZ, SZ);
}
/* Pixels of one sample mark of radius r around index c into pix. */
function stamp(pix, w, hgt, c, r, colour) {
  var cx = c % w, cy = (c - cx) / w;
  for (var y = Math.max(0, cy - r); y <= Math.min(hgt - 1, cy + r); y++)
    for (var x = Math.max(0, cx - r); x <= Math.min(w - 1, cx + r); x++) pix[y * w + x] = colour;
}
/* Once: the axes with every sample grey (beyond the scale red, at its
   edge) as the base picture, and each sample's pixel in each square. */
var sBase = null, sPix = [], sOutside = 0;
var GREY = 0xffc8c8c8, BLUE = 0xffbf5f1f, RED = 0xff0000dd;
function samplesBase() {
  sctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  sctx.fillStyle = '#fff'; sctx.fillRect(0, 0, 430, SH);
  PROJ.forEach(drawSquareAxes);
  sBase = sctx.getImageData(0, 0, sc.width, sc.height);
  var pix = new Uint32Array(sBase.data.buffer), w = sBase.width, hgt = sBase.height;
  var n = smp.x.length, h = sScale.half, c = sScale.c, out = new Uint8Array(n);
  for (var i = 0; i < n; i++)
    out[i] = Math.abs(smp.p[3 * i] - c[0]) > h || Math.abs(smp.p[3 * i + 1] - c[1]) > h ||
             Math.abs(smp.p[3 * i + 2] - c[2]) > h ? 1 : 0;
  sOutside = out.reduce(function (a, b) { return a + b; }, 0);
  sPix = PROJ.map(function (pr, k) {
    var q = square(pr, k), idx = new Int32Array(n);
    for (var i = 0; i < n; i++) {
      var u = Math.max(-h, Math.min(h, smp.p[3 * i + pr[0]] - q.ca));
      var v = Math.max(-h, Math.min(h, smp.p[3 * i + pr[1]] - q.cb));
      idx[i] = Math.round(q.PY(v + q.cb) * dpr) * w + Math.round(q.PX(u + q.ca) * dpr);
      if (out[i]) idx[i] = -1 - idx[i];
    }
    return idx;
  });
  var r = Math.max(1, Math.round(1.2 * dpr)), rr = Math.max(2, Math.round(2 * dpr));
  sPix.forEach(function (idx) {
    for (var i = 0; i < n; i++) if (idx[i] >= 0) stamp(pix, w, hgt, idx[i], r, GREY);
    for (i = 0; i < n; i++) if (idx[i] < 0) stamp(pix, w, hgt, -1 - idx[i], rr, RED);
  });
}
/* The fourth square: what the marks are, with counts. */
function drawSampleLegend(shown, outside) {
  var n = smp.x.length, lx = CELL + 14, ly = ROW + 20, lines = [];
  var timed = n > 0 && smp.x[0] === smp.x[0];
  if (timed) {
    lines.push(['#1f5fbf', 'in the shown span: ' + shown]);
    lines.push(['#c8c8c8', 'outside it: ' + (n - shown)]);
  } else lines.push(['#1f5fbf', n + ' samples (no times)']);
  if (outside) lines.push(['#d00', outside + ' beyond the scale, at its edge']);
  D.sampleMarks.forEach(function (m) { lines.push([m.colour, m.name + ': ' + m.points.length, 'x']); });
  if (D.radius > 0) lines.push(['#27ae60', 'last fit: radius ' + D.radius.toFixed(1) + ' ' + D.samplesUnit, 'o']);
  sctx.font = '11px sans-serif'; sctx.textAlign = 'left';
  lines.forEach(function (l, j) {
    sctx.fillStyle = l[0]; sctx.strokeStyle = l[0];
    var y = ly + j * 17;
    if (l[2] === 'x') { sctx.beginPath(); sctx.moveTo(lx - 3, y - 7); sctx.lineTo(lx + 3, y - 1);
      sctx.moveTo(lx + 3, y - 7); sctx.lineTo(lx - 3, y - 1); sctx.stroke(); }
    else if (l[2] === 'o') { sctx.beginPath(); sctx.arc(lx, y - 4, 4, 0, 2 * Math.PI); sctx.stroke(); }
    else sctx.fillRect(lx - 3, y - 7, 6, 6);
    sctx.fillStyle = '#333'; sctx.fillText(l[1], lx + 10, y);
  });
  return timed;
}
function drawSamples() {
  if (!sBase) samplesBase();
  var n = smp.x.length, h = sScale.half, c = sScale.c;
  var timed = n > 0 && smp.x[0] === smp.x[0];
  var i0 = timed ? lowerBound(smp.x, view.a) : 0;
  var i1 = timed ? lowerBound(smp.x, view.b + 1e-9 * (view.b - view.a)) : n;
  var img = new ImageData(new Uint8ClampedArray(sBase.data), sBase.width, sBase.height);
  var pix = new Uint32Array(img.data.buffer), r = Math.max(1, Math.round(1.2 * dpr));
  sPix.forEach(function (idx) {
    for (var i = i0; i < i1; i++) if (idx[i] >= 0) stamp(pix, img.width, img.height, idx[i], r, BLUE);
  });
  sctx.putImageData(img, 0, 0);
  PROJ.forEach(drawSquareMarks);
  drawSampleLegend(i1 - i0, sOutside);
  sc.setAttribute('data-highlighted', timed ? i1 - i0 : 0);
  sc.setAttribute('data-samples', n);
  document.getElementById('samples-note').textContent = n ? 'One scale for the three views: ' +
    (2 * h).toFixed(1) + ' ' + D.samplesUnit + ' across, around ' + c.map(function (v) {
      return v.toFixed(1); }).join(', ') + ' ' + D.samplesUnit + '.' : 'No samples.';
  sView = [view.a, view.b];
}

function el(tag, text, cls) {
  var e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}
function showInfo() {
  while (info.firstChild) info.removeChild(info.firstChild);
  if (hoverX === null) { info.appendChild(el('div', 'Point at the panels to see the values there.')); return; }
  var u = xUnit(view.b - view.a), tol = 3 * (view.b - view.a) / boxes[0].w;
  if (D.seconds) info.appendChild(el('div', 'time ' + (hoverX).toFixed(3) + ' s' +
    (u.div > 1 ? ' (' + (hoverX / u.div).toFixed(3) + ' ' + u.name.slice(6, -1) + ')' : ''), 'head'));
  tracks.forEach(function (t) {
    if (!t.n) return;
    var i = lowerBound(t.x, hoverX);
    if (i >= t.n || (i > 0 && hoverX - t.x[i - 1] < t.x[i] - hoverX)) i--;
    var near = Math.abs(t.x[i] - hoverX) <= Math.max(tol, t.gap, t.spacing);
    var head = t.item + ' ' + t.id[i] + (D.seconds ? ' at ' + t.x[i].toFixed(3) + ' s' : '');
    if (t.block > 1) head += ' (block of ' + t.block + ' rows: ' + (i % 2 ? 'maxima' : 'minima') + ')';
    info.appendChild(el('div', near ? head : t.item + ': none here'));
    if (!near) return;
    var tb = el('table');
    t.series.forEach(function (s) {
      var tr = el('tr'), td = el('td'), sw = el('span', '', 'sw');
      sw.style.background = s.colour; td.appendChild(sw); td.appendChild(document.createTextNode(s.name));
      var d = Math.max(0, Math.min(3, -Math.floor(Math.log10(s.scale) + 1e-9)));
      tr.appendChild(td);
      tr.appendChild(el('td', s.v[i] === s.v[i] ? s.v[i].toFixed(d) + (s.unit ? ' ' + s.unit : '') : '–'));
      tb.appendChild(tr);
    });
    info.appendChild(tb);
  });
  var e0 = lowerBound(ev.x, hoverX - tol), e1 = lowerBound(ev.x, hoverX + tol), names = {};
  for (var k = e0; k < e1; k++) names[D.eventKinds[ev.k[k]].name] = (names[D.eventKinds[ev.k[k]].name] || 0) + 1;
  var list = Object.keys(names).map(function (k) { return k + (names[k] > 1 ? ' ×' + names[k] : ''); });
  if (list.length) info.appendChild(el('div', 'events here: ' + list.join(', '), 'note'));
  var j = lowerBound(notes.x, hoverX + 1e-9) - 1;
  if (notes.t.length === 0) { if (D.notesMissing) info.appendChild(el('div', D.notesMissing, 'note')); }
  else if (j >= 0) info.appendChild(el('div', D.notesTitle + ': ' + notes.t[j], 'note'));
  else info.appendChild(el('div', D.notesTitle + ': none yet', 'note'));
}

var pending = false;
function update() {
  recompute(); draw(); showInfo();
  if (!sView || sView[0] !== view.a || sView[1] !== view.b) drawSamples();
  pending = false;
}
function schedule() { if (!pending) { pending = true; window.requestAnimationFrame(update); } }
function setView(a, b) {
  var span = Math.max(minSpan, Math.min(full.b - full.a, b - a));
  if (a < full.a) a = full.a;
  if (a + span > full.b) a = full.b - span;
  view.a = a; view.b = a + span;
  schedule();
}
function zoomAt(x, f) { setView(x - (x - view.a) * f, x + (view.b - x) * f); }
function xAt(clientX) {
  var r = cv.getBoundingClientRect(), b = boxes[0];
  var f = (clientX - r.left - b.x) / b.w;
  return f < 0 || f > 1 ? null : view.a + f * (view.b - view.a);
}
cv.addEventListener('wheel', function (e) {
  var x = xAt(e.clientX);
  if (x === null) return;
  e.preventDefault();
  zoomAt(x, Math.exp(Math.max(-3, Math.min(3, e.deltaY * 0.0015))));
}, {passive: false});
var drag = null;
cv.addEventListener('mousedown', function (e) { drag = {x: e.clientX, a: view.a, b: view.b}; e.preventDefault(); });
window.addEventListener('mouseup', function () { drag = null; });
window.addEventListener('mousemove', function (e) {
  if (!drag) return;
  var dv = (e.clientX - drag.x) / boxes[0].w * (drag.b - drag.a);
  setView(drag.a - dv, drag.b - dv);
});
cv.addEventListener('mousemove', function (e) { if (!drag) { hoverX = xAt(e.clientX); schedule(); } });
cv.addEventListener('mouseleave', function () { hoverX = null; schedule(); });
cv.addEventListener('dblclick', function () { setView(full.a, full.b); });
document.getElementById('b-reset').onclick = function () { setView(full.a, full.b); };
document.getElementById('b-in').onclick = function () { zoomAt((view.a + view.b) / 2, 0.5); };
document.getElementById('b-out').onclick = function () { zoomAt((view.a + view.b) / 2, 2); };
window.addEventListener('resize', function () { layout(); sView = null; sBase = null; schedule(); });

function selftest() {
  var out = [], bad = [];
  function check(c, what) { if (!c) bad.push(what); }
  var b = boxes[0], r = cv.getBoundingClientRect();
  var cx = r.left + b.x + b.w / 2, cy = r.top + b.y + b.h / 2;
  check(boxes.length === D.panels.length && boxes.length > 0, 'panels');
  var v0 = [view.a, view.b], ax0 = cv.getAttribute('data-x-axis');
  var t0 = performance.now();
  cv.dispatchEvent(new WheelEvent('wheel', {deltaY: -400, clientX: cx, clientY: cy,
                                            bubbles: true, cancelable: true}));
  update();
  var zoomMs = performance.now() - t0;
  var v1 = [view.a, view.b], ax1 = cv.getAttribute('data-x-axis');
  check(v1[1] - v1[0] < 0.8 * (v0[1] - v0[0]), 'zoom');
  check(ax1 !== ax0, 'axis range');
  cv.dispatchEvent(new MouseEvent('mousedown', {clientX: cx, clientY: cy, bubbles: true}));
  window.dispatchEvent(new MouseEvent('mousemove', {clientX: cx - 100, clientY: cy, bubbles: true}));
  window.dispatchEvent(new MouseEvent('mouseup', {clientX: cx - 100, clientY: cy, bubbles: true}));
  update();
  var v2 = [view.a, view.b];
  check(v2[0] > v1[0] && Math.abs((v2[1] - v2[0]) - (v1[1] - v1[0])) < 1e-6 * (v1[1] - v1[0]), 'pan');
  cv.dispatchEvent(new MouseEvent('mousemove', {clientX: cx, clientY: cy, bubbles: true}));
  update();
  var text = info.textContent;
  check(tracks.length === 0 || text.indexOf(tracks[0].item + ' ') >= 0, 'hover');
  var hl = +sc.getAttribute('data-highlighted'), ns = +sc.getAttribute('data-samples');
  out.push('panels=' + boxes.length, 'series=' + series.length,
           'loaded=' + Math.round(loadedMs) + 'ms', 'zoom=' + zoomMs.toFixed(1) + 'ms',
           'view0=' + ax0, 'view1=' + ax1,
           'view2=' + cv.getAttribute('data-x-axis'), 'y=' + cv.getAttribute('data-y-ranges'),
           'highlighted=' + hl + '/' + ns, 'info=' + text.replace(/\s+/g, ' ').slice(0, 400));
  var res = document.getElementById('selftest');
  res.textContent = (bad.length ? 'FAILED ' + bad.join(',') : 'ok') + ' ' + out.join(' | ');
}

var hash = {};
location.hash.slice(1).split('&').forEach(function (kv) {
  var i = kv.indexOf('=');
  if (kv) hash[i < 0 ? kv : kv.slice(0, i)] = i < 0 ? '' : decodeURIComponent(kv.slice(i + 1));
});
layout();
if (hash.x) { var ab = hash.x.split(',').map(Number); if (ab[1] > ab[0]) setView(ab[0], ab[1]); }
if (hash.hover) hoverX = +hash.hover;
update();
var loadedMs = performance.now();
if ('selftest' in hash) selftest();
)JS";
