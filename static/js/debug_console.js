// The diagnostic console's seeding card: while a run is going, reads the
// JSON status every half second and moves the progress bar, the state badge
// and the summary line; starting and stopping are ordinary form posts.
(function () {
  'use strict';

  var POLL_MS = 500;

  function init(card) {
    var url = card.getAttribute('data-status-url');
    if (!url) return;
    var badge = card.querySelector('[data-seed-state]');
    var summary = card.querySelector('[data-seed-summary]');
    var bar = card.querySelector('[data-seed-bar]');
    var errorBox = card.querySelector('[data-seed-error]');
    var errorText = card.querySelector('[data-seed-error-text]');
    var stopForm = card.querySelector('[data-seed-stop]');
    var startButtons = card.querySelectorAll('[data-seed-start]');

    function show(s) {
      if (badge) {
        badge.className = 'badge badge-' + s.badge;
        badge.textContent = s.state_label;
      }
      if (summary) summary.textContent = s.summary;
      if (bar) {
        bar.max = s.bar_max;
        bar.value = s.overall_done;
        bar.textContent = s.percent + '%';
      }
      if (errorBox) errorBox.hidden = !s.error;
      if (errorText) errorText.textContent = s.error || '';
      if (stopForm) stopForm.hidden = !s.running;
      for (var i = 0; i < startButtons.length; i++) startButtons[i].disabled = !!s.running;
    }

    function poll() {
      fetch(url, { headers: { Accept: 'application/json' }, cache: 'no-store', credentials: 'same-origin' })
        .then(function (r) {
          if (!r.ok) throw new Error('status ' + r.status);
          return r.json();
        })
        .then(function (s) {
          show(s);
          if (s.running) setTimeout(poll, POLL_MS);
        })
        .catch(function () {
          // The server may be restarting; try again a little later.
          setTimeout(poll, POLL_MS * 4);
        });
    }

    if (card.hasAttribute('data-seed-running')) setTimeout(poll, POLL_MS);
  }

  function start() {
    var cards = document.querySelectorAll('[data-seed-console]');
    for (var i = 0; i < cards.length; i++) init(cards[i]);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
