// The live view: one stream of frames (Server-Sent Events) for the chosen sensor, three plots,
// the state and the counters, and the commands, which carry the token from the page's address.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const $ = (id) => document.getElementById(id);
const CHANNELS = 7;

// What the tests and the benchmark read: messages and frames of points received, plots drawn
// (each with the time axis moved on, or new points, or both), the newest time received and the
// time at the plots' right edge.
window.gyrovaneStats = { messages: 0, frames: 0, points: 0, draws: 0, newest: 0, edge: 0 };
// The points in view, for the tests.
window.gyrovanePoints = () => ({ times, values });

let sensorIndex = 0;
let events = null;
let windowS = Number($("window").value);
// The points in view: times, and one array per channel.
let times = [];
let values = Array.from({ length: CHANNELS }, () => []);
let plots = [];
// The sensor profile the server converts the values with ({name, units: {gyro, accel, temp}}, a
// group it leaves out staying in counts), or null: every value in counts.
let profile = null;

// What a group's values are in.
function unitOf(group) {
  return (profile && profile.units[group]) || "counts";
}

// The time axis scrolls on the page's own clock between frames, which come 25 times a second:
// its right edge runs at the pace the samples' times have kept over the last second or two, a
// little more than a frame's time behind the newest sample (the lag), so each animation frame
// shows it moved and the data are there when the edge reaches them. Each frame pulls the edge
// part of the way towards where it should be, and a new stream or a pause puts it there.
const LAG_S = 0.1;
let arrivals = []; // [page time, newest sample time] of the recent frames, seconds
let pace = 1; // sample seconds a page second
let anchor = null; // [page time, edge then]
let edgeS = null; // the right edge last drawn
let dataChanged = false;
let animating = false;
let lastFrameAt = 0;
// At most 40 draws a second: smooth enough for a plot that scrolls, and each draw of the three
// plots costs the browser several milliseconds, which three pages on a small machine feel.
const DRAWS_PER_S = 40;

// Keeps draws within `perSecond` over any second, whatever rhythm the browser's animation frames
// come in: an allowance grows at that rate between frames, up to a second's worth, and each draw
// spends one. So every frame draws while the browser gives fewer than that, even when a busy
// machine gives them unevenly (three pages on two cores got a third of theirs 5 to 15 ms after
// the one before, the rest up to 50 ms and more apart); at 60 frames a second two in three draw.
// A due time a fixed step after the last draw, as before, held back each frame that came soon
// after a late one: such pages drew 17 to 27 times a second of the 22 to 39 frames they got.
function makeDrawPacer(perSecond) {
  let allowance = 1;
  let last = null;
  return {
    // Whether a draw at `now` (milliseconds) keeps within the rate.
    ready(now) {
      if (last !== null) {
        allowance = Math.min(perSecond, allowance + ((now - last) * perSecond) / 1000);
      }
      last = now;
      return allowance >= 0.999; // a frame a hair early for its share still draws
    },
    spend() {
      allowance -= 1;
    },
  };
}
// For the tests.
window.gyrovaneMakeDrawPacer = makeDrawPacer;
const pacer = makeDrawPacer(DRAWS_PER_S);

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
    ["gyro", "gyroscope", ["x", "y", "z"]],
    ["accel", "accelerometer", ["x", "y", "z"]],
    ["temp", "temperature", ["temperature"]],
  ];
  for (const [id, what, names] of groups) {
    const unit = unitOf(id);
    const title = `${what} (${unit})`;
    const series = [{ label: "t (s)" }];
    names.forEach((n, i) => series.push({ label: n, stroke: colours[i], width: 1 }));
    const opts = {
      title,
      width,
      height: id === "temp" ? 160 : 220,
      scales: { x: { time: false } },
      axes: [{}, { size: 70, label: unit }],
      series,
      legend: { live: false },
      cursor: { show: false },
    };
    $(id).replaceChildren();
    plots.push(new uPlot(opts, [[]].concat(names.map(() => [])), $(id)));
    // The axes say what they count, as text beneath the plot, where a reader of the page (and a
    // screen reader) finds it: the values' unit and where it comes from, and the time.
    const values = document.createElement("div");
    values.className = "axis-caption";
    values.textContent =
      unit === "counts"
        ? `${what}: counts, as the sensor sends them${profile ? ` (the sensor profile ${profile.name} leaves it out)` : " (no sensor profile)"}`
        : `${what}: ${unit}, by the sensor profile ${profile.name}`;
    const caption = document.createElement("div");
    caption.className = "axis-caption";
    caption.textContent = "time (s since gyrovane serve started)";
    $(id).append(values, caption);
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
    // What the window shows, and the lag behind it.
    const drop = firstAtOrAfter(times[times.length - 1] - windowS - 2 * LAG_S);
    if (drop > 0) {
      times.splice(0, drop);
      for (const v of values) v.splice(0, drop);
    }
  }
  showHint();
  window.gyrovaneStats.frames += 1;
  window.gyrovaneStats.points += frame.t.length;
  if (times.length) {
    const newest = times[times.length - 1];
    window.gyrovaneStats.newest = newest;
    followEdge(newest, frame.reset);
  }
  dataChanged = true;
  lastFrameAt = performance.now();
  if (!animating) {
    animating = true;
    requestAnimationFrame(draw);
  }
}

// Where the edge should be at `now` (page seconds), as it runs.
function edgeAt(now) {
  return anchor[1] + (now - anchor[0]) * pace;
}

function followEdge(newest, reset) {
  const now = performance.now() / 1000;
  if (reset) arrivals = [];
  arrivals.push([now, newest]);
  while (arrivals.length > 2 && arrivals[0][0] < now - 2) arrivals.shift();
  const [since, from] = arrivals[0];
  if (now - since >= 0.5 && newest > from) pace = (newest - from) / (now - since);
  // The lag covers the longest wait between frames of late as well: a busy machine delivers
  // them unevenly (three pages on two cores got 13 to 20 of the 25 a second, some 150 ms apart),
  // and an edge that reaches the newest sample stands still until the next frame comes, which
  // cost such pages 4 to 6 of their draws a second.
  let longestWait = 0;
  for (let i = 1; i < arrivals.length; ++i) {
    longestWait = Math.max(longestWait, arrivals[i][0] - arrivals[i - 1][0]);
  }
  const target = newest - Math.max(LAG_S, longestWait + 0.02) * pace;
  if (reset || anchor === null || Math.abs(target - edgeAt(now)) > 0.5 * pace) {
    anchor = [now, target];
    edgeS = null;
  } else {
    const edge = edgeAt(now);
    anchor = [now, edge + 0.2 * (target - edge)];
  }
}

// Each animation frame while samples arrive: the plots with the edge moved on. When frames stop
// coming (a stopped stream), the last one is drawn whole and the animation rests.
function draw() {
  const now = performance.now();
  const resting = now - lastFrameAt > 500;
  animating = !resting;
  if (animating) requestAnimationFrame(draw);
  if (!plots.length || !times.length) return;
  if (!pacer.ready(now) && !resting) return;
  const newest = times[times.length - 1];
  let edge = resting ? newest : Math.min(newest, edgeAt(now / 1000));
  if (edgeS !== null && edge < edgeS && !resting) edge = edgeS; // never backwards
  if (edge === edgeS && !dataChanged) return;
  const cols = [[0, 1, 2], [3, 4, 5], [6]];
  plots.forEach((p, i) => {
    if (dataChanged) p.setData([times].concat(cols[i].map((c) => values[c])), false);
    p.setScale("x", { min: edge - windowS, max: edge });
  });
  edgeS = edge;
  dataChanged = false;
  pacer.spend();
  window.gyrovaneStats.draws += 1;
  window.gyrovaneStats.edge = edge;
}

let lastError = "";
let recording = false;
let streaming = false;

// While the plots are empty and no stream runs, the page says what to do.
function showHint() {
  $("hint").hidden = streaming || times.length > 0;
}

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
  streaming = s.streaming;
  showHint();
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
  profile = list.profile || null;
  $("profile").textContent = profile ? `sensor profile ${profile.name}` : "counts (no sensor profile)";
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
