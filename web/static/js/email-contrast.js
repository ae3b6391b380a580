// Mail-body contrast: a letter may colour its text for a dark reader (white text, no
// background of its own) and vanish on the light paper the message view gives every mail.
// Text whose colour barely differs from the background behind it gets the paper's ink instead.
// window.__qvEmailContrastUpdate re-runs the check (the shell calls it when the theme changes).
(function () {
  'use strict';
  if (window.__qvEmailContrastUpdate) return;

  var kMaxElements = 3000;
  var kMinContrast = 1.6;

  function parseColor(text) {
    var m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text || '');
    if (!m) return null;
    return { r: +m[1], g: +m[2], b: +m[3], a: m[4] === undefined ? 1 : +m[4] };
  }
  function luminance(c) {
    function ch(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  }
  function contrast(a, b) {
    var la = luminance(a), lb = luminance(b);
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
  }
  // The first opaque background from the element up to the mail's paper.
  function backgroundOf(el, paper) {
    for (var n = el; n && n !== paper.parentNode; n = n.parentElement) {
      var c = parseColor(getComputedStyle(n).backgroundColor);
      if (c && c.a > 0.5) return c;
    }
    return { r: 255, g: 255, b: 255, a: 1 };
  }
  function fixBody(body) {
    var all = body.querySelectorAll('*');
    for (var i = 0; i < all.length && i < kMaxElements; i++) {
      var el = all[i];
      if (!el.firstChild || el.hasAttribute('data-qv-contrast')) continue;
      var fg = parseColor(getComputedStyle(el).color);
      if (!fg) continue;
      var bg = backgroundOf(el, body);
      if (contrast(fg, bg) >= kMinContrast) continue;
      el.setAttribute('data-qv-contrast', '1');
      el.style.color = luminance(bg) > 0.4 ? '#1f2937' : '#f9fafb';
    }
  }
  function update() {
    var bodies = document.querySelectorAll('.qv-email-body');
    for (var i = 0; i < bodies.length; i++) {
      try { fixBody(bodies[i]); } catch (e) {}
    }
  }
  window.__qvEmailContrastUpdate = update;
  document.addEventListener('DOMContentLoaded', update);
  document.addEventListener('htmx:afterSwap', update);
  if (document.readyState !== 'loading') update();
})();
