// The chat settings: the message sound (played when picked), the notification scope (this
// device's push registration holds it when there is one, else the account and this browser),
// and the upload types.
import { request } from '../../shared/request.js';
import { report, save } from './page.js';
import { normaliseTypes, storedScope } from './state.js';

function play(name) {
  if (!name || name === 'off') return;
  try { var a = new Audio('/static/sounds/' + name + '.wav'); var p = a.play(); if (p && p.catch) p.catch(function () {}); } catch (e) {}
}

function listenSound() {
  var sound = document.getElementById('settings-chat-sound');
  if (!sound) return;
  sound.addEventListener('change', function () {
    window.__quorvaneChatSound = sound.value;
    play(sound.value);
    report(save({ chat_sound: sound.value }));
  });
  var preview = document.getElementById('settings-sound-preview');
  if (preview) preview.addEventListener('click', function () { play(sound.value); });
}

function listenScope(email) {
  var scope = document.getElementById('settings-notify-scope');
  if (!scope) return;
  try {
    var local = storedScope(localStorage.getItem('qvChatNotifyScope:' + email));
    if (local) scope.value = local;
  } catch (e) {}
  scope.addEventListener('change', function () {
    var token = window.__qvPushToken || (window.qvAndroid && window.qvAndroid.pushToken && window.qvAndroid.pushToken());
    if (token) {
      // This device's push registration holds the scope.
      report(request('POST', '/api/push/scope', { device_token: token, chat_notify_scope: scope.value }, undefined, { signedOut: false })
        .then(function () {}, function (e) {
          if (!e.status) throw e;
          throw new Error('Failed to save');
        }));
      return;
    }
    try { localStorage.setItem('qvChatNotifyScope:' + email, scope.value); } catch (e) {}
    window.__quorvaneChatNotifyScope = scope.value;
    report(save({ chat_notify_scope: scope.value }));
  });
}

function listenUploadTypes() {
  var typesSave = document.getElementById('settings-upload-save');
  if (!typesSave) return;
  typesSave.addEventListener('click', function () {
    var input = document.getElementById('settings-upload-types');
    input.value = normaliseTypes(input.value);
    report(save({ chat_upload_types: input.value }));
  });
}

export function listenChat(page) {
  listenSound();
  listenScope(page.dataset.email);
  listenUploadTypes();
}
