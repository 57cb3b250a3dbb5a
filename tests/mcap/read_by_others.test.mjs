// The MCAP files this project writes, read by a reader written by others: the npm package
// @mcap/core (web/package-lock.json), with pure-JavaScript zstd and LZ4 decompressors. Its
// indexed reader, as a viewer opens a file, finds every message with its time and bytes through
// the summary, the chunk indexes and the message indexes, and seeks to a time range; its stream
// reader reads a file cut short, or left by a recording killed with SIGKILL, up to its last
// whole chunk, and this project's own reader recovers the same messages.
//
// The files `gyrovane` itself writes are read the same way: a stream to .mcap against the same
// stream's CSV, and a stream killed with SIGKILL, which `gyrovane convert` then recovers.
//
// Run by ctest (tests/mcap/CMakeLists.txt) with GYROVANE_MCAP_TOOL (mcap_files_tool),
// GYROVANE_EXE (the built gyrovane) and GYROVANE_WEB_DIR (where node_modules is).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const tool = process.env.GYROVANE_MCAP_TOOL;
const gyrovane = process.env.GYROVANE_EXE;
const web = process.env.GYROVANE_WEB_DIR;
assert.ok(tool && gyrovane && web, "GYROVANE_MCAP_TOOL, GYROVANE_EXE and GYROVANE_WEB_DIR must be set");
const require = createRequire(path.join(web, "package.json"));
const { McapIndexedReader, McapStreamReader } = require("@mcap/core");
const fzstd = require("fzstd");
const lz4 = require("lz4js");

const decompressHandlers = {
  zstd: (buffer, size) => fzstd.decompress(buffer, new Uint8Array(Number(size))),
  lz4: (buffer, size) => lz4.decompress(buffer, Number(size)),
};

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "gyrovane-mcap-"));
process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
execFileSync(tool, ["write", dir]);

function readable(bytes) {
  return {
    size: async () => BigInt(bytes.length),
    read: async (offset, size) => bytes.subarray(Number(offset), Number(offset + size)),
  };
}

function expectedOf(name) {
  return fs
    .readFileSync(path.join(dir, `${name}.expected.jsonl`), "utf8")
    .trim()
    .split("\n")
    .map((line) => JSON.parse(line));
}

const text = new TextDecoder();
function dataMatches(data, expected) {
  if (expected.text !== undefined) return text.decode(data) === expected.text;
  return Buffer.from(data).toString("hex") === expected.hex;
}

// Every record front to back, grouped by chunk: the chunk, its messages, its message indexes.
function chunksOf(bytes) {
  const reader = new McapStreamReader({ includeChunks: true, decompressHandlers });
  reader.append(bytes);
  const chunks = [];
  for (let r; (r = reader.nextRecord()); ) {
    if (r.type === "Chunk") chunks.push({ chunk: r, messages: [], indexes: [] });
    if (r.type === "Message") chunks.at(-1).messages.push(r);
    if (r.type === "MessageIndex") chunks.at(-1).indexes.push(r);
  }
  assert.ok(reader.done(), "the stream reader reads the whole file");
  return chunks;
}

// Each chunk index points at its chunk, and each message index at the chunk's messages.
function checkIndexes(reader, bytes) {
  const chunks = chunksOf(bytes);
  assert.ok(chunks.length >= 5, "many chunks");
  assert.equal(reader.chunkIndexes.length, chunks.length);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  reader.chunkIndexes.forEach((index, i) => {
    const { chunk, messages, indexes } = chunks[i];
    const at = Number(index.chunkStartOffset);
    assert.equal(bytes[at], 0x06);
    assert.equal(view.getBigUint64(at + 1, true), index.chunkLength - 9n);
    assert.equal(index.compression, chunk.compression);
    assert.equal(index.compressedSize, BigInt(chunk.records.length));
    assert.equal(index.uncompressedSize, chunk.uncompressedSize);
    assert.equal(index.messageStartTime, messages.reduce((a, m) => (m.logTime < a ? m.logTime : a), messages[0].logTime));
    assert.equal(index.messageEndTime, messages.reduce((a, m) => (m.logTime > a ? m.logTime : a), 0n));
    const records =
      chunk.compression === ""
        ? chunk.records
        : decompressHandlers[chunk.compression](chunk.records, chunk.uncompressedSize);
    const recordsView = new DataView(records.buffer, records.byteOffset, records.byteLength);
    assert.equal(index.messageIndexOffsets.size, indexes.length);
    let indexed = 0;
    for (const messageIndex of indexes) {
      const offset = Number(index.messageIndexOffsets.get(messageIndex.channelId));
      assert.equal(bytes[offset], 0x07);
      assert.equal(view.getUint16(offset + 9, true), messageIndex.channelId);
      const ofChannel = messages.filter((m) => m.channelId === messageIndex.channelId);
      assert.deepEqual(
        messageIndex.records.map(([logTime]) => logTime),
        ofChannel.map((m) => m.logTime),
      );
      for (const [logTime, messageOffset] of messageIndex.records) {
        const o = Number(messageOffset);
        assert.equal(records[o], 0x05, "a message index entry points at a Message record");
        assert.equal(recordsView.getUint16(o + 9, true), messageIndex.channelId);
        assert.equal(recordsView.getBigUint64(o + 15, true), logTime);
      }
      indexed += messageIndex.records.length;
    }
    assert.equal(indexed, messages.length);
  });
  return chunks;
}

function streamRead(bytes) {
  const reader = new McapStreamReader({ decompressHandlers });
  reader.append(bytes);
  const messages = [];
  let metadata = 0;
  for (let r; (r = reader.nextRecord()); ) {
    if (r.type === "Message") messages.push(r);
    if (r.type === "Metadata") metadata += 1;
  }
  return { messages, metadata, done: reader.done() };
}

function ownRead(file) {
  return JSON.parse(execFileSync(tool, ["read", file], { encoding: "utf8" }));
}

for (const name of ["samples-zstd", "samples-lz4", "samples-none", "binary"]) {
  test(`${name}: the indexed reader finds every message, and the indexes agree`, async () => {
    const bytes = new Uint8Array(fs.readFileSync(path.join(dir, `${name}.mcap`)));
    const expected = expectedOf(name);
    const reader = await McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers });
    assert.match(reader.header.library, /^gyrovane/);
    const key = (topic, sequence) => `${topic}#${sequence}`;
    const byKey = new Map(expected.map((e) => [key(e.topic, e.sequence), e]));

    // Every message, in log-time order, each with its time and bytes.
    const seen = new Set();
    let last = -1n;
    for await (const m of reader.readMessages()) {
      const topic = reader.channelsById.get(m.channelId).topic;
      const e = byKey.get(key(topic, m.sequence));
      assert.ok(e, `an unexpected message ${topic} ${m.sequence}`);
      assert.equal(m.logTime, BigInt(e.log_time));
      assert.equal(m.publishTime, BigInt(e.log_time));
      assert.ok(dataMatches(m.data, e), `the bytes of ${topic} ${m.sequence}`);
      assert.ok(m.logTime >= last, "messages come in log-time order");
      last = m.logTime;
      seen.add(key(topic, m.sequence));
    }
    assert.equal(seen.size, expected.length);

    // The statistics count what is there.
    assert.equal(reader.statistics.messageCount, BigInt(expected.length));
    assert.equal(reader.statistics.chunkCount, reader.chunkIndexes.length);
    for (const [id, count] of reader.statistics.channelMessageCounts) {
      const topic = reader.channelsById.get(id).topic;
      assert.equal(count, BigInt(expected.filter((e) => e.topic === topic).length));
    }

    checkIndexes(reader, bytes);

    // Seeking: a time range reads exactly the messages in it.
    const times = expected.map((e) => BigInt(e.log_time)).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const startTime = times[Math.floor(times.length / 3)];
    const endTime = times[Math.floor((2 * times.length) / 3)];
    let inRange = 0;
    for await (const m of reader.readMessages({ startTime, endTime })) {
      assert.ok(m.logTime >= startTime && m.logTime <= endTime);
      inRange += 1;
    }
    assert.equal(inRange, times.filter((t) => t >= startTime && t <= endTime).length);
  });
}

test("samples: the schemas, channels and metadata say what the messages are", async () => {
  const bytes = new Uint8Array(fs.readFileSync(path.join(dir, "samples-zstd.mcap")));
  const reader = await McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers });
  const topics = [...reader.channelsById.values()].map((c) => c.topic).sort();
  assert.deepEqual(topics, ["/gyrovane/SIM00001/events", "/gyrovane/SIM00001/imu"]);
  for (const channel of reader.channelsById.values()) {
    assert.equal(channel.messageEncoding, "json");
    const schema = reader.schemasById.get(channel.schemaId);
    assert.equal(schema.encoding, "jsonschema");
    assert.equal(JSON.parse(text.decode(schema.data)).type, "object");
  }
  const metadata = [];
  for await (const m of reader.readMetadata()) metadata.push(m);
  assert.equal(metadata.length, 1);
  assert.equal(metadata[0].name, "gyrovane");
  const entries = metadata[0].metadata;
  assert.equal(entries.get("sensor"), "SIM00001");
  assert.equal(entries.get("simulated"), "true");
  assert.equal(entries.get("utc_start"), "2026-12-16T10:21:02.123456Z");
  assert.equal(entries.get("calibration.ZERO_GYRO_Y"), "-7");
  assert.equal(entries.get("time_estimate.window_us"), "30000000");
});

test("a file cut short reads up to its last whole chunk, with both readers", async () => {
  const file = path.join(dir, "samples-zstd.mcap");
  const bytes = new Uint8Array(fs.readFileSync(file));
  const expected = expectedOf("samples-zstd");
  // Where each chunk record ends, as the chunk indexes say, and the messages up to there.
  const indexed = await McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers });
  const chunkEnds = indexed.chunkIndexes.map((i) => Number(i.chunkStartOffset + i.chunkLength));
  let through = 0;
  const messagesThrough = chunksOf(bytes).map(({ messages }) => (through += messages.length));
  for (const cut of [
    chunkEnds[2] - 100, // in the middle of the third chunk
    chunkEnds[5], // just after the sixth chunk, before its message indexes
    chunkEnds[6] - 1, // one byte short of the seventh
    Math.floor(bytes.length / 2),
  ]) {
    let want = 0;
    chunkEnds.forEach((end, i) => {
      if (end <= cut) want = messagesThrough[i];
    });
    const part = bytes.subarray(0, cut);
    const got = streamRead(part);
    assert.equal(got.done, false);
    assert.equal(got.messages.length, want, `cut at ${cut}`);
    got.messages.forEach((m, i) => {
      assert.equal(m.sequence, expected[i].sequence);
      assert.equal(m.logTime, BigInt(expected[i].log_time));
      assert.ok(dataMatches(m.data, expected[i]));
    });
    assert.equal(got.metadata, 1, "the metadata comes before the chunks");
    const cutFile = path.join(dir, "cut.mcap");
    fs.writeFileSync(cutFile, part);
    const own = ownRead(cutFile);
    assert.equal(own.state, "cut short");
    assert.equal(own.messages, want);
    assert.equal(own.metadata, 1);
  }
});

test("a recording killed with SIGKILL reads up to its last whole chunk, with both readers", async () => {
  const file = path.join(dir, "killed.mcap");
  const child = spawn(tool, ["hang", file, "4"], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.trim());
    });
    child.on("exit", (code) => reject(new Error(`the writer ended early: ${code}`)));
  });
  const [, chunks, messages] = line.match(/^chunks (\d+) messages (\d+)$/).map(Number);
  const exited = new Promise((resolve) => child.on("exit", (_code, signal) => resolve(signal)));
  child.kill("SIGKILL");
  assert.equal(await exited, "SIGKILL");
  assert.equal(chunks, 4);

  const bytes = new Uint8Array(fs.readFileSync(file));
  const got = streamRead(bytes);
  assert.equal(got.done, false, "no footer: the file was cut short");
  assert.equal(got.messages.length, messages);
  assert.equal(got.metadata, 1);
  await assert.rejects(McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers }));

  // What `gyrovane convert` will recover from it.
  const own = ownRead(file);
  assert.equal(own.state, "cut short");
  assert.equal(own.messages, messages);
  assert.equal(own.samples, messages);
  assert.match(own.problem, /before its footer/);
});

// --- Files of gyrovane itself -------------------------------------------------------------------

// "12.345678" as microseconds, exactly.
function micros(text) {
  const [whole, fraction = ""] = text.split(".");
  return BigInt(whole) * 1000000n + BigInt(fraction.padEnd(6, "0"));
}

function csvRows(file) {
  return fs
    .readFileSync(file, "utf8")
    .split("\n")
    .filter((line) => line && !line.startsWith("#") && !line.startsWith("time_"))
    .map((line) => line.split(","));
}

// A sample message's JSON holds the CSV row's facts, under the CSV's column names.
const columns = ["time_s", "arrival_s", "sample", "GYROX", "GYROY", "GYROZ", "ACCELX", "ACCELY", "ACCELZ", "TEMP"];
function assertSampleIsRow(data, row, what) {
  const sample = JSON.parse(text.decode(data));
  const json = text.decode(data);
  columns.forEach((name, i) => {
    if (i < 2) {
      // The times with their six decimals, as the CSV writes them.
      assert.ok(json.includes(`"${name}":${row[i]},`) || json.includes(`"${name}":${row[i]}}`), `${what}: ${name}`);
    } else {
      assert.equal(sample[name], Number(row[i]), `${what}: ${name}`);
    }
  });
}

test("gyrovane stream -o run.mcap: every sample at its time with its values, the indexes agree", async () => {
  const stream = ["stream", "--simulate", "--virtual-time", "--rate", "I500", "--count", "20000", "-q",
                  "--sim-fault", "drop@10s:30"];
  const mcapFile = path.join(dir, "run.mcap"), csvFile = path.join(dir, "run.csv");
  execFileSync(gyrovane, [...stream, "-o", mcapFile]);
  execFileSync(gyrovane, [...stream, "-o", csvFile]);
  execFileSync(gyrovane, [...stream, "--compression", "lz4", "-o", path.join(dir, "run-lz4.mcap")]);
  const bytes = new Uint8Array(fs.readFileSync(mcapFile));
  const reader = await McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers });
  assert.match(reader.header.library, /^gyrovane /);

  const metadata = [];
  for await (const m of reader.readMetadata()) metadata.push(m);
  assert.equal(metadata.length, 1);
  const entries = metadata[0].metadata;
  assert.equal(entries.get("sensor"), "SIM00001");
  assert.equal(entries.get("rate"), "I500");
  assert.ok(entries.get("time_estimate.window_us"));
  // UTC nanoseconds of the stream's second 0.
  const utc = entries.get("utc_start").match(/^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z$/);
  const startNs =
    BigInt(Date.UTC(+utc[1], +utc[2] - 1, +utc[3], +utc[4], +utc[5], +utc[6])) * 1000000n + BigInt(utc[7]) * 1000n;

  const rows = csvRows(csvFile);
  assert.equal(rows.length, 20000);
  const imu = [...reader.channelsById.values()].find((c) => c.topic === "/gyrovane/SIM00001/imu");
  assert.ok(imu, "the sensor's topic");
  let i = 0;
  for await (const m of reader.readMessages({ topics: [imu.topic] })) {
    const row = rows[i];
    assert.equal(m.logTime, startNs + micros(row[0]) * 1000n, `sample ${row[2]}: log time`);
    assert.equal(m.publishTime, m.logTime);
    assertSampleIsRow(m.data, row, `sample ${row[2]}`);
    i += 1;
  }
  assert.equal(i, rows.length);
  assert.equal(reader.statistics.channelMessageCounts.get(imu.id), BigInt(rows.length));

  // The records lost as a gap event, just before the sample after them.
  const events = [];
  for await (const m of reader.readMessages({ topics: ["/gyrovane/SIM00001/events"] })) {
    events.push(JSON.parse(text.decode(m.data)));
  }
  const gaps = events.filter((e) => e.gap);
  assert.equal(gaps.length, 1);
  assert.equal(gaps[0].gap.missing, 30);
  assert.ok(events[0].settings, "the settings come first");

  const chunks = checkIndexes(reader, bytes);
  assert.ok(chunks.length >= 40, "40 s of samples in chunks of at most a second");
  for (const index of reader.chunkIndexes) {
    assert.ok(index.messageEndTime - index.messageStartTime < 1000000000n, "a chunk spans less than a second");
    assert.equal(index.compression, "zstd");
  }
  const lz4 = new Uint8Array(fs.readFileSync(path.join(dir, "run-lz4.mcap")));
  const lz4Reader = await McapIndexedReader.Initialize({ readable: readable(lz4), decompressHandlers });
  checkIndexes(lz4Reader, lz4);
  let same = 0;
  const all = [];
  for await (const m of reader.readMessages()) all.push(m);
  for await (const m of lz4Reader.readMessages()) {
    assert.equal(m.logTime, all[same].logTime);
    assert.deepEqual(m.data, all[same].data);
    same += 1;
  }
  assert.equal(same, all.length);
});

test("gyrovane stream -o run.mcap killed with SIGKILL: read up to its last whole chunk, and converted", async () => {
  const file = path.join(dir, "stream-killed.mcap");
  const child = spawn(gyrovane, ["stream", "--simulate", "--rate", "I500", "-q", "-o", file], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const exited = new Promise((resolve) => child.on("exit", (_code, signal) => resolve(signal)));
  // Chunks close a second apart and the file is flushed five times a second: wait for two.
  let before = 0;
  for (let tries = 0; tries < 600 && before < 1000; tries += 1) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    if (fs.existsSync(file)) before = streamRead(new Uint8Array(fs.readFileSync(file))).messages.length;
  }
  assert.ok(before >= 1000, "the stream wrote its first chunks");
  child.kill("SIGKILL");
  assert.equal(await exited, "SIGKILL");

  const bytes = new Uint8Array(fs.readFileSync(file));
  const got = streamRead(bytes);
  assert.equal(got.done, false, "no footer: the file was cut short");
  assert.equal(got.metadata, 1);
  assert.ok(got.messages.length >= before, "what was in the file before the kill is still there");
  await assert.rejects(McapIndexedReader.Initialize({ readable: readable(bytes), decompressHandlers }));
  const samples = got.messages
    .map((m) => JSON.parse(text.decode(m.data)))
    .filter((m) => m.sample !== undefined);
  // In order from the first (a real-time stream on a busy machine may lose records now and then).
  assert.equal(samples[0].sample, 1);
  samples.forEach((s, i) => assert.ok(i === 0 || s.sample > samples[i - 1].sample, "in order"));

  // gyrovane convert recovers what the file holds, and says that it was cut short.
  const csvFile = path.join(dir, "stream-killed.csv");
  const converted = spawnSync(gyrovane, ["convert", file, "-o", csvFile], { encoding: "utf8" });
  assert.equal(converted.status, 0, converted.stderr);
  assert.match(converted.stderr, /it ends before its index/);
  const rows = csvRows(csvFile);
  assert.equal(rows.length, samples.length);
  const sampleMessages = got.messages.filter((m) => JSON.parse(text.decode(m.data)).sample !== undefined);
  rows.forEach((row, i) => assertSampleIsRow(sampleMessages[i].data, row, `row ${i + 1}`));
});
