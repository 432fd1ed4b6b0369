/*
 * Wagbury CRM — the appointment form's customer and dog choices.
 *
 * The dog list follows the chosen customer: each customer's option carries
 * its bookable dogs as JSON in data-dogs ([{id, name}]), and this script
 * fills the dog select from it whenever the customer changes, keeping the dog chosen before when it belongs to the new
 * customer. The chosen customer's e-mail, phone and address (data-email,
 * data-phone, data-address on the option) are shown beside the choice.
 *
 * Markup (templates/appointment_form.html):
 *   form[data-appointment-form]
 *     select[data-customer-select]           options with data-email/-phone/-address/-dogs
 *     dl[data-customer-contact]              dd[data-contact="email"|"phone"|"address"]
 *     select[data-dog-select][data-selected-dog]
 *     [data-dog-hint]
 */
(function () {
  'use strict';

  var form = document.querySelector('form[data-appointment-form]');
  if (!form) return;
  var customerSelect = form.querySelector('[data-customer-select]');
  var dogSelect = form.querySelector('[data-dog-select]');
  var contact = form.querySelector('[data-customer-contact]');
  var hint = form.querySelector('[data-dog-hint]');
  if (!customerSelect || !dogSelect) return;

  // Each customer's option carries its bookable dogs as JSON in data-dogs.
  function dogsOf(option) {
    if (!option || !option.value) return [];
    try {
      return JSON.parse(option.getAttribute('data-dogs') || '[]') || [];
    } catch (e) {
      return [];
    }
  }
  var wantedDog = dogSelect.getAttribute('data-selected-dog') || '';

  // `picked` is true when the owner just chose the customer: a customer with
  // one dog then gets that dog. On page load the stored choice stands.
  function fillDogs(picked) {
    var customerId = customerSelect.value;
    var dogs = dogsOf(customerSelect.options[customerSelect.selectedIndex]);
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
    if (hint) {
      hint.textContent = !customerId ? 'Choose a customer to see their dogs.'
        : dogs.length === 0 ? 'This customer has no dogs on file.' : '';
      hint.hidden = hint.textContent === '';
    }
  }

  function showContact() {
    if (!contact) return;
    var option = customerSelect.options[customerSelect.selectedIndex];
    var any = false;
    ['email', 'phone', 'address'].forEach(function (key) {
      var value = option && option.value ? (option.getAttribute('data-' + key) || '') : '';
      var dd = contact.querySelector('[data-contact="' + key + '"]');
      if (!dd) return;
      dd.textContent = value || '—';
      any = any || value !== '';
    });
    contact.hidden = !any;
  }

  customerSelect.addEventListener('change', function () {
    fillDogs(true);
    showContact();
  });
  fillDogs(false);
  showContact();
}());
