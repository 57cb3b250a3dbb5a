// The live view: one stream of frames (Server-Sent Events) for the chosen sensor, three plots,
// the state and the counters, and the commands, which carry the token from the page's address.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
const CHANNELS = 7;

// What the tests and the benchmark read: messages and frames of points received, plots drawn.
window.gyrovaneStats = { messages: 0, frames: 0, points: 0, draws: 0, newest: 0 };
// The points in view, for the tests.
window.gyrovanePoints = () => ({ times, values });

let sensorIndex = 0;
let events = null;
let windowS = Number($("window").value);
// The points in view: times, and one array per channel.
let times = [];
let values = Array.from({ length: CHANNELS }, () => []);
let drawPending = false;
let plots = [];

function makePlots() {
  for (const p of plots) p.destroy();
  plots = [];
  if (typeof uPlot !== "function") {
    $("error").textContent =
      "the plot library was not installed when gyrovane was built: run scripts/install-deps.sh and build again";
    return;
  }
  const width = Math.max(200, $("plots").clientWidth);
  const colours = ["#d62728", "#2ca02c", "#1f77b4"];
  const groups = [
    ["gyro", "gyroscope (counts)", ["x", "y", "z"]],
    ["accel", "accelerometer (counts)", ["x", "y", "z"]],
    ["temp", "temperature (counts)", ["temperature"]],
  ];
  for (const [id, title, names] of groups) {
    const series = [{ label: "t (s)" }];
    names.forEach((n, i) => series.push({ label: n, stroke: colours[i], width: 1 }));
    const opts = {
      title,
      width,
      height: id === "temp" ? 160 : 220,
      scales: { x: { time: false } },
      axes: [{}, { size: 70 }],
      series,
      legend: { live: false },
      cursor: { show: false },
    };
    $(id).replaceChildren();
    plots.push(new uPlot(opts, [[]].concat(names.map(() => [])), $(id)));
  }
}

function plotWidth() {
  return Math.round(Math.max(200, $("plots").clientWidth));
}

// The index of the first time at or after t.
function firstAtOrAfter(t) {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function applyFrame(frame) {
  if (frame.reset) {
    times = [];
    values = Array.from({ length: CHANNELS }, () => []);
  } else {
    // The frame resends its first column, which may have filled up since.
    const keep = firstAtOrAfter(frame.from - 1e-9);
    times.length = keep;
    for (const v of values) v.length = keep;
  }
  for (const t of frame.t) times.push(t);
  for (let c = 0; c < CHANNELS; ++c) for (const x of frame.v[c]) values[c].push(x);
  if (times.length) {
    const drop = firstAtOrAfter(times[times.length - 1] - windowS);
    if (drop > 0) {
      times.splice(0, drop);
      for (const v of values) v.splice(0, drop);
    }
  }
  window.gyrovaneStats.frames += 1;
  window.gyrovaneStats.points += frame.t.length;
  if (times.length) window.gyrovaneStats.newest = times[times.length - 1];
  if (!drawPending) {
    drawPending = true;
    requestAnimationFrame(draw);
  }
}

function draw() {
  drawPending = false;
  if (!plots.length || !times.length) return;
  const newest = times[times.length - 1];
  const cols = [[0, 1, 2], [3, 4, 5], [6]];
  plots.forEach((p, i) => {
    p.setData([times].concat(cols[i].map((c) => values[c])), false);
    p.setScale("x", { min: newest - windowS, max: newest });
  });
  window.gyrovaneStats.draws += 1;
}

let lastError = "";
let recording = false;

function showStatus(s) {
  $("face").dataset.face = s.face;
  $("state").textContent = s.phase;
  $("who").textContent = `${s.serial} (${s.simulated ? "simulated sensor, not real data" : s.backend})`;
  for (const k of ["samples", "max_queue", "gaps", "missing", "errors"]) $(k).textContent = s[k];
  $("per_s").textContent = s.per_s.toFixed(0);
  for (const [number, text] of s.notices) {
    const li = document.createElement("li");
    li.value = number;
    li.textContent = text;
    $("notices").append(li);
    while ($("notices").children.length > 200) $("notices").firstChild.remove();
    if (text.startsWith("error")) lastError = text;
  }
  $("error").textContent = s.ending || (s.face === "red" ? lastError : "");
  recording = s.recording;
  $("record").textContent = recording ? "Stop recording" : "Record";
  $("record").classList.toggle("recording", recording);
  if (s.capture) {
    const kb = (s.capture.bytes / 1024).toFixed(0);
    const params = new URLSearchParams({ token, sensor: sensorIndex });
    $("download").href = `/capture?${params}`;
    $("download").download = s.capture.name;
    $("download").textContent = `download ${s.capture.name} (${s.capture.samples} samples, ${kb} KiB)`;
  }
  $("download").hidden = !s.capture;
  if (s.info) {
    $("settings").textContent = s.info.words;
    for (const k of ["gain", "filter", "rate"]) $(k).value = s.info[k];
    const rows = s.info.calibration.map(([name, value]) => {
      const tr = document.createElement("tr");
      tr.innerHTML = "<td></td><td></td>";
      tr.children[0].textContent = name;
      tr.children[1].textContent = value;
      return tr;
    });
    $("calibration").replaceChildren(...rows);
  }
}

function connect() {
  if (events) events.close();
  const params = new URLSearchParams({
    token,
    sensor: sensorIndex,
    width: plotWidth(),
    window: windowS,
  });
  events = new EventSource(`/events?${params}`);
  events.onmessage = (e) => {
    const message = JSON.parse(e.data);
    window.gyrovaneStats.messages += 1;
    if (message.frame) applyFrame(message.frame);
    if (message.status) showStatus(message.status);
  };
  events.onerror = () => {
    $("state").textContent = "no connection to gyrovane serve";
    $("face").dataset.face = "red";
  };
}

async function command(path, params = {}) {
  const query = new URLSearchParams(Object.assign({ sensor: sensorIndex }, params));
  try {
    const res = await fetch(`/api/${path}?${query}`, {
      method: "POST",
      headers: { "X-Gyrovane-Token": token },
    });
    const body = await res.json();
    $("error").textContent = res.ok ? "" : body.error;
  } catch (e) {
    $("error").textContent = `no answer from gyrovane serve: ${e}`;
  }
}

async function init() {
  $("start").onclick = () => command("start");
  $("stop").onclick = () => command("stop");
  $("record").onclick = () => command(recording ? "record/stop" : "record");
  for (const k of ["gain", "filter", "rate"]) {
    $(k).onchange = () => command("set", { [k]: $(k).value });
  }
  $("window").onchange = () => {
    windowS = Number($("window").value);
    connect();
  };
  $("sensor").onchange = () => {
    sensorIndex = Number($("sensor").value);
    $("notices").replaceChildren();
    connect();
  };
  let resizing = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => {
      makePlots();
      connect();
    }, 200);
  });

  const res = await fetch(`/api/sensors?token=${encodeURIComponent(token)}`);
  if (!res.ok) {
    $("error").textContent = (await res.json()).error;
    return;
  }
  const list = await res.json();
  for (const [k, names] of Object.entries(list.choices)) {
    $(k).replaceChildren(...names.map((n) => new Option(n, n)));
  }
  if (list.sensors.length > 1) {
    $("sensor").replaceChildren(...list.sensors.map((s, i) => new Option(`${i + 1}: ${s.serial}`, i)));
    $("sensor").hidden = false;
  }
  showStatus(list.sensors[0]);
  makePlots();
  connect();
}

init();
