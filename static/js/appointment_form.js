/*
 * Wagbury CRM — the appointment form's customer and dog choices.
 *
 * The customer field searches as the owner types: the names, e-mail
 * addresses and phone numbers of the shop's customers are asked from
 * data-choices-url (?q=text → {customers: [{id, name, email, phone, address,
 * dogs: [{id, name}]}], more}) and offered in a list below the field, to be
 * chosen with the mouse or the arrow keys and Enter. The chosen customer's id
 * goes into the hidden customer_id field, which also carries its e-mail,
 * phone, address and bookable dogs (data-email, data-phone, data-address,
 * data-dogs), as the page itself sets them for a stored choice.
 *
 * The dog list follows the chosen customer, keeping the dog chosen before
 * when it belongs to the new customer; a customer with one dog gets that dog
 * when the owner picks the customer. The customer's contact details are shown
 * beside the choice. Emptying the field (or the clear button) books for no
 * customer.
 *
 * Markup (templates/appointment_form.html):
 *   form[data-appointment-form]
 *     [data-customer-picker][data-choices-url]
 *       input[type=hidden][data-customer-id]   data-email/-phone/-address/-dogs
 *       input[data-customer-search]            the text the owner types
 *       button[data-customer-clear]
 *       ul[data-customer-list]                 the matches, li[role=option]
 *       [data-customer-hint]
 *     dl[data-customer-contact]                dd[data-contact="email"|"phone"|"address"]
 *     select[data-dog-select][data-selected-dog]
 *     [data-dog-hint]
 */
(function () {
  'use strict';

  var form = document.querySelector('form[data-appointment-form]');
  if (!form) return;
  var picker = form.querySelector('[data-customer-picker]');
  var dogSelect = form.querySelector('[data-dog-select]');
  if (!picker || !dogSelect) return;
  var idField = picker.querySelector('[data-customer-id]');
  var search = picker.querySelector('[data-customer-search]');
  var list = picker.querySelector('[data-customer-list]');
  var clear = picker.querySelector('[data-customer-clear]');
  var customerHint = picker.querySelector('[data-customer-hint]');
  var contact = form.querySelector('[data-customer-contact]');
  var dogHint = form.querySelector('[data-dog-hint]');
  var choicesUrl = picker.getAttribute('data-choices-url') || '';

  // The chosen customer: what the hidden field carries.
  var chosenName = search.value;
  function chosenDogs() {
    if (!idField.value) return [];
    try {
      return JSON.parse(idField.getAttribute('data-dogs') || '[]') || [];
    } catch (e) {
      return [];
    }
  }
  var wantedDog = dogSelect.getAttribute('data-selected-dog') || '';

  // `picked` is true when the owner just chose the customer: a customer with
  // one dog then gets that dog. On page load the stored choice stands.
  function fillDogs(picked) {
    var dogs = chosenDogs();
    var keep = dogSelect.value || wantedDog;
    while (dogSelect.options.length > 1) dogSelect.remove(1);
    dogs.forEach(function (dog) {
      var option = document.createElement('option');
      option.value = String(dog.id);
      option.textContent = dog.name;
      dogSelect.appendChild(option);
    });
    var stillThere = dogs.some(function (dog) { return String(dog.id) === keep; });
    dogSelect.value = stillThere ? keep : (picked && dogs.length === 1 ? String(dogs[0].id) : '');
    wantedDog = '';
    dogSelect.disabled = dogs.length === 0;
    if (dogHint) {
      dogHint.textContent = !idField.value ? 'Choose a customer to see their dogs.'
        : dogs.length === 0 ? 'This customer has no dogs on file.' : '';
      dogHint.hidden = dogHint.textContent === '';
    }
  }

  function showContact() {
    if (!contact) return;
    var any = false;
    ['email', 'phone', 'address'].forEach(function (key) {
      var value = idField.value ? (idField.getAttribute('data-' + key) || '') : '';
      var dd = contact.querySelector('[data-contact="' + key + '"]');
      if (!dd) return;
      dd.textContent = value || '—';
      any = any || value !== '';
    });
    contact.hidden = !any;
  }

  function choose(customer) {
    idField.value = customer ? String(customer.id) : '';
    ['email', 'phone', 'address'].forEach(function (key) {
      idField.setAttribute('data-' + key, customer ? (customer[key] || '') : '');
    });
    idField.setAttribute('data-dogs', JSON.stringify(customer ? (customer.dogs || []) : []));
    chosenName = customer ? customer.name : '';
    search.value = chosenName;
    if (clear) clear.hidden = !customer;
    closeList();
    fillDogs(true);
    showContact();
  }

  // ------------------------------------------------------------ the list

  var matches = [];
  var active = -1;
  var asked = 0;      // number of the latest question; older answers are dropped
  var timer = null;

  function say(text) {
    if (!customerHint) return;
    customerHint.textContent = text;
    customerHint.hidden = text === '';
  }

  function closeList() {
    list.hidden = true;
    list.textContent = '';
    search.setAttribute('aria-expanded', 'false');
    search.removeAttribute('aria-activedescendant');
    matches = [];
    active = -1;
    say('');
  }

  function highlight(index) {
    var items = list.querySelectorAll('[role=option]');
    if (!items.length) return;
    active = (index + items.length) % items.length;
    items.forEach(function (item, i) {
      item.setAttribute('aria-selected', i === active ? 'true' : 'false');
    });
    search.setAttribute('aria-activedescendant', items[active].id);
    items[active].scrollIntoView({ block: 'nearest' });
  }

  function showMatches(answer) {
    matches = answer.customers || [];
    list.textContent = '';
    active = -1;
    matches.forEach(function (customer, i) {
      var item = document.createElement('li');
      item.id = 'f-customer-option-' + i;
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', 'false');
      item.className = 'picker-option';
      var name = document.createElement('span');
      name.className = 'picker-name';
      name.textContent = customer.name || '(no name)';
      item.appendChild(name);
      var detail = [customer.email, customer.phone].filter(Boolean).join(' · ');
      var dogs = (customer.dogs || []).map(function (d) { return d.name; }).join(', ');
      if (dogs) detail = detail ? detail + ' · ' + dogs : dogs;
      if (detail) {
        var sub = document.createElement('span');
        sub.className = 'picker-sub';
        sub.textContent = detail;
        item.appendChild(sub);
      }
      // mousedown, not click: the field keeps its focus and its blur does
      // not close the list first.
      item.addEventListener('mousedown', function (event) {
        event.preventDefault();
        choose(customer);
      });
      list.appendChild(item);
    });
    list.hidden = matches.length === 0;
    search.setAttribute('aria-expanded', matches.length ? 'true' : 'false');
    var typed = search.value.trim();
    say(matches.length === 0 ? (typed ? 'No customer matches “' + typed + '”.' : 'No customers on file yet.')
      : answer.more ? 'Showing the first ' + matches.length + ' matches: type more to narrow them down.' : '');
    if (matches.length) highlight(0);
  }

  function ask() {
    var number = ++asked;
    var url = choicesUrl + (choicesUrl.indexOf('?') < 0 ? '?' : '&') + 'q=' + encodeURIComponent(search.value.trim());
    fetch(url, { credentials: 'same-origin', headers: { Accept: 'application/json' } })
      .then(function (response) {
        if (!response.ok) throw new Error('status ' + response.status);
        return response.json();
      })
      .then(function (answer) {
        if (number === asked && document.activeElement === search) showMatches(answer);
      })
      .catch(function () {
        if (number === asked) say('The customers could not be searched just now. Try again.');
      });
  }

  function askSoon() {
    clearTimeout(timer);
    timer = setTimeout(ask, 120);
  }

  search.addEventListener('input', function () {
    if (search.value.trim() === '' && idField.value) choose(null);
    askSoon();
  });
  search.addEventListener('focus', function () {
    search.select();
    askSoon();
  });
  search.addEventListener('keydown', function (event) {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      if (list.hidden) ask();
      else highlight(active + (event.key === 'ArrowDown' ? 1 : -1));
    } else if (event.key === 'Enter') {
      if (!list.hidden && active >= 0 && matches[active]) {
        event.preventDefault();  // choosing, not sending the form
        choose(matches[active]);
      }
    } else if (event.key === 'Escape') {
      if (!list.hidden) {
        event.preventDefault();
        closeList();
      }
    }
  });
  // Leaving the field without choosing keeps the customer chosen before.
  search.addEventListener('blur', function () {
    clearTimeout(timer);
    asked++;
    search.value = chosenName;
    closeList();
  });
  if (clear) {
    clear.addEventListener('click', function () {
      choose(null);
      search.focus();
    });
  }

  fillDogs(false);
  showContact();
}());
