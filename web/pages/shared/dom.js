// What the page scripts share to build their elements and tell the reader something: an element
// with its class and text, a JSON island's value, and the toast.

// A new element; text, when given, goes in as a text node, never as markup.
export function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
}

// A 24x24 outline icon of one path, stroked in the text colour.
export function svgIcon(path, cls) {
  var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('class', cls);
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '2');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  var p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
  p.setAttribute('d', path);
  svg.appendChild(p);
  return svg;
}

// The value of the JSON in element id's text; fallback when it is missing or not JSON.
export function readJSON(id, fallback) {
  try { return JSON.parse(document.getElementById(id).textContent); } catch (e) { return fallback; }
}

// A toast in #toast-container: it stays ms (3 s unless told), then fades for 0.3 s.
export function toast(message, kind, ms) {
  var box = document.getElementById('toast-container');
  if (!box) return;
  var t = el('div', 'pointer-events-auto rounded-lg px-4 py-2 text-sm text-white shadow-lg transition-opacity duration-300 ' +
    (kind === 'error' ? 'bg-red-600' : 'bg-blue-600'), message);
  box.appendChild(t);
  setTimeout(function () { t.style.opacity = '0'; setTimeout(function () { t.remove(); }, 300); }, ms || 3000);
}
