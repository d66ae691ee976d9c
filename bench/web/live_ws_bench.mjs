// Live transcription's relay against the direct connection it stands between, in one run: 4096-byte
// binary messages echoed (as text) by the C++ wss stand-in companion of live_ws_bench.cpp, round-trip
// median and p99 and messages per second (16 in flight) for
//   (a) headless Chromium -> configuration port -> companion,
//   (b) the native client -> configuration port -> companion,
//   (c) the native client straight to the companion (the anchor).
// Targets: (b)'s median <= 1.3x (c)'s, (b)'s rate >= 0.8x (c)'s, (a)'s p99 <= 5x (c)'s.
// Run: node bench/web/live_ws_bench.mjs --server PATH --modules build/web/node_modules --chromium PATH
//      --bench build/bench/web/live_ws_bench [--round-trips N] [--messages M] [--rounds R]
// (b) and (c) run R rounds, alternating, each keeping its best figures; (a) runs once.

import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { settingsSession } from "../../tests/web/browser/harness.mjs";

const argv = process.argv;
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const program = option("--bench");
const roundTrips = Number(option("--round-trips", "2000"));
const messages = Number(option("--messages", "20000"));
const rounds = Number(option("--rounds", "3"));
const SIZE = 4096;
const WINDOW = 16;
const TOKEN = "live-bench-token";
const LIVE = "/api/voice/transcribe/live";
if (!program) throw new Error("--bench PATH (the live_ws_bench program) is needed");

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
};

// The stand-in companion, once it prints its port and key pin.
async function startEcho(work) {
  const cert = path.join(work, "cert.pem");
  const key = path.join(work, "key.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1"], { stdio: "ignore" });
  const child = spawn(program, ["echo", "--cert", cert, "--key", key], { stdio: ["ignore", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once("line", resolve);
    child.once("exit", (code) => reject(new Error(`the echo server exited (${code})`)));
  });
  const [port, pin] = line.trim().split(" ");
  return { child, port: Number(port), pin };
}

function native(url, extra) {
  const out = execFileSync(program, ["measure", "--url", url, "--size", String(SIZE), "--round-trips",
    String(roundTrips), "--messages", String(messages), "--window", String(WINDOW), ...extra], { encoding: "utf8" });
  return JSON.parse(out);
}

// The same two phases in the page, over the browser's own WebSocket.
async function inBrowser(page) {
  return page.evaluate(async (path, size, n, m, window) => {
    const ws = new WebSocket(`ws://${location.host}${path}`);
    ws.binaryType = "arraybuffer";
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("the WebSocket failed"));
    });
    const payload = new Uint8Array(size).fill(120);
    let waiting = null;
    let received = 0;
    let failure = null;
    ws.onmessage = (event) => {
      if (typeof event.data !== "string") return;
      if (event.data.startsWith("{")) failure = event.data;  // the relay's error message
      else received++;
      if (waiting) waiting();
    };
    ws.onclose = () => {
      failure ??= "the WebSocket closed";
      if (waiting) waiting();
    };
    const echoed = (count) => new Promise((resolve, reject) => {
      waiting = () => {
        if (failure) reject(new Error(failure));
        else if (received >= count) {
          waiting = null;
          resolve();
        }
      };
      waiting();
    });
    for (let i = 0; i < 200; i++) {
      ws.send(payload);
      await echoed(received + 1);
    }
    const times = [];
    for (let i = 0; i < n; i++) {
      const start = performance.now();
      ws.send(payload);
      await echoed(received + 1);
      times.push(performance.now() - start);
    }
    const base = received;
    const start = performance.now();
    let sent = 0;
    while (sent < m) {
      while (sent < m && sent - (received - base) < window) {
        ws.send(payload);
        sent++;
      }
      await echoed(received + 1);
    }
    await echoed(base + m);
    const rate = m / ((performance.now() - start) / 1000);
    ws.close();
    return { times, rate };
  }, LIVE, SIZE, roundTrips, messages, WINDOW);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), "quarn-live-bench-"));
let echo;
let session;
try {
  echo = await startEcho(work);
  session = await settingsSession();
  const page = await session.chromium.browser.newPage();
  await page.goto(session.base);
  // The companion attached through the voice settings, as the voice page does it.
  const attached = await page.evaluate(async (port, token) => {
    const send = async (method, url, body) => {
      const answer = await fetch(url, { method, headers: { "Content-Type": "application/json" },
                                        body: body === undefined ? undefined : JSON.stringify(body) });
      return `${answer.status} ${await answer.text()}`;
    };
    const settings = { enabled: true, loadOnStartup: false, provider: "ostrel-voice", providerConfig: {},
                       server: { port, host: "127.0.0.1", modelPath: "/models", modelRelativePath: "echo",
                                 device: "cpu", accessToken: token } };
    return [await send("PUT", "/api/voice", settings), await send("POST", "/api/voice/server/start")];
  }, echo.port, TOKEN);
  if (!attached.every((answer) => answer.startsWith("200"))) throw new Error(`attaching failed: ${attached}`);
  const cookie = (await page.cookies(session.base)).map((c) => `${c.name}=${c.value}`).join("; ");

  // The native sides alternate, round by round; each keeps its best median, p99 and rate.
  const best = (runs) => ({ median_ms: Math.min(...runs.map((r) => r.median_ms)),
                            p99_ms: Math.min(...runs.map((r) => r.p99_ms)), rate: Math.max(...runs.map((r) => r.rate)) });
  const runs = { b: [], c: [] };
  for (let round = 0; round < rounds; round++) {
    runs.c.push(native(`wss://127.0.0.1:${echo.port}/v1/audio/transcriptions/live`,
                       ["--pin", echo.pin, "--header", `Authorization: Bearer ${TOKEN}`]));
    runs.b.push(native(`ws://127.0.0.1:${session.server.configPort}${LIVE}`, ["--header", `Cookie: ${cookie}`]));
  }
  const rows = { b: best(runs.b), c: best(runs.c) };
  const browser = await inBrowser(page);
  rows.a = { median_ms: percentile(browser.times, 0.5), p99_ms: percentile(browser.times, 0.99), rate: browser.rate };

  const names = { a: "(a) Chromium -> config port -> companion", b: "(b) native -> config port -> companion",
                  c: "(c) native -> companion (anchor)" };
  console.log(`${SIZE}-byte messages, ${roundTrips} round trips, ${messages} messages with ${WINDOW} in flight, `
              + `best of ${rounds} alternating rounds for (b) and (c)`);
  for (const key of ["a", "b", "c"]) {
    const row = rows[key];
    console.log(`${names[key].padEnd(42)} median ${row.median_ms.toFixed(3)} ms  p99 ${row.p99_ms.toFixed(3)} ms  `
                + `${Math.round(row.rate)} messages/s`);
  }
  const checks = [
    ["(b) median / (c) median", rows.b.median_ms / rows.c.median_ms, (r) => r <= 1.3, "<= 1.3"],
    ["(b) rate / (c) rate", rows.b.rate / rows.c.rate, (r) => r >= 0.8, ">= 0.8"],
    ["(a) p99 / (c) p99", rows.a.p99_ms / rows.c.p99_ms, (r) => r <= 5, "<= 5"],
  ];
  let pass = true;
  for (const [name, ratio, ok, target] of checks) {
    console.log(`${name.padEnd(26)} ${ratio.toFixed(2)} (target ${target}): ${ok(ratio) ? "PASS" : "FAIL"}`);
    pass &&= ok(ratio);
  }
  process.exitCode = pass ? 0 : 1;
} finally {
  await session?.close();
  echo?.child.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
