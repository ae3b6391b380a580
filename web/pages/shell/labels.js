// The mail labels' dialogs: create, edit, delete, the list to edit, and folding a label's
// children.

import { closeModal, openModal, renderSwatches } from './page.js';

var swatches = ['#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#3b82f6', '#8b5cf6', '#ec4899', '#6b7280'];

export function installLabels() {
  window.openLabelModal = function (id, name, color, parentId) {
    document.getElementById('label-modal-title').textContent = id ? 'Edit label' : 'Create label';
    document.getElementById('label-modal-id').value = id || '';
    document.getElementById('label-modal-name').value = name || '';
    var colourInput = document.getElementById('label-modal-color');
    colourInput.value = color || '#6b7280';
    var parent = document.getElementById('label-modal-parent');
    parent.innerHTML = '<option value="">No parent</option>';
    (window.__quorvaneLabels || []).forEach(function (l) {
      if (id && l.id === id) return;
      var o = document.createElement('option');
      o.value = l.id; o.textContent = l.name;
      if (parentId && l.id === parentId) o.selected = true;
      parent.appendChild(o);
    });
    renderSwatches(document.getElementById('label-modal-swatches'), colourInput.value, function (c) { colourInput.value = c; }, swatches);
    openModal('label-modal');
  };
  window.closeLabelModal = function () { closeModal('label-modal'); };
  window.qvSaveLabel = function () {
    var id = Number(document.getElementById('label-modal-id').value) || 0;
    var p = document.getElementById('label-modal-parent').value;
    var body = { name: document.getElementById('label-modal-name').value.trim(), color: document.getElementById('label-modal-color').value, parent_id: p ? Number(p) : null };
    if (id) body.id = id;
    fetch(id ? '/api/labels/update' : '/api/labels/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { if (!r.ok) throw new Error(); window.location.reload(); })
      .catch(function () { alert('Failed to save label'); });
  };
  window.deleteLabel = function (id, name) {
    if (!confirm('Delete label "' + name + '"? Messages will not be deleted.')) return;
    fetch('/api/labels/delete?id=' + encodeURIComponent(id), { method: 'POST' })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || 'Failed to delete label'); }); })
      .then(function () { window.location.reload(); })
      .catch(function (e) { alert(e.message || 'Failed to delete label'); });
  };
  window.toggleLabelExpand = function (id) {
    var box = document.querySelector('.qv-label-children[data-parent-id="' + id + '"]');
    if (!box) return;
    var c = window.qvCollapsedLabels();
    var hide = !box.classList.contains('hidden');
    box.classList.toggle('hidden', hide);
    c[id] = hide;
    try { localStorage.setItem('collapsedLabels', JSON.stringify(c)); } catch (e) {}
  };
  window.toggleEditLabels = function () {
    var panel = document.getElementById('edit-labels-panel');
    if (!panel) return;
    if (!panel.classList.contains('hidden')) return closeModal('edit-labels-panel');
    var list = document.getElementById('edit-labels-list');
    var users = (window.__quorvaneLabels || []).filter(function (l) { return !l.is_system; });
    list.innerHTML = users.length ? '' : '<p class="text-sm text-gray-500">No user labels yet. Click the + button in the sidebar to create one.</p>';
    users.forEach(function (l) {
      var row = document.createElement('div');
      row.className = 'flex items-center gap-2';
      row.innerHTML = '<span class="h-3 w-3 rounded-full"></span><span class="flex-1 truncate text-sm"></span>';
      row.firstChild.style.backgroundColor = l.color || '#6b7280';
      row.children[1].textContent = l.name;
      var del = document.createElement('button');
      del.type = 'button'; del.className = 'text-sm text-red-600 hover:underline'; del.textContent = 'Delete';
      del.onclick = function () { window.deleteLabel(l.id, l.name); };
      row.appendChild(del);
      list.appendChild(row);
    });
    openModal('edit-labels-panel');
  };
}
