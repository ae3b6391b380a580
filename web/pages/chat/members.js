// The chat page: the people picker, a channel's members dialog and the admin's list of
// direct-message requests.

import { el as node } from '../shared/dom.js';
import { BOT_COLOUR, ROLE_LABEL, S, colourOf, localPart } from './state.js';
import { $, IS_ADMIN, els, notice, openModal } from './page.js';
import { api } from './api.js';

// Suggestions under `input` from url(text), each a button that calls onPick(email). Returns the
// function that asks again.
export function peoplePicker(input, box, url, onPick) {
  var t = 0, seq = 0;
  function run() {
    var q = input.value.trim();
    var mySeq = ++seq;
    api('GET', url(q)).then(function (d) {
      if (mySeq !== seq) return;
      box.textContent = '';
      var lower = q.toLowerCase();
      var users = ((d && d.users) || []).filter(function (u) {
        return !lower || String(u.email).toLowerCase().indexOf(lower) >= 0 || String(u.display_name || '').toLowerCase().indexOf(lower) >= 0;
      });
      if (!users.length) { box.appendChild(node('p', 'px-2 py-2 text-sm text-gray-400', 'No people found')); return; }
      users.forEach(function (u) {
        var b = node('button', 'flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-gray-100');
        b.type = 'button';
        b.dataset.email = u.email;
        var dot = node('span', 'flex h-7 w-7 items-center justify-center rounded-full text-xs font-semibold text-white', (u.display_name || u.email).charAt(0).toUpperCase());
        dot.style.backgroundColor = colourOf(u.email);
        b.appendChild(dot);
        var text = node('span', 'min-w-0 flex-1');
        text.appendChild(node('span', 'block truncate font-medium', u.display_name || localPart(u.email)));
        text.appendChild(node('span', 'block truncate text-xs text-gray-500', u.email));
        b.appendChild(text);
        b.addEventListener('click', function () {
          Array.prototype.forEach.call(box.children, function (x) { x.classList.remove('bg-blue-50'); });
          b.classList.add('bg-blue-50');
          onPick(u.email);
        });
        box.appendChild(b);
      });
    }, function (e) { box.textContent = ''; box.appendChild(node('p', 'px-2 py-2 text-sm text-red-600', e.message)); });
  }
  input.addEventListener('input', function () { clearTimeout(t); t = setTimeout(run, 200); });
  return run;
}

function membersError(msg) { var e = $('chat-members-error'); e.textContent = msg; e.classList.toggle('hidden', !msg); }
var inviteSearch = null;  // the people picker, set up by wireMembers
export function loadMembers() {
  var id = S.openId;
  if (!id) return;
  api('GET', '/api/chat/members?conversation_id=' + id).then(function (d) {
    var list = $('chat-members-list');
    list.textContent = '';
    (d.members || []).forEach(function (m) {
      var row = node('div', 'flex items-center gap-3 py-2');
      row.dataset.email = m.email;
      var dot = node('span', 'flex h-8 w-8 shrink-0 items-center justify-center rounded-full text-xs font-semibold text-white', (m.display_name || m.email).charAt(0).toUpperCase());
      dot.style.backgroundColor = m.kind === 'bot' ? BOT_COLOUR : colourOf(m.email);
      row.appendChild(dot);
      var text = node('div', 'min-w-0 flex-1');
      text.appendChild(node('div', 'truncate text-sm font-medium', (m.display_name || m.email) + (m.kind === 'bot' ? ' · BOT' : '')));
      text.appendChild(node('div', 'truncate text-xs text-gray-500', m.email));
      row.appendChild(text);
      if (m.can_change_role) {
        var sel = node('select', 'qv-input rounded-md border border-gray-300 px-2 py-1 text-xs');
        ['member', 'admin', 'reply', 'view'].forEach(function (r) {
          var o = node('option', '', ROLE_LABEL[r]);
          o.value = r;
          if (m.role === r) o.selected = true;
          sel.appendChild(o);
        });
        sel.addEventListener('change', function () {
          api('POST', '/api/chat/channels/set-role', { conversation_id: id, target: m.email, role: sel.value }).then(function () { membersError(''); }, function (e) { membersError(e.message); loadMembers(); });
        });
        row.appendChild(sel);
      } else {
        row.appendChild(node('span', 'text-xs text-gray-500', m.is_owner ? 'Owner' : (ROLE_LABEL[m.role] || m.role)));
      }
      if (m.can_remove) {
        var rm = node('button', 'rounded-md px-2 py-1 text-xs text-red-600 hover:bg-red-50', 'Remove');
        rm.type = 'button';
        rm.addEventListener('click', function () {
          api('POST', '/api/chat/channels/remove', { conversation_id: id, target: m.email }).then(function () { membersError(''); loadMembers(); }, function (e) { membersError(e.message); });
        });
        row.appendChild(rm);
      }
      list.appendChild(row);
    });
    $('chat-members-add').classList.toggle('hidden', !d.can_manage);
    if (d.can_manage) inviteSearch();
  }, function (e) { membersError(e.message); });
}

export function loadApprovals() {
  if (!IS_ADMIN) return;
  api('GET', '/api/chat/dm/rules?status=requested').then(function (d) {
    var rules = (d && d.rules) || [];
    var box = els.approvals;
    box.textContent = '';
    box.classList.toggle('hidden', !rules.length);
    if (!rules.length) return;
    box.appendChild(node('p', 'pb-1 text-xs font-semibold uppercase tracking-wide text-gray-500', 'Direct-message requests'));
    rules.forEach(function (rule) {
      var row = node('div', 'rounded-md py-1.5 text-sm');
      row.appendChild(node('div', 'truncate', rule.user_a + ' ↔ ' + rule.user_b));
      var btns = node('div', 'mt-1 flex gap-2');
      [['Approve', 'approved', 'qv-primary-btn'], ['Deny', 'revoked', 'qv-secondary-btn']].forEach(function (x) {
        var b = node('button', x[2] + ' px-2 py-1 text-xs', x[0]);
        b.type = 'button';
        b.addEventListener('click', function () {
          api('POST', '/api/chat/dm/decide', { rule_id: rule.id, action: x[1] }).then(loadApprovals, function (e) { notice(e.message); });
        });
        btns.appendChild(b);
      });
      row.appendChild(btns);
      box.appendChild(row);
    });
  }, function () {});
}

export function wireMembers() {
  inviteSearch = peoplePicker($('chat-members-search'), $('chat-members-suggestions'), function (q) {
    return '/api/chat/invite-users?conversation_id=' + S.openId + '&q=' + encodeURIComponent(q);
  }, function (email) {
    api('POST', '/api/chat/channels/invite', { conversation_id: S.openId, emails: [email], role: $('chat-members-role').value })
      .then(function () { membersError(''); $('chat-members-search').value = ''; loadMembers(); }, function (e) { membersError(e.message); });
  });
  els.members.addEventListener('click', function () { membersError(''); openModal('chat-members-modal'); loadMembers(); });
}
