// The page scripts' one HTML escaper, for text put into markup (element content and quoted
// attribute values). Loaded before every other page script.
(function () {
  'use strict';
  var entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  window.escapeHtml = function (s) {
    return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) { return entities[c]; });
  };
})();
