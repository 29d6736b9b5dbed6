// The live page: everything it shows comes from the server's event stream
// (/events); everything it does is a POST to /action. Tests and benchmarks
// read window.live.
"use strict";

const live = {
  framesShown: 0,       // panel pictures loaded into the page
  shownFrame: 0,        // the number of the frame on the page
  frameShownAt: 0,      // when it was put there (Date.now())
  eventsSeen: 0,        // "1sec" events whose sample arrived
  eventsLost: 0,        // events whose sample never came (gaps in their numbers)
  lastEvent: 0,
  clickToPixelsMs: [],  // per click: until a frame drawn after it was on the page
  reloads: 0,
  connected: false,
  // The newest "frame", "state" and "module" events, as they came.
  frame: null,
  state: null,
  module: null,
};
window.live = live;

const $ = (id) => document.getElementById(id);
const samples = [];        // {t, volts}
const kMostSamples = 3000;
const kMostTrafficRows = 1000;
let frame = null;          // the newest "frame" event
let pendingClick = null;   // {at, afterFrame}
let trafficPaused = false;
const trafficHeld = [];    // rows that came while paused
const trafficTypes = new Set();

function act(action) {
  return fetch("/action", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body: JSON.stringify(action),
  }).then((r) => r.json().then((body) => {
    if (!r.ok) throw new Error(body.error || r.statusText);
    return body;
  })).catch((e) => { showError(String(e.message || e)); throw e; });
}

function showError(text) {
  const p = $("panel-error");
  p.textContent = text;
  p.classList.toggle("hidden", !text);
}

function number(v) { return v === "nan" ? "nan" : (+v).toFixed(4).replace(/\.?0+$/, ""); }

// ---- the panel

function onFrame(f) {
  frame = f;
  live.frame = f;
  if (f.error) {
    $("panel-image").classList.add("hidden");
    $("areas").replaceChildren();
    areasKey = "";
    $("panel-error").textContent = f.error;
    $("panel-error").classList.remove("hidden");
    live.shownFrame = f.n;
    live.framesShown++;
    return;
  }
  $("panel-error").classList.add("hidden");
  const img = $("panel-image");
  const next = new Image();
  next.onload = () => {
    if (frame !== f && frame.n > f.n) return;   // a newer one is on its way
    img.src = next.src;
    img.width = f.width;
    img.height = f.height;
    img.classList.remove("hidden");
    img.dataset.frame = f.n;
    live.shownFrame = f.n;
    live.frameShownAt = Date.now();
    live.framesShown++;
    $("frames").textContent = live.framesShown;
    drawAreas(f);
    if (pendingClick && f.n > pendingClick.afterFrame) {
      live.clickToPixelsMs.push(performance.now() - pendingClick.at);
      pendingClick = null;
    }
  };
  next.src = "/panel.png?n=" + f.n;
}

// The outlines are made again only when the gauges' places or areas
// change: one under the mouse keeps its hover while the panel redraws.
let areasKey = "";
function drawAreas(f) {
  const key = JSON.stringify(f.gauges);
  if (key === areasKey) return;
  areasKey = key;
  const boxes = [];
  for (const g of f.gauges) {
    for (const a of g.areas) {
      const d = document.createElement("div");
      d.className = "area";
      d.title = g.name;
      d.dataset.gauge = g.name;
      d.style.left = (g.x + a.x * g.scale) + "px";
      d.style.top = (g.y + a.y * g.scale) + "px";
      d.style.width = (a.width * g.scale) + "px";
      d.style.height = (a.height * g.scale) + "px";
      d.style.cursor = a.cursor;
      boxes.push(d);
    }
  }
  $("areas").replaceChildren(...boxes);
}

// A click anywhere on the panel goes to the gauge under it, in its pixels.
$("panel").addEventListener("click", (e) => {
  if (!frame || frame.error) return;
  const r = $("panel-image").getBoundingClientRect();
  const x = e.clientX - r.left, y = e.clientY - r.top;
  for (const g of frame.gauges) {
    const gx = (x - g.x) / g.scale, gy = (y - g.y) / g.scale;
    if (gx >= 0 && gy >= 0 && gx < g.width && gy < g.height) {
      pendingClick = {at: performance.now(), afterFrame: frame.n};
      act({do: "click", gauge: g.name, x: Math.floor(gx), y: Math.floor(gy)});
      return;
    }
  }
});

// ---- state: battery, variables, clock

function onState(s) {
  live.state = s;
  $("volts").textContent = number(s.volts);
  $("load").textContent = number(s.load);
  $("var752").textContent = number(s.panelVariable752);
  $("events").textContent = s.clock.events;
  $("clock-run").disabled = s.clock.running;
  $("clock-pause").disabled = !s.clock.running;
  if (document.activeElement !== $("clock-rate")) $("clock-rate").value = s.clock.rate;
  $("record").textContent = s.recording ? "Stop recording" : "Record";
  $("record").dataset.recording = s.recording;
  const body = $("variables").tBodies[0];
  const rows = [];
  for (const v of s.variables) {
    const old = body.querySelector(`tr[data-name="${CSS.escape(v.name)}"]`);
    if (old && old.contains(document.activeElement)) { old.cells[1].textContent = number(v.value); rows.push(old); continue; }
    const tr = document.createElement("tr");
    tr.dataset.name = v.name;
    const input = document.createElement("input");
    input.value = v.value;
    const set = document.createElement("button");
    set.textContent = "Set";
    set.onclick = () => act({do: "set", name: v.name, value: parseValue(input.value)});
    tr.append(cell(v.name), cell(number(v.value)), cell(input, set));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
}

function cell(...content) { const td = document.createElement("td"); td.append(...content); return td; }
function parseValue(text) { return text.trim().toLowerCase() === "nan" ? "nan" : Number(text); }

$("volts-set").onclick = () => act({do: "voltage", value: Number($("volts-input").value)});
$("load-set").onclick = () => act({do: "load", value: Number($("load-input").value)});
$("new-set").onclick = () => act({do: "set", name: $("new-name").value.trim(), value: parseValue($("new-value").value)});
$("clock-run").onclick = () => act({do: "clock", running: true, rate: Number($("clock-rate").value)});
$("clock-pause").onclick = () => act({do: "clock", running: false});
$("clock-event").onclick = () => act({do: "event"});
$("clock-rate").onchange = () => act({do: "clock", rate: Number($("clock-rate").value)});
$("record").onclick = () => {
  const on = $("record").dataset.recording !== "true";
  act({do: "record", on}).then((r) => {
    if (on) return;
    $("scenario").value = r.scenario;
    $("scenario").classList.remove("hidden");
    const a = $("record-download");
    a.href = URL.createObjectURL(new Blob([r.scenario], {type: "text/plain"}));
    a.classList.remove("hidden");
  });
};

// ---- the voltage plot

function onSample(s) {
  if (s.event > 0 && s.event !== live.lastEvent) {
    if (live.lastEvent > 0 && s.event > live.lastEvent + 1) live.eventsLost += s.event - live.lastEvent - 1;
    live.lastEvent = s.event;
    live.eventsSeen++;
    $("lost").textContent = live.eventsLost;
  }
  samples.push({t: s.t, volts: s.volts});
  if (samples.length > kMostSamples) samples.splice(0, samples.length - kMostSamples);
  schedulePlot();
}

let plotPending = false;
function schedulePlot() {
  if (plotPending) return;
  plotPending = true;
  requestAnimationFrame(() => { plotPending = false; drawPlot(); });
}

function drawPlot() {
  const c = $("plot"), g = c.getContext("2d");
  const w = c.width, h = c.height, left = 40, bottom = 20, top = 8;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#999";
  g.fillStyle = "#444";
  g.font = "11px sans-serif";
  const lo = 0, hi = 30;
  for (let v = lo; v <= hi; v += 6) {
    const y = top + (h - bottom - top) * (1 - (v - lo) / (hi - lo));
    g.fillText(v + " V", 2, y + 4);
    g.beginPath(); g.moveTo(left, y); g.lineTo(w, y); g.globalAlpha = 0.3; g.stroke(); g.globalAlpha = 1;
  }
  if (samples.length === 0) return;
  const t0 = samples[0].t, t1 = Math.max(samples[samples.length - 1].t, t0 + 1);
  g.fillText(t0.toFixed(0) + " s", left, h - 4);
  g.fillText(t1.toFixed(0) + " s", w - 40, h - 4);
  g.strokeStyle = "#1565c0";
  g.lineWidth = 2;
  g.beginPath();
  samples.forEach((s, i) => {
    const x = left + (w - left) * (s.t - t0) / (t1 - t0);
    const y = top + (h - bottom - top) * (1 - (Math.min(Math.max(s.volts, lo), hi) - lo) / (hi - lo));
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  c.dataset.samples = samples.length;
  c.dataset.lastVolts = samples[samples.length - 1].volts;
}

// ---- the link's traffic

function onTraffic(batch) {
  for (const r of batch) {
    if (!trafficTypes.has(r.type)) {
      trafficTypes.add(r.type);
      const o = document.createElement("option");
      o.value = o.textContent = r.type;
      $("traffic-type").append(o);
    }
    const li = document.createElement("li");
    li.value = r.n;
    li.dataset.type = r.type;
    li.className = r.sent ? "sent" : "received";
    li.textContent = r.t.toFixed(3) + "  " + r.line;
    li.hidden = !shownType(r.type);
    if (trafficPaused) trafficHeld.push(li); else addTraffic([li]);
  }
}

function shownType(type) { const want = $("traffic-type").value; return !want || want === type; }

function addTraffic(items) {
  const list = $("traffic");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(...items);
  while (list.childElementCount > kMostTrafficRows) list.firstElementChild.remove();
  $("traffic-count").textContent = list.childElementCount;
  if (atEnd) list.scrollTop = list.scrollHeight;
}

$("traffic-pause").onclick = () => {
  trafficPaused = !trafficPaused;
  $("traffic-pause").textContent = trafficPaused ? "Resume" : "Pause";
  if (!trafficPaused) addTraffic(trafficHeld.splice(0));
};
$("traffic-type").onchange = () => {
  for (const li of $("traffic").children) li.hidden = !shownType(li.dataset.type);
};

// ---- the module

function onModule(m) {
  const rows = [
    ["file", m.file],
    ["size", m.exists ? m.size + " bytes" : "(no file)"],
    ["built", m.time],
    ["loaded", m.loaded ? "yes" : "no"],
    ["start", m.start || "-"],
    ["connection", m.connections.map((c) => `#${c.index} ${c.via}${c.inProcess ? ", attached in process" : ""}, ${c.subscriptions} subscriptions`).join("; ") || "none"],
  ];
  $("module").replaceChildren(...rows.map(([k, v]) => { const tr = document.createElement("tr"); tr.append(cell(k), cell(v)); return tr; }));
  $("module-error").textContent = m.error;
  $("module-error").classList.toggle("hidden", !m.error);
  $("reloads").tBodies[0].replaceChildren(...m.reloads.slice().reverse().map((r) => {
    const tr = document.createElement("tr");
    tr.className = r.outcome;
    tr.append(cell(r.at.toFixed(1)), cell(r.ms.toFixed(0)), cell(r.outcome + (r.error ? ": " + r.error : "")));
    return tr;
  }));
  if (m.reloads.length > 0 && m.reloads.length !== live.reloads) {
    const last = m.reloads[m.reloads.length - 1];
    const badge = $("reloaded");
    badge.textContent = last.outcome === "loaded" ? `reloaded in ${last.ms.toFixed(0)} ms` : "reload failed";
    badge.className = "badge " + (last.outcome === "loaded" ? "ok" : "bad");
  }
  live.reloads = m.reloads.length;
  live.module = m;
}

// ---- the stream

const stream = new EventSource("/events");
stream.onopen = () => { live.connected = true; $("link").textContent = "live"; $("link").className = "badge ok"; };
stream.onerror = () => { live.connected = false; $("link").textContent = "reconnecting…"; $("link").className = "badge bad"; };
stream.addEventListener("frame", (e) => onFrame(JSON.parse(e.data)));
stream.addEventListener("state", (e) => onState(JSON.parse(e.data)));
stream.addEventListener("sample", (e) => onSample(JSON.parse(e.data)));
stream.addEventListener("traffic", (e) => onTraffic(JSON.parse(e.data)));
stream.addEventListener("module", (e) => onModule(JSON.parse(e.data)));
drawPlot();
