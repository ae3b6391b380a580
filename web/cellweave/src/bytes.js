// A growing buffer of UTF-8 bytes for building large parts piece by piece: a sheet written as
// one string becomes a rope of a hundred thousand pieces that costs more to flatten and encode
// than to build. Markup and numbers are ASCII and are copied byte by byte; any other text goes
// through the encoder.

const encoder = new TextEncoder();

export class ByteWriter {
  constructor(capacity = 1 << 16) {
    this.buf = new Uint8Array(capacity);
    this.length = 0;
  }

  reserve(extra) {
    const need = this.length + extra;
    if (need <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < need) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.buf.subarray(0, this.length));
    this.buf = grown;
  }

  // Appends `s` as UTF-8 (a lone surrogate becomes U+FFFD, as TextEncoder writes it).
  text(s) {
    const n = s.length;
    this.reserve(n);
    const buf = this.buf;
    let at = this.length;
    for (let i = 0; i < n; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x80) { this.length = at; this.wide(s.slice(i)); return this; }
      buf[at++] = c;
    }
    this.length = at;
    return this;
  }

  wide(s) {
    this.reserve(s.length * 3);  // the most UTF-8 bytes one UTF-16 unit takes
    this.length += encoder.encodeInto(s, this.buf.subarray(this.length)).written;
  }

  // Drops what was written after `length` (a row that turned out empty).
  truncate(length) { this.length = Math.min(this.length, length); }

  bytes() { return this.buf.subarray(0, this.length); }
}
