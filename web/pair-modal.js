/* The pairing dialog's overlay and the split button of the page head that opens it. */
(function () {
  'use strict';
  var $ = window.QX_byId;
  var overlay = $('pairOverlay');
  var split = $('pairSplit');
  var menu = $('pairMenu');
  var initialised = false;

  function open(screen) {
    overlay.classList.remove('hidden');
    if (!initialised) {
      initialised = true;
      window.QX_initPair();
    }
    window.QX_pairShow(screen || 'auto');
  }

  function close() {
    overlay.classList.add('hidden');
  }

  function closeMenu() {
    menu.classList.add('hidden');
  }

  window.QX_openPairModal = open;
  window.QX_closePairModal = close;

  $('pairMain').addEventListener('click', function () {
    closeMenu();
    open('auto');
  });
  $('pairArrow').addEventListener('click', function () {
    menu.classList.toggle('hidden');
  });
  var items = menu.querySelectorAll('.split-item');
  for (var i = 0; i < items.length; i++) {
    items[i].addEventListener('click', function (event) {
      closeMenu();
      open(event.currentTarget.getAttribute('data-method'));
    });
  }
  document.addEventListener('click', function (event) {
    if (!split.contains(event.target)) closeMenu();
  });

  overlay.addEventListener('click', function (event) {
    if (event.target === overlay) close();
  });
  $('pairClose').addEventListener('click', close);
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && !overlay.classList.contains('hidden')) close();
  });
})();
