// The admin console's database section: the test's result and the switch job's panel.

import { switchView } from './state.js';

// The switch job's panel for answer d; whether the job is under way.
export function renderJob(d) {
  var box = document.getElementById('admin-db-job');
  if (!d || d.state === 'none') { box.classList.add('hidden'); return false; }
  box.classList.remove('hidden');
  var v = switchView(d);
  document.getElementById('admin-db-job-target').textContent = v.target;
  var state = document.getElementById('admin-db-job-state');
  state.textContent = v.label;
  state.className = v.pill;
  document.getElementById('admin-db-job-bar').style.width = v.pct + '%';
  document.getElementById('admin-db-job-tables').textContent = v.tables;
  document.getElementById('admin-db-job-rows').textContent = v.rows;
  var err = document.getElementById('admin-db-job-error');
  err.textContent = v.error;
  err.classList.toggle('hidden', !v.error);
  return v.underWay;
}

export function testResult(ok, text) {
  var span = document.getElementById('admin-db-test-result');
  span.textContent = text;
  span.className = 'text-sm ' + (ok ? 'text-green-700' : 'text-red-700');
}
