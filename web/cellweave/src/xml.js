// A streaming walk over the elements of an XML part, for the big parts of a workbook (its sheets
// and shared strings): a DOM of a 100,000-cell sheet costs seconds, this walk a few milliseconds
// per thousand cells. Names are local (any prefix dropped). Throws on markup that does not nest
// or does not close, as a parser would.

const ENTITIES = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };

export function decode(s) {
  if (s.indexOf('&') < 0) return s;
  return s.replace(/&(#x[0-9A-Fa-f]+|#[0-9]+|[a-z]+);/g, (all, e) => {
    if (e[0] !== '#') { if (!(e in ENTITIES)) throw new Error('unknown entity ' + all); return ENTITIES[e]; }
    const code = e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
    return String.fromCodePoint(code);
  });
}

const local = name => { const k = name.indexOf(':'); return k < 0 ? name : name.slice(k + 1); };

// The value of attribute `name` in an element's attribute text, decoded; null when absent.
export function attr(text, name) {
  let at = 0;
  for (;;) {
    at = text.indexOf(name, at);
    if (at < 0) return null;
    const before = at ? text.charCodeAt(at - 1) : 32;
    let k = at + name.length;
    while (text.charCodeAt(k) === 32) k++;
    if ((before === 32 || before === 9 || before === 10 || before === 13) && text[k] === '=') {
      k++;
      while (text.charCodeAt(k) === 32) k++;
      const q = text[k];
      if (q !== '"' && q !== "'") return null;
      const end = text.indexOf(q, k + 1);
      if (end < 0) return null;
      return decode(text.slice(k + 1, end));
    }
    at += name.length;
  }
}

// Calls open(name, attrText) for each element start, text(string) for its character data
// (decoded; CDATA as is) and close(name) for each end, self-closing ones included.
export function walk(xml, { open, close, text }) {
  const stack = [];
  const n = xml.length;
  let i = 0;
  const fail = why => { throw new Error('malformed XML: ' + why); };
  while (i < n) {
    const lt = xml.indexOf('<', i);
    const stop = lt < 0 ? n : lt;
    if (stop > i && text && stack.length) text(decode(xml.slice(i, stop)));
    if (lt < 0) break;
    const c = xml.charCodeAt(lt + 1);
    if (c === 63) {  // <? … ?>
      const e = xml.indexOf('?>', lt + 2);
      if (e < 0) fail('unclosed declaration');
      i = e + 2;
      continue;
    }
    if (c === 33) {  // <!-- … -->, <![CDATA[ … ]]>, <!DOCTYPE …>
      if (xml.startsWith('<!--', lt)) {
        const e = xml.indexOf('-->', lt + 4);
        if (e < 0) fail('unclosed comment');
        i = e + 3;
      } else if (xml.startsWith('<![CDATA[', lt)) {
        const e = xml.indexOf(']]>', lt + 9);
        if (e < 0) fail('unclosed CDATA');
        if (text && stack.length) text(xml.slice(lt + 9, e));
        i = e + 3;
      } else {
        fail('document type declarations are not read');
      }
      continue;
    }
    // The tag's end: the first '>' outside a quoted attribute value.
    let gt = lt + 1, quote = 0;
    for (; gt < n; gt++) {
      const ch = xml.charCodeAt(gt);
      if (quote) { if (ch === quote) quote = 0; } else if (ch === 34 || ch === 39) quote = ch; else if (ch === 62) break;
    }
    if (gt >= n) fail('unclosed tag');
    if (c === 47) {  // </name>
      const name = local(xml.slice(lt + 2, gt).trim());
      if (stack.pop() !== name) fail('</' + name + '> closes nothing open');
      close(name);
    } else {
      const self = xml.charCodeAt(gt - 1) === 47;
      const body = xml.slice(lt + 1, self ? gt - 1 : gt);
      let k = 0;
      while (k < body.length && body.charCodeAt(k) > 32) k++;
      const name = local(body.slice(0, k));
      if (!name) fail('empty tag');
      open(name, body.slice(k));
      if (self) close(name); else stack.push(name);
    }
    i = gt + 1;
  }
  if (stack.length) fail('<' + stack[stack.length - 1] + '> never closes');
}

// The shared strings of a workbook: each item's text, plain or rich runs, phonetic runs left out.
export function sharedStrings(xml) {
  const out = [];
  let item = null, depthRph = 0, inT = false;
  walk(xml, {
    open(name) {
      if (name === 'si') item = '';
      else if (name === 'rPh') depthRph++;
      else if (name === 't') inT = true;
    },
    close(name) {
      if (name === 'si') { out.push(item); item = null; }
      else if (name === 'rPh') depthRph--;
      else if (name === 't') inT = false;
    },
    text(s) { if (item !== null && inT && !depthRph) item += s; },
  });
  return out;
}
