/*
 * Wagbury CRM — page behaviour shared by every screen.
 *
 * Everything is driven by classes and data-attributes in the markup, so
 * templates never need inline event handlers:
 *   .flash-close              dismisses its flash message
 *   .flash-success            fades away by itself after a few seconds
 *   a[data-window="Title"]    opens the link in a second window
 *   a[data-external]          opens the link in the user's web browser
 *   a[data-help]              opens the help (desktop app) or follows the link
 *   form[data-confirm="..."]  asks before submitting
 *   button[data-confirm]      asks before its form is submitted
 *   a[data-confirm]           asks before following the link
 *   [data-print-now]          prints the page
 * In the desktop app the window injects window.wagbury
 * (open_window(path, title), open_url(url), open_help()).
 */
(function () {
  'use strict';

  var FLASH_FADE_MS = 5000;
  var DEFAULT_WINDOW_TITLE = 'Wagbury CRM';
  var DEFAULT_CONFIRM = 'Are you sure?';

  function desktop() {
    var w = window.wagbury;
    return w && typeof w === 'object' ? w : null;
  }

  function callDesktop(name, args) {
    var w = desktop();
    if (!w || typeof w[name] !== 'function') return false;
    try {
      w[name].apply(w, args);
      return true;
    } catch (err) {
      if (window.console) console.error('wagbury.' + name + ' failed', err);
      return false;
    }
  }

  function closest(target, selector) {
    if (!target) return null;
    if (target.nodeType !== 1) target = target.parentElement;
    return target && target.closest ? target.closest(selector) : null;
  }

  /* Flash messages ------------------------------------------------------- */

  function dismiss(flash) {
    if (!flash || flash.classList.contains('is-hiding')) return;
    flash.classList.add('is-hiding');
    var removed = false;
    function remove() {
      if (removed) return;
      removed = true;
      if (flash.parentNode) flash.parentNode.removeChild(flash);
    }
    flash.addEventListener('transitionend', remove);
    setTimeout(remove, 600);
  }

  function scheduleFade(flash, delay) {
    setTimeout(function () {
      // Keep the message while the pointer rests on it or it has focus.
      if (flash.matches(':hover') || flash.contains(document.activeElement)) {
        scheduleFade(flash, 2000);
      } else {
        dismiss(flash);
      }
    }, delay);
  }

  function initFlashes() {
    var list = document.querySelectorAll('.flash-success');
    for (var i = 0; i < list.length; i++) scheduleFade(list[i], FLASH_FADE_MS);
  }

  /* External links: let the browser open them in a new tab --------------- */

  function prepareExternal(a) {
    a.setAttribute('target', '_blank');
    var rel = (a.getAttribute('rel') || '').split(/\s+/);
    ['noopener', 'noreferrer'].forEach(function (r) {
      if (rel.indexOf(r) < 0) rel.push(r);
    });
    a.setAttribute('rel', rel.join(' ').trim());
  }

  function initExternal() {
    if (desktop()) return;
    var list = document.querySelectorAll('a[data-external]');
    for (var i = 0; i < list.length; i++) prepareExternal(list[i]);
  }

  /* Confirmations ---------------------------------------------------------- */

  var confirmedForm = null;

  function ask(el) {
    var text = el.getAttribute('data-confirm');
    return window.confirm(text && text.trim() ? text : DEFAULT_CONFIRM);
  }

  /* Click handling --------------------------------------------------------- */

  function isPlainClick(ev) {
    return ev.button === 0 && !ev.metaKey && !ev.ctrlKey && !ev.shiftKey && !ev.altKey;
  }

  document.addEventListener('click', function (ev) {
    if (ev.defaultPrevented) return;
    var t = ev.target;
    var el;

    if ((el = closest(t, '.flash-close'))) {
      ev.preventDefault();
      dismiss(closest(el, '.flash, .alert'));
      return;
    }

    if ((el = closest(t, '[data-print-now]'))) {
      ev.preventDefault();
      window.print();
      return;
    }

    if ((el = closest(t, 'button[data-confirm], input[type="submit"][data-confirm]'))) {
      if (!ask(el)) {
        ev.preventDefault();
        return;
      }
      // The submit event follows synchronously; don't ask a second time.
      confirmedForm = el.form || null;
      setTimeout(function () { confirmedForm = null; }, 0);
      return;
    }

    var a = closest(t, 'a[href]');
    if (!a) return;

    if (a.hasAttribute('data-confirm') && !ask(a)) {
      ev.preventDefault();
      return;
    }

    if (a.hasAttribute('data-window')) {
      var path = a.getAttribute('href');
      var title = a.getAttribute('data-window') || DEFAULT_WINDOW_TITLE;
      if (callDesktop('open_window', [path, title])) {
        ev.preventDefault();
      } else if (isPlainClick(ev)) {
        ev.preventDefault();
        var win = window.open(path, '_blank');
        if (!win) window.location.href = path;
      }
      return;
    }

    if (a.hasAttribute('data-external')) {
      if (callDesktop('open_url', [a.href])) {
        ev.preventDefault();
      } else {
        prepareExternal(a);
      }
      return;
    }

    if (a.hasAttribute('data-help')) {
      if (callDesktop('open_help', [])) ev.preventDefault();
      return;
    }
  });

  document.addEventListener('submit', function (ev) {
    var form = ev.target;
    if (!form || !form.hasAttribute || !form.hasAttribute('data-confirm')) return;
    if (confirmedForm === form) {
      confirmedForm = null;
      return;
    }
    var submitter = ev.submitter;
    if (submitter && submitter.hasAttribute && submitter.hasAttribute('data-confirm')) return;
    if (!ask(form)) ev.preventDefault();
  });

  /* Calendar chips: the whole visit as a tooltip ---------------------------
     A chip cuts its title and customer to the cell's width. The full text
     (time, title, customer and status) is put in its tooltip when the
     pointer or the focus first reaches it, rather than sent with every one
     of a busy month's chips. */

  function describeChip(ev) {
    var chip = closest(ev.target, '.calendar-day .appt');
    if (!chip || chip.hasAttribute('title')) return;
    var line = chip.querySelector('span');
    var time = chip.querySelector('span > b');
    var customer = chip.querySelector('small');
    var text = line ? line.textContent : '';
    // "<b>9:00 AM</b>Bath" reads "9:00 AMBath": the time gets its blank back.
    if (time) text = time.textContent + ' ' + text.slice(time.textContent.length);
    if (customer && customer.textContent) text += ' \u00b7 ' + customer.textContent;
    var status = chip.getAttribute('data-status');
    if (status) text += ' (' + status + ')';
    chip.setAttribute('title', text);
  }

  document.addEventListener('mouseover', describeChip);
  document.addEventListener('focusin', describeChip);

  /* User menu: close on outside click and on Escape ----------------------- */

  document.addEventListener('click', function (ev) {
    var open = document.querySelectorAll('details.user-menu[open]');
    for (var i = 0; i < open.length; i++) {
      if (!open[i].contains(ev.target)) open[i].removeAttribute('open');
    }
  });

  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape') return;
    var open = document.querySelectorAll('details.user-menu[open]');
    for (var i = 0; i < open.length; i++) {
      open[i].removeAttribute('open');
      var summary = open[i].querySelector('summary');
      if (summary) summary.focus();
    }
  });

  function init() {
    initFlashes();
    initExternal();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', init);
  } else {
    init();
  }
})();
