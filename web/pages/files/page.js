// The files page's ground in the document: its elements (filled at start) and notices.

export var els = {};
export function toast(message, kind) {
  if (window.showToast) window.showToast(message, kind);
}
