// New secret keys for the server page's "Generate Key".

export const KEY_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// A uniform draw below `n` from the browser's cryptographic source.
function randomBelow(n: number): number {
  const byte = new Uint8Array(1);
  const limit = 256 - (256 % n);
  for (;;) {
    crypto.getRandomValues(byte);
    if (byte[0] < limit) return byte[0] % n;
  }
}

// 12 to 16 characters of the alphabet above.
export function generateSecretKey(): string {
  const length = 12 + randomBelow(5);
  let key = "";
  for (let i = 0; i < length; i++) key += KEY_ALPHABET[randomBelow(KEY_ALPHABET.length)];
  return key;
}
