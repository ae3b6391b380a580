// The address book's dialogs: a contact's form, deletion, contact labels and their assignment.

import { closeModal, openModal, renderSwatches } from './page.js';

var contactSwatches = ['#6366f1', '#ef4444', '#f97316', '#eab308', '#22c55e', '#06b6d4', '#ec4899'];
var contactLabelColour = '#6366f1';

export function installContacts() {
  window.openAddContact = function () {
    document.getElementById('contact-modal-title').textContent = 'Add Contact';
    ['contact-modal-id', 'contact-name', 'contact-email', 'contact-company', 'contact-phone', 'contact-notes'].forEach(function (id) { document.getElementById(id).value = ''; });
    openModal('contact-modal');
  };
  window.editContact = function (id, name, email, company, phone, notes) {
    document.getElementById('contact-modal-title').textContent = 'Edit Contact';
    document.getElementById('contact-modal-id').value = id;
    document.getElementById('contact-name').value = name || '';
    document.getElementById('contact-email').value = email || '';
    document.getElementById('contact-company').value = company || '';
    document.getElementById('contact-phone').value = phone || '';
    // The row carries its notes, so saving keeps them.
    document.getElementById('contact-notes').value = notes || '';
    openModal('contact-modal');
  };
  window.qvSaveContact = function () {
    var id = Number(document.getElementById('contact-modal-id').value) || 0;
    var body = {
      contact_name: document.getElementById('contact-name').value.trim(),
      contact_email: document.getElementById('contact-email').value.trim(),
      company: document.getElementById('contact-company').value.trim(),
      phone: document.getElementById('contact-phone').value.trim(),
      notes: document.getElementById('contact-notes').value.trim()
    };
    if (id) body.id = id;
    fetch(id ? '/api/contacts/update' : '/api/contacts/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || ''); }); })
      .then(function () { closeModal('contact-modal'); window.htmxRefresh(); })
      .catch(function (e) {
        if (id) alert(e.message || 'Failed to update contact');
        else window.showToast(e.message || 'Failed to add contact', 'error');
      });
  };
  window.deleteContact = function (id) {
    window.showConfirmModal('Delete this contact?', function () {
      fetch('/api/contacts/delete?id=' + encodeURIComponent(id), { method: 'POST' })
        .then(function (r) { if (!r.ok) throw new Error(); window.htmxRefresh(); })
        .catch(function () { alert('Failed to delete contact'); });
    });
  };
  window.openContactLabelModal = function () {
    document.getElementById('contact-label-name').value = '';
    contactLabelColour = '#6366f1';
    renderSwatches(document.getElementById('contact-label-swatches'), contactLabelColour, function (c) { contactLabelColour = c; }, contactSwatches);
    openModal('contact-label-modal');
  };
  window.qvSaveContactLabel = function () {
    fetch('/api/contacts/labels/create', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: document.getElementById('contact-label-name').value.trim(), color: contactLabelColour }) })
      .then(function (r) { return r.json().catch(function () { return {}; }).then(function (d) { if (!r.ok) throw new Error(d.error || ''); }); })
      .then(function () { closeModal('contact-label-modal'); window.htmxRefresh(); })
      .catch(function (e) { window.showToast(e.message || 'Failed to create label', 'error'); });
  };
  window.toggleContactLabel = function (contactId, labelId, on) {
    fetch(on ? '/api/contacts/labels/add' : '/api/contacts/labels/remove', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ contact_id: contactId, label_id: labelId }) })
      .then(function (r) { if (!r.ok) throw new Error(); window.htmxRefresh(); })
      .catch(function () { alert(on ? 'Failed to update label' : 'Failed to remove label'); });
  };
  window.toggleContactLabelDropdown = function (id) { window.qvToggleMenu(id); };
}
