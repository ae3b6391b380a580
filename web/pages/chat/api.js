// The chat page's calls of the chat API that more than one part of the page makes.

import { HTTP_WORDING, request } from '../shared/request.js';
import { forgetOwnRead, noteOwnRead } from './state.js';

export function api(method, url, body) { return request(method, url, body, undefined, HTTP_WORDING); }

export function fetchMessages(convId, threadId) {
  var url = '/api/chat/messages?conversation_id=' + encodeURIComponent(convId) + (threadId ? '&thread_id=' + encodeURIComponent(threadId) : '');
  return api('GET', url);
}

// Posts a read mark, noted as this tab's own until its echo comes back.
export function postRead(body) {
  var entry = noteOwnRead(body);
  return api('POST', '/api/chat/read', body).catch(function (e) {
    forgetOwnRead(entry);  // refused: no echo will come
    throw e;
  });
}
