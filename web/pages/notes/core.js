// The notes page's shared ground: timings, the Markdown line patterns, the page's elements
// (filled at start) and the one state object.

export var SAVE_DELAY_MS = 800;
export var SESSION_GAP_MS = 15 * 60 * 1000;
export var RETRY_MS = 3000;
export var SHEET_AUTOSAVE_MS = 3000;
export var KEEPALIVE_MAX = 60000;  // what a request that outlives the page may carry
export var LABEL_COLOURS = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];

export var FENCE_OPEN = /^\s*(```|~~~)/;
export var FENCE_ONLY = /^\s*(`{3,}|~{3,})\s*$/;
export var LIST_LINE = /^\s*(?:[-*+]|\d+\.)\s/;
export var LIST_PARTS = /^(\s*)([-*+]|\d+\.)(\s+)(\[[ xX]\]\s+)?/;
export var LINE_MARKUP = /^\s*(?:#{1,6}\s+|>\s?|(?:[-*+]|\d+\.)\s+(?:\[[ xX]\]\s+)?)?/;

export var els = {};
export var state = {
  notes: [], labels: [], folders: [], note: null, lines: [], raw: null, session: '', lastEdit: 0,
  timer: 0, dirty: false, version: null, title: '', sheet: null, sheetWasXlsx: false, sheetTimer: 0,
  internal: false, ta: null, email: ''
};
