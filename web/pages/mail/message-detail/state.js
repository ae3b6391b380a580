// The message view's rules, without the page: the neighbour's address, the route of an action
// on one message or several, and the star's state after a toggle.

// The address of the message id in the same list: the path's last segment replaced.
export function neighborURL(pathname, search, id) {
  var parts = pathname.split('/');
  parts[parts.length - 1] = String(id);
  return parts.join('/') + search;
}

// One message goes to the single route, several to the bulk route with their ids.
export function actionRequest(kind, ids) {
  if (ids.length === 1) return { path: '/api/messages/' + kind + '?id=' + encodeURIComponent(ids[0]) };
  return { path: '/api/messages/bulk/' + kind, body: { message_ids: ids } };
}

// Whether the message is starred after a toggle: the glyph the server answered, else the
// opposite of the glyph shown.
export function starredAfter(answer, shown) {
  return typeof answer === 'string' ? answer.trim() === '⭐' : shown.trim() !== '⭐';
}

// The invitation card's answer as an object; a body that is not one is "Bad response".
export function rsvpAnswer(text) {
  var d;
  try { d = JSON.parse(text); } catch (e) { d = { error: 'Bad response' }; }
  if (!d || typeof d !== 'object') d = { error: 'Bad response' };
  return d;
}

// What the toast says after an answer that went through (kind "error" when the reply failed).
export function rsvpToast(d) {
  if (d.reply_error) return { text: 'Response recorded \u2014 but the reply email to the organizer failed to send: ' + d.reply_error, kind: 'error' };
  return { text: d.reply_sent ? 'Response sent to organizer' : 'Response recorded' };
}
