/*
 * Wagbury CRM — the customer form's dog rows.
 *
 * The server reads the dogs as numbered fields: dog_count rows, each with
 * dog_id_<i>, dog_name_<i>, dog_type_<i>, dog_behavior_id_<i>,
 * behavior_explanation_<i>, clear_photo_<i> and the file dog_photo_<i>,
 * numbered 0 .. dog_count-1 in the order the dogs should have. This script
 * adds, removes and reorders the rows and, after every change, renumbers
 * them without gaps and updates dog_count, so the page always posts what it
 * shows. It also previews a chosen photo, keeps each row's heading in step
 * with the dog's name, and asks before an archive link leaves unsaved
 * changes behind.
 *
 * Markup (templates/customer_form.html):
 *   form[data-customer-form]
 *     input[data-dog-count]                 the hidden dog_count
 *     [data-dog-rows][data-max-dogs]        the rows, then a <template>
 *       [data-dog-row]                      one dog ([data-stored-dog] when saved before)
 *         [data-dog-number] [data-dog-heading][data-empty-label] [data-dog-name]
 *         [data-move-dog="up"|"down"] [data-remove-dog]
 *         [data-photo-input] [data-photo-current] [data-photo-preview]
 *         [data-photo-name] [data-photo-clear]
 *       template[data-dog-template]         a blank row to copy
 *     [data-add-dog] [data-dog-limit] [data-save-button]
 *     a[data-leave-form]                    links that leave the page
 */
(function () {
  'use strict';

  var form = document.querySelector('form[data-customer-form]');
  if (!form) return;

  var list = form.querySelector('[data-dog-rows]');
  var countInput = form.querySelector('[data-dog-count]');
  var template = list && list.querySelector('template[data-dog-template]');
  var addButton = form.querySelector('[data-add-dog]');
  var limitNote = form.querySelector('[data-dog-limit]');
  var maxRows = parseInt(list && list.getAttribute('data-max-dogs'), 10) || 20;
  var dirty = false;

  if (!list || !countInput || !template) return;

  // Attributes that carry a row number as their "_<n>" ending.
  var NUMBERED_ATTRS = ['name', 'id', 'for', 'aria-labelledby', 'aria-describedby'];
  var NUMBER_SUFFIX = /_\d+$/;

  function rows() {
    return Array.prototype.slice.call(list.querySelectorAll('[data-dog-row]'));
  }

  function rowOf(el) {
    return el && el.closest ? el.closest('[data-dog-row]') : null;
  }

  function setIndex(row, index) {
    var nodes = [row].concat(Array.prototype.slice.call(row.querySelectorAll('*')));
    nodes.forEach(function (node) {
      NUMBERED_ATTRS.forEach(function (attr) {
        var value = node.getAttribute(attr);
        if (value && NUMBER_SUFFIX.test(value)) node.setAttribute(attr, value.replace(NUMBER_SUFFIX, '_' + index));
      });
    });
    var number = row.querySelector('[data-dog-number]');
    if (number) number.textContent = String(index + 1);
  }

  // Numbers the rows 0..n-1 in page order, updates dog_count and the
  // buttons that cannot apply (moving the first row up, removing the only
  // row, adding beyond the limit).
  function renumber() {
    var all = rows();
    all.forEach(function (row, i) {
      setIndex(row, i);
      var up = row.querySelector('[data-move-dog="up"]');
      var down = row.querySelector('[data-move-dog="down"]');
      var remove = row.querySelector('[data-remove-dog]');
      if (up) up.disabled = i === 0;
      if (down) down.disabled = i === all.length - 1;
      if (remove) remove.disabled = all.length <= 1;
    });
    countInput.value = String(all.length);
    var full = all.length >= maxRows;
    if (addButton) addButton.disabled = full;
    if (limitNote) limitNote.hidden = !full;
  }

  function dogLabel(row) {
    var heading = row.querySelector('[data-dog-heading]');
    return heading ? heading.textContent.trim() : 'this dog';
  }

  function updateHeading(row) {
    var heading = row.querySelector('[data-dog-heading]');
    var input = row.querySelector('[data-dog-name]');
    if (!heading || !input) return;
    var name = input.value.trim();
    heading.textContent = name || heading.getAttribute('data-empty-label') || 'New dog';
  }

  function addRow() {
    if (rows().length >= maxRows) return;
    var copy = template.content.cloneNode(true);
    var row = copy.querySelector('[data-dog-row]');
    list.insertBefore(copy, template);
    renumber();
    dirty = true;
    var first = row.querySelector('[data-dog-name]');
    if (first) first.focus();
    if (row.scrollIntoView) row.scrollIntoView({ block: 'nearest', behavior: 'smooth' });
  }

  function removeRow(row) {
    var all = rows();
    if (all.length <= 1) return;
    if (row.hasAttribute('data-stored-dog') &&
        !window.confirm('Remove ' + dogLabel(row) + ' from this customer? ' +
                        'When you save, the dog goes to the recycle bin.')) {
      return;
    }
    var index = all.indexOf(row);
    row.parentNode.removeChild(row);
    renumber();
    dirty = true;
    // Keep the keyboard where it was: the row that took this one's place.
    var rest = rows();
    var next = rest[Math.min(index, rest.length - 1)];
    var target = next && next.querySelector('[data-remove-dog]:not(:disabled), [data-dog-name]');
    if (target) target.focus();
  }

  function moveRow(row, direction) {
    var all = rows();
    var index = all.indexOf(row);
    var other = direction === 'up' ? all[index - 1] : all[index + 1];
    if (!other) return;
    if (direction === 'up') list.insertBefore(row, other);
    else list.insertBefore(other, row);
    renumber();
    dirty = true;
    var button = row.querySelector('[data-move-dog="' + direction + '"]');
    if (button && !button.disabled) button.focus();
    else if (button) {
      var opposite = row.querySelector('[data-move-dog="' + (direction === 'up' ? 'down' : 'up') + '"]');
      if (opposite) opposite.focus();
    }
  }

  /* Photos ---------------------------------------------------------------- */

  var PHOTO_EXT = /\.(jpe?g|png|gif|webp)$/i;

  function showPhotoChoice(input) {
    var row = rowOf(input);
    if (!row) return;
    var preview = row.querySelector('[data-photo-preview]');
    var current = row.querySelector('[data-photo-current]');
    var nameLabel = row.querySelector('[data-photo-name]');
    var file = input.files && input.files[0];

    if (preview && preview.src && preview.src.indexOf('blob:') === 0) URL.revokeObjectURL(preview.src);
    if (!file) {
      if (preview) { preview.hidden = true; preview.removeAttribute('src'); }
      if (current) current.hidden = false;
      if (nameLabel) nameLabel.textContent = '';
      return;
    }
    if (nameLabel) nameLabel.textContent = file.name;
    if (preview && PHOTO_EXT.test(file.name) && window.URL && URL.createObjectURL) {
      preview.src = URL.createObjectURL(file);
      preview.hidden = false;
      if (current) current.hidden = true;
    }
  }

  function showPhotoCleared(box) {
    var frame = rowOf(box) && rowOf(box).querySelector('[data-photo-frame]');
    if (frame) frame.classList.toggle('is-cleared', box.checked);
  }

  /* Events ---------------------------------------------------------------- */

  form.addEventListener('click', function (ev) {
    var t = ev.target;
    var el;
    if (!t || !t.closest) return;

    if ((el = t.closest('[data-add-dog]'))) {
      ev.preventDefault();
      addRow();
      return;
    }
    if ((el = t.closest('[data-remove-dog]'))) {
      ev.preventDefault();
      removeRow(rowOf(el));
      return;
    }
    if ((el = t.closest('[data-move-dog]'))) {
      ev.preventDefault();
      moveRow(rowOf(el), el.getAttribute('data-move-dog'));
      return;
    }
    if ((el = t.closest('a[data-leave-form]')) && dirty) {
      if (!window.confirm('Leave this page? The changes you have not saved will be lost.')) ev.preventDefault();
    }
  });

  form.addEventListener('input', function (ev) {
    dirty = true;
    if (ev.target && ev.target.hasAttribute && ev.target.hasAttribute('data-dog-name')) updateHeading(rowOf(ev.target));
  });

  form.addEventListener('change', function (ev) {
    var t = ev.target;
    dirty = true;
    if (!t || !t.hasAttribute) return;
    if (t.hasAttribute('data-photo-input')) showPhotoChoice(t);
    else if (t.hasAttribute('data-photo-clear')) showPhotoCleared(t);
  });

  // One save per click: a second click while the page is sending would
  // post the same new customer twice.
  form.addEventListener('submit', function () {
    renumber();
    var save = form.querySelector('[data-save-button]');
    if (save) {
      setTimeout(function () { save.disabled = true; save.classList.add('is-busy'); }, 0);
    }
  });

  // Back from the browser's cache: the page is live again.
  window.addEventListener('pageshow', function (ev) {
    if (!ev.persisted) return;
    var save = form.querySelector('[data-save-button]');
    if (save) { save.disabled = false; save.classList.remove('is-busy'); }
  });

  // After a failed save, put the cursor in the first field to correct.
  var invalid = form.querySelector('.is-invalid');
  if (invalid) invalid.focus();

  Array.prototype.forEach.call(form.querySelectorAll('[data-photo-clear]'), showPhotoCleared);
  renumber();
})();
