// The engine's four figures, measured inside the smoke page (/cellweave-test) of either browser:
// one function expression, called with the number of runs; resolves to {name: [ms per run]}.
//   ready: the engine frame reloaded (warm cache) until its cellweave:ready;
//   open: a 10,000 x 10 workbook of numbers opened (the engine's own figure; the workbook is
//         written by the engine from the same numbers as CSV, before the runs);
//   save: that workbook saved to XLSX bytes (the engine's own figure);
//   apply50: 50 remote cells.set commands applied through the session, one message.
async function cellweaveFigures(runs) {
  const frame = document.getElementById('cw-frame');
  const win = () => frame.contentWindow;
  const engine = () => win().__cellweave;
  const waitMessage = (type, limit = 60000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => { removeEventListener('message', on); reject(new Error('no ' + type)); }, limit);
    function on(e) {
      if (e.source !== win() || !e.data || e.data.type !== type) return;
      clearTimeout(timer); removeEventListener('message', on); resolve(e.data);
    }
    addEventListener('message', on);
  });
  const until = async (cond, limit = 60000) => {
    const end = performance.now() + limit;
    while (!cond()) { if (performance.now() > end) throw new Error('timed out'); await new Promise(r => setTimeout(r, 5)); }
  };
  const open = async (name, bytes) => {
    const before = engine().stats.opens;
    win().postMessage({ type: 'cellweave:open', name, bytes }, location.origin);
    await until(() => engine().stats.opens > before);
    return engine().stats.openMs;
  };
  const save = async () => {
    const got = waitMessage('cellweave:saveBytes');
    win().postMessage({ type: 'cellweave:saveBytesRequest' }, location.origin);
    const m = await got;
    if (m.error) throw new Error('save: ' + m.error);
    return { ms: engine().stats.saveMs, bytes: m.bytes };
  };
  const out = { ready: [], open: [], save: [], apply50: [] };

  if (!engine()) await waitMessage('cellweave:ready');
  for (let i = 0; i < runs; i++) {
    const ready = waitMessage('cellweave:ready');
    const t0 = performance.now();
    win().location.reload();
    await ready;
    out.ready.push(performance.now() - t0);
  }

  let csv = '';
  for (let r = 0; r < 10000; r++) csv += Array.from({ length: 10 }, (_, c) => r * 10 + c).join(',') + '\n';
  await open('big.csv', new TextEncoder().encode(csv));
  const xlsx = new Uint8Array((await save()).bytes);
  for (let i = 0; i < runs; i++) {
    out.open.push(await open('big.xlsx', xlsx.slice()));
    const book = engine().session.book;
    if (book.model.getCellContent(0, 10000, 10) !== '99999') throw new Error('the workbook did not open whole');
    out.save.push((await save()).ms);
    const s = engine().session, sheet = s.book.sheets()[0].sheet_id;
    const cmds = Array.from({ length: 50 }, (_, k) => ({ id: 'cells.set', params: { sheet, row: 1 + k, col: 12, values: [[String(k + i)]] } }));
    const t = performance.now();
    s.remote('peer@example.test', cmds);
    out.apply50.push(performance.now() - t);
  }
  return out;
}
