// The pages' one client-side HTML sanitiser: DOMPurify (js/purify.min.js, loaded first) set up
// with the same allow-lists the server applies to note bodies and documents, so that what a page
// inserts is never more than what the server would store. Every Markdown rendering passes here
// before it reaches the page.
//
//   qvSafeHTML.document(html)      a document body, by the document policy
//   qvSafeHTML.note(html)          a note body, by the note policy
//   qvSafeHTML.markdown(md, kind)  marked (js/marked.min.js), then the policy of kind
//                                  ("document", the default, or "note")
(function () {
  'use strict';
  if (!window.DOMPurify) return;

  var DIGITS = /^[0-9]+$/;
  var PLAIN_WORDS = /^[\s\p{L}\p{N}_-]+$/u;
  var DECL = "(?:color|background-color|font-family|font-size|text-align)\\s*:\\s*[a-zA-Z0-9 ,.%'\"#()/-]+";
  var STYLE = new RegExp('^' + DECL + '(?:;\\s*' + DECL + ')*;?\\s*$');
  // http, https, mailto, or a relative address (no scheme before the first / ? #).
  var URL_OK = /^(?:(?:https?|mailto):|[^a-z]|[a-z+.\-]+(?:[^a-z+.\-:]|$))/i;

  function set(list) {
    var out = Object.create(null);
    list.forEach(function (x) { out[x] = true; });
    return out;
  }

  // Per policy: allowed elements, and per attribute the elements that may carry it with the
  // rule its value must meet (null: any value; 'url': an allowed address).
  var POLICIES = {
    document: {
      tags: ['p', 'br', 'hr', 'div', 'span', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'b', 'em', 'i', 'u',
        's', 'strike', 'sub', 'sup', 'ul', 'ol', 'li', 'blockquote', 'pre', 'code', 'table', 'thead', 'tbody',
        'tr', 'td', 'th', 'a', 'font'],
      attrs: {
        align: { on: set(['p', 'div', 'td', 'th', 'table', 'hr']), rule: DIGITS },
        color: { on: set(['font']), rule: null },
        face: { on: set(['font']), rule: null },
        href: { on: set(['a']), rule: 'url' },
        style: { on: set(['span', 'p', 'div', 'font', 'td', 'th', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol',
          'li', 'blockquote', 'pre', 'strong', 'b', 'em', 'i', 'u', 's']), rule: STYLE }
      },
      dropWhenBare: set([])
    },
    note: {
      tags: ['p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'pre', 'code',
        'strong', 'b', 'em', 'i', 'del', 's', 'u', 'span', 'div', 'table', 'thead', 'tbody', 'tfoot', 'tr', 'td',
        'th', 'sup', 'sub', 'dl', 'dt', 'dd', 'a', 'img', 'input'],
      attrs: {
        href: { on: set(['a']), rule: 'url' },
        src: { on: set(['img']), rule: 'url' },
        alt: { on: set(['img']), rule: PLAIN_WORDS },
        width: { on: set(['img']), rule: DIGITS },
        height: { on: set(['img']), rule: DIGITS },
        type: { on: set(['input']), rule: /^checkbox$/ },
        checked: { on: set(['input']), rule: null },
        disabled: { on: set(['input']), rule: null },
        'class': { on: set(['p', 'div', 'span', 'code', 'pre', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li',
          'blockquote', 'table', 'thead', 'tbody', 'tfoot', 'tr', 'td', 'th', 'a', 'img']), rule: PLAIN_WORDS }
      },
      dropWhenBare: set(['a', 'img', 'input'])
    }
  };

  function allowed(policy, tag, name, value) {
    var a = policy.attrs[name];
    if (!a || !a.on[tag]) return false;
    if (a.rule === null) return true;
    if (a.rule === 'url') return URL_OK.test(String(value).trim());
    return a.rule.test(value);
  }

  function sanitize(kind, html) {
    var policy = POLICIES[kind] || POLICIES.document;
    var purify = window.DOMPurify();  // an instance of its own, so the hooks stay with this policy
    purify.addHook('uponSanitizeAttribute', function (node, data) {
      data.keepAttr = allowed(policy, node.nodeName.toLowerCase(), data.attrName, data.attrValue);
      data.forceKeepAttr = undefined;
    });
    purify.addHook('afterSanitizeAttributes', function (node) {
      // A link, image or box left with no allowed attribute goes; a link keeps its text.
      if (!policy.dropWhenBare[node.nodeName.toLowerCase()] || node.attributes.length) return;
      while (node.firstChild) node.parentNode.insertBefore(node.firstChild, node);
      node.parentNode.removeChild(node);
    });
    return purify.sanitize(String(html == null ? '' : html), {
      ALLOWED_TAGS: policy.tags,
      ALLOWED_ATTR: Object.keys(policy.attrs),
      ALLOW_DATA_ATTR: false,
      ALLOW_ARIA_ATTR: false,
      KEEP_CONTENT: true
    });
  }

  window.qvSafeHTML = {
    document: function (html) { return sanitize('document', html); },
    note: function (html) { return sanitize('note', html); },
    markdown: function (md, kind) {
      var html = window.marked ? window.marked.parse(String(md == null ? '' : md)) : window.escapeHtml(md);
      return sanitize(kind === 'note' ? 'note' : 'document', html);
    }
  };
})();
