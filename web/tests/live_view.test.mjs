// The live view in headless Chromium: `gyrovane serve` on the simulated sensor, driven through
// its page as a user drives it. Run by scripts/test-web.sh; GYROVANE_EXE names the program.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const exe = process.env.GYROVANE_EXE || path.join(root, "build/cli/gyrovane");
const shots = process.env.GYROVANE_SCREENSHOTS || path.join(root, "build/web-tests");
// Waits are for a slow shared machine; nothing here measures time.
const WAIT = { timeout: 30_000 };

// Starts `gyrovane serve --simulate` on a free port; resolves to its page's address.
function serve(...args) {
  const child = spawn(exe, ["serve", "--simulate", "--port", "0", ...args], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const line = out.split("\n").find((l) => l.startsWith("http://"));
      if (line) resolve(line.trim());
    });
    child.on("exit", (code) => reject(new Error(`gyrovane serve exited ${code}: ${stderr}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (child.exitCode !== null) return resolve(child.exitCode);
      child.on("exit", (code) => resolve(code));
      child.kill("SIGINT");
    });
  return { url, stop, stderr: () => stderr };
}

let browser;
const servers = [];

before(async () => {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args });
});

after(async () => {
  await browser?.close();
  for (const s of servers) assert.equal(await s.stop(), 0, s.stderr());
});

async function openPage(url) {
  const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
  page.on("pageerror", (e) => console.error(`page error: ${e}`));
  await page.goto(url);
  await page.waitForFunction(() => window.gyrovaneStats.messages > 0, null, WAIT);
  return page;
}

const face = (page) => page.getAttribute("#face", "data-face");
const newest = (page) => page.evaluate(() => window.gyrovaneStats.newest);
// The largest |gyro x| among the points that arrived after time `t`.
const gyroXPeakAfter = (page, t) =>
  page.evaluate((after) => {
    const { times, values } = window.gyrovanePoints();
    let peak = 0;
    times.forEach((time, i) => {
      if (time > after) peak = Math.max(peak, Math.abs(values[0][i]));
    });
    return peak;
  }, t);

// Whether a PNG has some variety: decoded in the page, so no image library is needed here.
async function distinctColours(page, png) {
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const data = ctx.getImageData(0, 0, img.width, img.height).data;
    const seen = new Set();
    for (let i = 0; i < data.length; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
    return seen.size;
  }, png.toString("base64"));
}

test("the page streams, starts, takes a gain, refuses a request without the token", async () => {
  const server = serve();
  servers.push(server);
  const url = await server.url;
  const page = await openPage(url);

  assert.equal(await face(page), "yellow");
  assert.match(await page.textContent("#calibration"), /GAIN_GYRO_X/);
  assert.match(await page.textContent("#settings"), /gain G1/);
  // Empty, the page says what to do; its time axis says what it counts; it has an icon.
  assert.equal(await page.isVisible("#hint"), true);
  assert.match(await page.textContent("#hint"), /press Start/);
  assert.match(await page.textContent("#gyro"), /time \(s since gyrovane serve started\)/);
  // Without a sensor profile the values are counts, and the page says so.
  assert.match(await page.textContent("#profile"), /counts \(no sensor profile\)/);
  assert.match(await page.textContent("#gyro"), /gyroscope: counts, as the sensor sends them \(no sensor profile\)/);
  const icon = await page.evaluate(async () => {
    const link = document.querySelector("link[rel=icon]");
    const res = await fetch(link.href);
    return [res.status, res.headers.get("Content-Type"), await res.text()];
  });
  assert.equal(icon[0], 200);
  assert.match(icon[1], /^image\/svg\+xml/);
  assert.match(icon[2], /<svg/);

  await page.click("#start");
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "green", null, WAIT);
  await page.waitForSelector("#hint", { state: "hidden", ...WAIT });
  const first = await newest(page);
  await page.waitForFunction((t) => window.gyrovaneStats.newest > t + 1, first, WAIT);
  assert.ok((await page.evaluate(() => window.gyrovaneStats.draws)) > 0);
  // Between the server's frames the time axis runs on: the page draws more often than frames
  // come, and the plots' edge keeps a little behind the newest sample.
  const ahead = await page.evaluate(() => window.gyrovaneStats.draws - window.gyrovaneStats.frames);
  await page.waitForFunction(
    (start) => window.gyrovaneStats.draws - window.gyrovaneStats.frames > start + 10,
    ahead,
    WAIT,
  );
  const lag = await page.evaluate(() => window.gyrovaneStats.newest - window.gyrovaneStats.edge);
  assert.ok(lag >= 0 && lag < 1, `the time axis is ${lag} s behind the newest sample`);

  // At gain G1 the simulated gyroscope's x axis swings about 300 counts; at G8 sixteen times
  // as far.
  assert.ok((await gyroXPeakAfter(page, 0)) < 1000);
  const before = await newest(page);
  await page.selectOption("#gain", "G8");
  await page.waitForFunction(() => /gain G8/.test(document.querySelector("#settings").textContent), null, WAIT);
  await page.waitForFunction(
    (t) => {
      const { times, values } = window.gyrovanePoints();
      return times.some((time, i) => time > t && Math.abs(values[0][i]) > 1500);
    },
    before,
    WAIT,
  );

  // A request from elsewhere, without the token, changes nothing.
  const refused = await page.evaluate(async () => {
    const a = await fetch("/api/stop", { method: "POST" });
    const b = await fetch("/api/set?gain=G1", { method: "POST", headers: { "X-Gyrovane-Token": "0".repeat(32) } });
    return [a.status, b.status, (await a.json()).error];
  });
  assert.deepEqual(refused.slice(0, 2), [403, 403]);
  assert.match(refused[2], /token/);
  assert.equal(await face(page), "green");
  assert.match(await page.textContent("#settings"), /gain G8/);

  // Two pages at once: both go on advancing.
  const second = await openPage(url);
  const [a, b] = [await newest(page), await newest(second)];
  await page.waitForFunction((t) => window.gyrovaneStats.newest > t + 1, a, WAIT);
  await second.waitForFunction((t) => window.gyrovaneStats.newest > t + 1, b, WAIT);
  await second.close();

  mkdirSync(shots, { recursive: true });
  const png = await page.screenshot({ path: path.join(shots, "serve.png") });
  assert.ok((await distinctColours(page, png)) > 20, "the screenshot is all but blank");

  await page.click("#stop");
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "red", null, WAIT);
  await page.close();
});

test("the page draws every animation frame it gets, evenly or in bursts, up to 40 a second", async () => {
  const server = serve();
  servers.push(server);
  const page = await openPage(await server.url);
  // Draws a second of the pacer the page draws with, for 3 s of frames `gaps` ms apart in turn.
  const drawsPerSecond = (gaps) =>
    page.evaluate((gaps) => {
      const pacer = window.gyrovaneMakeDrawPacer(40);
      let t = 1000;
      let drawn = 0;
      for (let k = 0; t < 4000; ++k) {
        t += gaps[k % gaps.length];
        if (pacer.ready(t)) {
          pacer.spend();
          drawn += 1;
        }
      }
      return drawn / 3;
    }, gaps);
  const cases = [
    // [gaps between frames, frames a second, draws a second expected]
    [[1000 / 60], 60, 40],
    [[1000 / 45], 45, 40],
    [[1000 / 30], 30, 30],
    // a busy machine's frames, unevenly: two or three close together, then a long wait
    [[5, 55], 33.3, 33.3],
    [[4, 8, 60], 41.7, 40],
    [[6, 12, 90], 27.8, 27.8],
  ];
  for (const [gaps, frames, expected] of cases) {
    const drawn = await drawsPerSecond(gaps);
    assert.ok(
      Math.abs(drawn - expected) <= 1,
      `${frames} frames a second, ${gaps.join("/")} ms apart: ${drawn} draws a second, not ${expected}`,
    );
  }
});

test("an unplugged sensor turns the face red and says why, its time counted from Start", async () => {
  const server = serve("--sim-fault", "unplug@2s");
  servers.push(server);
  const page = await openPage(await server.url);
  // Longer than the fault's time, before Start: nothing has happened yet.
  await page.waitForTimeout(3000);
  assert.equal(await face(page), "yellow");
  assert.equal(await page.textContent("#error"), "");
  await page.click("#start");
  await page.waitForFunction(() => Number(document.querySelector("#samples").textContent) > 0, null, WAIT);
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "red", null, WAIT);
  await page.waitForFunction(() => /error/.test(document.querySelector("#error").textContent), null, WAIT);
  assert.match(await page.textContent("#error"), /error \d+/);
  await page.close();
});

test("a recording is offered as a capture that replays to the samples it kept", async () => {
  const server = serve();
  servers.push(server);
  const page = await openPage(await server.url);
  await page.click("#record");
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "green", null, WAIT);
  await page.waitForFunction(() => /Stop recording/.test(document.querySelector("#record").textContent), null, WAIT);
  const t = await newest(page);
  await page.waitForFunction((since) => window.gyrovaneStats.newest > since + 1, t, WAIT);
  await page.click("#record");
  await page.waitForSelector("#download:not([hidden])", WAIT);
  const kept = Number((await page.textContent("#download")).match(/\((\d+) samples/)[1]);
  assert.ok(kept > 0);
  // The sensor goes on streaming after the recording.
  const after = await newest(page);
  await page.waitForFunction((since) => window.gyrovaneStats.newest > since + 1, after, WAIT);
  assert.equal(await face(page), "green");
  assert.match(await page.textContent("#record"), /^Record$/);

  const [download] = await Promise.all([page.waitForEvent("download", WAIT), page.click("#download")]);
  mkdirSync(shots, { recursive: true });
  const file = path.join(shots, download.suggestedFilename());
  await download.saveAs(file);
  assert.match(download.suggestedFilename(), /^SIM00001-\d{8}-\d{6}\.capture$/);
  assert.match(readFileSync(file, "utf8"), /\bstop \d+\n/);
  const replay = spawnSync(exe, ["replay", file, "-q"], { encoding: "utf8" });
  assert.equal(replay.status, 0, replay.stderr);
  // Less the lines that say what the file holds, and the column names.
  const rows = replay.stdout.trim().split("\n").filter((l) => !l.startsWith("#")).length - 1;
  assert.equal(rows, kept);
  await page.close();
});

test("with two sensors the page shows one at a time and drives the one it shows", async () => {
  // Two simulated sensors: the same serial number, each with a model of its own.
  const server = serve("SIM00001", "SIM00001");
  servers.push(server);
  const page = await openPage(await server.url);
  assert.equal(await page.isVisible("#sensor"), true);
  assert.equal((await page.$$("#sensor option")).length, 2);
  await page.selectOption("#sensor", "1");
  await page.click("#start");
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "green", null, WAIT);
  await page.selectOption("#sensor", "0");
  await page.waitForFunction(() => document.querySelector("#face").dataset.face === "yellow", null, WAIT);
  await page.close();
});

test("with a sensor profile the page plots its units and names it", async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "gyrovane-profile-"));
  const profile = path.join(dir, "bench.toml");
  // The gyroscope in rad/s, a thousandth of one a count; the accelerometer left out.
  writeFileSync(
    profile,
    'name = "bench"\n[gyro]\nunit = "rad/s"\nscale = [0.001, 0.001, 0.001]\noffset = [0, 0, 0]\n' +
      '[temperature]\nunit = "degC"\nscale = 0.01\noffset = 0\n',
  );
  try {
    const server = serve("--profile", profile);
    servers.push(server);
    const page = await openPage(await server.url);
    assert.match(await page.textContent("#profile"), /sensor profile bench/);
    assert.match(await page.textContent("#gyro"), /gyroscope \(rad\/s\)/);
    assert.match(await page.textContent("#gyro"), /gyroscope: rad\/s, by the sensor profile bench/);
    assert.match(await page.textContent("#temp"), /temperature: degC, by the sensor profile bench/);
    assert.match(
      await page.textContent("#accel"),
      /accelerometer: counts, as the sensor sends them \(the sensor profile bench leaves it out\)/,
    );
    await page.click("#start");
    await page.waitForFunction(() => window.gyrovanePoints().times.length > 200, null, WAIT);
    const { gyro, accel } = await page.evaluate(() => {
      const { values } = window.gyrovanePoints();
      return { gyro: values[0], accel: values[3] };
    });
    // At gain G1 the gyroscope's x axis swings about 300 counts: about 0.3 rad/s, in fractions.
    assert.ok(gyro.every((v) => Math.abs(v) < 1), "gyroscope values beyond 1 rad/s");
    assert.ok(gyro.some((v) => Math.abs(v) > 0.01 && !Number.isInteger(v)), "no gyroscope value in rad/s");
    // The accelerometer stays in counts.
    assert.ok(accel.every((v) => Number.isInteger(v)));
    assert.ok(accel.some((v) => Math.abs(v) > 100));
    await page.click("#stop");
    await page.close();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("listening beyond this machine warns", async () => {
  const server = serve("--bind", "0.0.0.0");
  servers.push(server);
  await server.url;
  // Its stderr may come in after the address on stdout.
  for (let i = 0; i < 100 && !/listening on/.test(server.stderr()); ++i) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(server.stderr(), /warning: listening on 0\.0\.0\.0/);
});
