// The shell's badges (mail, calendar, chat) and the mail sidebar's counts, read again on demand.

import { badgeText } from './state.js';
import { getJSON, scoped, setBadge, setCounter } from './page.js';

export function refreshBadges() {
  getJSON(scoped('/api/counts')).then(function (c) {
    if (c && 'mail_unread' in c) setBadge('mail', c.mail_unread);
    if (c && 'cal_today' in c) setBadge('cal', c.cal_today);
  }).catch(function () {});
  getJSON('/api/counts').then(function (c) {
    if (c && 'chat_unread' in c) setBadge('chat', c.chat_unread);
  }).catch(function () {});
}

export function installBadges() {
  window.qvSetBadge = setBadge;
  window.qvBadgeText = badgeText;
  window.qvRefreshBadges = refreshBadges;

  var sidebarTimer = null;
  window.refreshLabelCounts = function () {
    clearTimeout(sidebarTimer);
    sidebarTimer = setTimeout(function () {
      var nav = document.getElementById('label-tree-nav');
      if (nav && window.htmx) {
        var cur = window.getCurrentMailbox();
        htmx.ajax('GET', scoped('/api/sidebar/tree?current=' + encodeURIComponent(cur)), { target: nav, swap: 'innerHTML' })
          .catch(function () {});
      }
      getJSON(scoped('/api/labels')).then(function (d) { if (d && d.labels) window.__quorvaneLabels = d.labels; }).catch(function () {});
      getJSON(scoped('/api/labels/counts')).then(function (d) {
        setCounter('shortcut-unread-count', d.total_unread);
        setCounter('shortcut-read-count', d.total_read);
      }).catch(function () {});
      // The switcher's badges follow the sidebar: opening a message marks it read without an event.
      refreshBadges();
    }, 300);
  };
}
