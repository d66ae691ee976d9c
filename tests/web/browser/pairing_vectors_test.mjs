// The Web UI's pairing codec against the vectors the C++ codec is tested with, both directions, and the
// share string and QR secret round trips.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { require } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const esbuild = require("esbuild");
const bundle = esbuild.buildSync({
  entryPoints: [path.join(here, "..", "..", "..", "web", "src", "pairing.ts")],
  bundle: true, format: "esm", write: false, logLevel: "silent",
});
const codec = await import("data:text/javascript;base64," + Buffer.from(bundle.outputFiles[0].text).toString("base64"));
const { vectors } = JSON.parse(fs.readFileSync(path.join(here, "..", "share_vectors.json"), "utf8"));

test("scramble and unscramble match the shared vectors", () => {
  for (const v of vectors) {
    const key = codec.fromHex(v.key);
    const nonce = codec.fromHex(v.nonce);
    assert.equal(codec.toHex(codec.scramble(v.text, nonce, key)), v.cipher, v.text);
    assert.equal(codec.unscramble(codec.fromHex(v.cipher), nonce, key), v.text);
  }
});

test("share strings and QR secrets round-trip; other keys and texts do not decode", () => {
  const key = codec.fromHex("00112233445566778899aabbccddeeff");
  const other = codec.fromHex(vectors[0].key);
  const share = codec.encodeShareString({ name: "n", host: "fe80::1", port: 7878, secretKey: "K3yK3yK3yK3y", caPem: "PEM" }, key);
  assert.match(share, /^kelshare1:[0-9a-f]{16}:([0-9a-f]{16})+$/);
  assert.deepEqual(codec.decodeShareString(` ${share}\n`, key), { address: "wss://[fe80::1]:7878", secretKey: "K3yK3yK3yK3y", caPem: "PEM" });
  assert.equal(codec.decodeShareString(share, other), null);
  for (const text of ["", "hello", "kelshare1:", "kelshare1:00:00", "kelqr1:0001020304050607:f180c4001305c74f61fb5fd4cb4fbd14"]) {
    assert.equal(codec.decodeShareString(text, key), null, text);
  }
  const qr = codec.encodeQrSecret("abcdefghijkl", key);
  assert.equal(codec.decodeQrSecret(qr, key), "abcdefghijkl");
  assert.equal(codec.encodeQrSecret("", key), "");
});
