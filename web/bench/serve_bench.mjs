// The live view's cost, as ratios measured in one run on the line-rate sensor (1,724 records a
// second through a pseudo-terminal): the CPU of `gyrovane serve` streaming to three headless
// Chromium pages against the CPU of `gyrovane stream` to /dev/null on a sensor of its own that
// streams alike, and the frames each page receives and draws a second. Prints; asserts nothing.
//
// The stream is measured twice: alone, and in the same window as the server, while the three
// pages draw. On a machine with few cores the pages take most of them, and every wake of a
// process then costs more than on an idle machine; the stream in the same window pays that as
// the server does, so that ratio compares the two hosts' own work, and the ratio against the
// stream alone shows the machine's share too.
//
//   node web/bench/serve_bench.mjs GYROVANE LINE_RATE_SENSOR [SECONDS]
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { chromium } from "playwright-core";

const [exe, sensorTool, secondsArg] = process.argv.slice(2);
if (!exe || !sensorTool) {
  console.error("usage: serve_bench.mjs GYROVANE LINE_RATE_SENSOR [SECONDS]");
  process.exit(2);
}
const seconds = Number(secondsArg || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds of a running process so far, to the nanosecond: the sum of its threads' run
// times. The tick counts of /proc/PID/stat are too coarse here: the stream uses a few ticks
// a second. Both processes keep all their threads through the window measured.
function cpuSeconds(pid) {
  let ns = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // a thread that ended between the listing and the read
    }
  }
  return ns / 1e9;
}

function firstLine(stream, prefix = "") {
  return new Promise((resolve) => {
    let text = "";
    stream.on("data", (d) => {
      text += d;
      const line = text.split("\n").find((l, i, all) => i < all.length - 1 && l.startsWith(prefix));
      if (line !== undefined) resolve(line.trim());
    });
  });
}

// The CPU a process uses over `seconds`, from one second after it starts streaming.
async function measure(pid) {
  await sleep(1000);
  const before = cpuSeconds(pid);
  await sleep(seconds * 1000);
  return cpuSeconds(pid) - before;
}

// A line-rate sensor of its own, and the way to open it.
async function lineRateSensor() {
  const tool = spawn(sensorTool, [], { stdio: ["pipe", "pipe", "inherit"] });
  const dir = await firstLine(tool.stdout);
  return { tool, source: ["BENCH001", "--backend", "serial", "--serial-dir", dir] };
}

function streamToNull(source) {
  return spawn(exe, ["stream", ...source, "-q", "-o", "/dev/null"], { stdio: "ignore" });
}

async function stop(child) {
  child.kill("SIGINT");
  await new Promise((r) => child.on("exit", r));
}

// The machine's load beside the figures: on a machine whose cores other work shares, the pages'
// drawing competes with it, and a figure is only comparable with one taken at a like load.
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const loadAtStart = loadAverage();

const sensor = await lineRateSensor();
const source = sensor.source;

// The reference: the command-line host streaming to /dev/null, alone on the machine.
const stream = streamToNull(source);
const streamCpu = await measure(stream.pid);
await stop(stream);

// The live view with three pages watching.
const serve = spawn(exe, ["serve", ...source, "--port", "0"], { stdio: ["ignore", "pipe", "ignore"] });
const url = await firstLine(serve.stdout, "http://");
const token = new URL(url).searchParams.get("token");
const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
const pages = [];
for (let i = 0; i < 3; ++i) {
  const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
  await page.goto(url);
  pages.push(page);
}
await fetch(new URL("/api/start", url), { method: "POST", headers: { "X-Gyrovane-Token": token } });
await sleep(1000);
const counts = () =>
  Promise.all(pages.map((p) => p.evaluate(() => ({ ...window.gyrovaneStats }))));
// The reference again, on a second sensor, in the server's window.
const second = await lineRateSensor();
const beside = streamToNull(second.source);
const startCounts = await counts();
const [serveCpu, besideCpu] = await Promise.all([measure(serve.pid), measure(beside.pid)]);
const endCounts = await counts();
await stop(beside);
await browser.close();
await stop(serve);
sensor.tool.stdin.end();
second.tool.stdin.end();

const span = seconds + 1;  // measure() waits a second before its window
console.log(`The live view on the line-rate sensor, ${seconds} s:`);
console.log(`  load average (1, 5, 15 min): ${loadAtStart} at the start, ${loadAverage()} at the end`);
const share = (cpu) => `${((100 * cpu) / seconds).toFixed(2)}% of one core`;
console.log(`  gyrovane stream to /dev/null, alone:                  ${share(streamCpu)}`);
console.log(`  gyrovane stream to /dev/null, beside the live view:   ${share(besideCpu)}`);
console.log(
  `  gyrovane serve, three pages:                          ${share(serveCpu)}, ` +
    `${(serveCpu / besideCpu).toFixed(2)} times the stream's beside it (target: at most 3), ` +
    `${(serveCpu / streamCpu).toFixed(2)} times the stream's alone`,
);
endCounts.forEach((end, i) => {
  const start = startCounts[i];
  console.log(
    `  page ${i + 1}: ${((end.frames - start.frames) / span).toFixed(1)} frames/s received ` +
      `(target: 20 to 60), ` +
      `${((end.draws - start.draws) / span).toFixed(1)} drawn/s (target: at least 30), ` +
      `${((end.points - start.points) / span).toFixed(0)} points/s`,
  );
});
