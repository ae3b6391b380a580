// What the page walks measure of a page as it stands, for Chromium (pages_e2e.cjs) and for the
// desktop's engine (desktop/pages_webkit_test.cpp) alike: evaluated in the page, it is an
// expression whose value is { over, sticking }.
//   over      how far the document reaches past the window, in CSS pixels (0 or less: it fits);
//   sticking  the innermost elements past the window's right edge that no scrolling box of theirs
//             holds in, for the failure message.
(() => {
  const w = window.innerWidth;
  const over = Math.max(document.documentElement.scrollWidth, document.body ? document.body.scrollWidth : 0) - w;
  if (over <= 0) return { over, sticking: '' };
  const out = [];
  const heldIn = el => {
    // A box taken out of the flow is clipped by its containing block, not by the scroller round it.
    if (getComputedStyle(el).position === 'absolute') return false;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement)
      if (getComputedStyle(a).overflowX !== 'visible') return a.getBoundingClientRect().right <= w + 1;
    return false;
  };
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.right <= w + 1 || getComputedStyle(el).position === 'fixed' || heldIn(el)) continue;
    if ([...el.children].some(c => c.getBoundingClientRect().right > w + 1)) continue;
    out.push(el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
      (typeof el.className === 'string' && el.className.trim() ? '.' + el.className.trim().split(/\s+/).slice(0, 4).join('.') : '') +
      ' right=' + Math.round(r.right));
    if (out.length >= 6) break;
  }
  return { over, sticking: out.join(', ') };
})()
