// The pairing format shared with the server and the desktop client: share strings ("kelshare1:") and QR
// secrets ("kelqr1:"), a JSON record or a key scrambled with XTEA (32 cycles) in CBC mode, padded to
// whole 8-byte blocks, under the 16-byte key the server reports as "pairingKeyHex".

const DELTA = 0x9e3779b9;
const CYCLES = 32;
export const SHARE_PREFIX = "kelshare1:";
export const QR_PREFIX = "kelqr1:";

export function fromHex(text: string): Uint8Array | null {
  if (text.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(text)) return null;
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function toHex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

const word = (b: Uint8Array, at: number): number => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;

function putWord(value: number, b: Uint8Array, at: number): void {
  b[at] = value >>> 24;
  b[at + 1] = (value >>> 16) & 255;
  b[at + 2] = (value >>> 8) & 255;
  b[at + 3] = value & 255;
}

function keyWords(key: Uint8Array): number[] {
  return [word(key, 0), word(key, 4), word(key, 8), word(key, 12)];
}

function encipher(v: [number, number], k: number[]): void {
  let [v0, v1] = v;
  let sum = 0;
  for (let i = 0; i < CYCLES; i++) {
    v0 = (v0 + ((((v1 << 4) ^ (v1 >>> 5)) + v1) ^ (sum + k[sum & 3]))) >>> 0;
    sum = (sum + DELTA) >>> 0;
    v1 = (v1 + ((((v0 << 4) ^ (v0 >>> 5)) + v0) ^ (sum + k[(sum >>> 11) & 3]))) >>> 0;
  }
  v[0] = v0;
  v[1] = v1;
}

function decipher(v: [number, number], k: number[]): void {
  let [v0, v1] = v;
  let sum = Math.imul(DELTA, CYCLES) >>> 0;
  for (let i = 0; i < CYCLES; i++) {
    v1 = (v1 - ((((v0 << 4) ^ (v0 >>> 5)) + v0) ^ (sum + k[(sum >>> 11) & 3]))) >>> 0;
    sum = (sum - DELTA) >>> 0;
    v0 = (v0 - ((((v1 << 4) ^ (v1 >>> 5)) + v1) ^ (sum + k[sum & 3]))) >>> 0;
  }
  v[0] = v0;
  v[1] = v1;
}

export function scramble(plaintext: string, nonce: Uint8Array, key: Uint8Array): Uint8Array {
  const text = new TextEncoder().encode(plaintext);
  const pad = 8 - (text.length % 8);
  const data = new Uint8Array(text.length + pad);
  data.set(text);
  data.fill(pad, text.length);
  const k = keyWords(key);
  const chain = Uint8Array.from(nonce);
  for (let block = 0; block < data.length; block += 8) {
    for (let i = 0; i < 8; i++) data[block + i] ^= chain[i];
    const v: [number, number] = [word(data, block), word(data, block + 4)];
    encipher(v, k);
    putWord(v[0], data, block);
    putWord(v[1], data, block + 4);
    chain.set(data.subarray(block, block + 8));
  }
  return data;
}

export function unscramble(cipher: Uint8Array, nonce: Uint8Array, key: Uint8Array): string | null {
  if (cipher.length === 0 || cipher.length % 8 !== 0) return null;
  const k = keyWords(key);
  const plain = new Uint8Array(cipher.length);
  const chain = Uint8Array.from(nonce);
  for (let block = 0; block < cipher.length; block += 8) {
    const v: [number, number] = [word(cipher, block), word(cipher, block + 4)];
    decipher(v, k);
    putWord(v[0], plain, block);
    putWord(v[1], plain, block + 4);
    for (let i = 0; i < 8; i++) plain[block + i] ^= chain[i];
    chain.set(cipher.subarray(block, block + 8));
  }
  const pad = plain[plain.length - 1];
  if (pad < 1 || pad > 8) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(plain.subarray(0, plain.length - pad));
  } catch {
    return null;
  }
}

function randomNonce(): Uint8Array {
  return crypto.getRandomValues(new Uint8Array(8));
}

function scrambledText(prefix: string, plaintext: string, key: Uint8Array, nonce: Uint8Array): string {
  return `${prefix}${toHex(nonce)}:${toHex(scramble(plaintext, nonce, key))}`;
}

function unscrambledText(text: string, prefix: string, key: Uint8Array): string | null {
  text = text.trim();
  if (!text.startsWith(prefix)) return null;
  const [nonceText, cipherText] = text.slice(prefix.length).split(":");
  if (nonceText?.length !== 16 || !cipherText || cipherText.length % 16 !== 0) return null;
  const nonce = fromHex(nonceText);
  const cipher = fromHex(cipherText);
  return nonce && cipher ? unscramble(cipher, nonce, key) : null;
}

export interface SharePayload {
  name: string;
  host: string; // without brackets
  port: number;
  secretKey: string;
  caPem?: string;
}

// The record in the server's own key order.
export function sharePayloadJson(p: SharePayload): string {
  const record: Record<string, unknown> = {
    type: "ostrel-terminal-server", name: p.name, host: p.host, port: p.port, secret_key: p.secretKey,
  };
  if (p.caPem) record.ca_pem = p.caPem;
  return JSON.stringify(record);
}

export function encodeShareString(p: SharePayload, key: Uint8Array, nonce = randomNonce()): string {
  return scrambledText(SHARE_PREFIX, sharePayloadJson(p), key, nonce);
}

export function encodeQrSecret(secretKey: string, key: Uint8Array, nonce = randomNonce()): string {
  return secretKey === "" ? "" : scrambledText(QR_PREFIX, secretKey, key, nonce);
}

export interface ShareLink {
  address: string; // "wss://{host}:{port}", an IPv6 host in brackets
  secretKey: string;
  caPem: string;
}

export function decodeShareString(text: string, key: Uint8Array): ShareLink | null {
  const plain = unscrambledText(text, SHARE_PREFIX, key);
  if (plain === null) return null;
  let record: unknown;
  try {
    record = JSON.parse(plain);
  } catch {
    return null;
  }
  if (!record || typeof record !== "object" || Array.isArray(record)) return null;
  const { host, port, secret_key: secret, ca_pem: ca } = record as Record<string, unknown>;
  if (typeof host !== "string" || host === "" || typeof port !== "number") return null;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  return {
    address: `wss://${hostForUrl(host)}:${port}`,
    secretKey: typeof secret === "string" ? secret : "",
    caPem: typeof ca === "string" ? ca : "",
  };
}

export function decodeQrSecret(text: string, key: Uint8Array): string | null {
  return unscrambledText(text, QR_PREFIX, key);
}

export function hostForUrl(host: string): string {
  return host.includes(":") ? `[${host}]` : host;
}
