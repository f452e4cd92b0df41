/* Hotkey rows of the settings page: recording a new combination, refusing one that another
 * row already uses, and restoring the defaults. Also the page's static example surfaces. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var BASE = [
    { id: 'switch-next', keys: 'Ctrl+Alt+→' },
    { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
    { id: 'lock', keys: 'Ctrl+Alt+L' }
  ];
  var ARROWS = { ArrowRight: '→', ArrowLeft: '←', ArrowUp: '↑', ArrowDown: '↓' };
  var MODIFIERS = { Control: true, Alt: true, Shift: true, Meta: true };

  var fixed = $('hkFixed');
  var gotoHost = $('hkGoto');
  var recording = null; // { row, old }

  // "Ctrl+Alt++" names the plus key: the text then ends in two plus signs.
  function splitKeys(text) {
    text = String(text);
    if (text === '+') return ['+'];
    if (text.slice(-2) === '++') return text.slice(0, -2).split('+').concat(['+']);
    return text.split('+').filter(function (k) { return k !== ''; });
  }

  function showKeys(row, text) {
    var caps = row.querySelector('.keycaps');
    caps.textContent = '';
    caps.setAttribute('data-keys', text);
    var keys = splitKeys(text);
    keys.forEach(function (k, i) {
      caps.appendChild(window.QX_el('span', 'kc' + (i === keys.length - 1 ? ' wide' : ''), k));
    });
  }

  function shownKeys(row) {
    var caps = row.querySelector('.keycaps');
    var stored = caps.getAttribute('data-keys');
    if (stored !== null) return stored;
    return Array.prototype.map.call(caps.querySelectorAll('.kc'), function (c) { return c.textContent; }).join('+');
  }

  function rows() {
    return Array.prototype.slice.call(fixed.querySelectorAll('.hk-row'))
      .concat(Array.prototype.slice.call(gotoHost.querySelectorAll('.hk-row')));
  }

  function defaultsFor(doc) {
    var list = BASE.map(function (h) { return { id: h.id, keys: h.keys }; });
    ((doc && doc.machines) || []).forEach(function (m, i) {
      list.push({ id: 'goto-' + m.id, keys: 'Ctrl+Alt+' + (i + 1) });
    });
    return list;
  }

  function effective(doc) {
    var map = {};
    ((doc && doc.hotkeys) || []).forEach(function (h) {
      if (h && typeof h.id === 'string' && typeof h.keys === 'string') map[h.id] = h.keys;
    });
    ((doc && doc.machines) || []).forEach(function (m, i) {
      if (map['goto-' + m.id] === undefined) map['goto-' + m.id] = 'Ctrl+Alt+' + (i + 1);
    });
    return map;
  }

  function showAll(doc) {
    var map = effective(doc);
    rows().forEach(function (row) {
      var keys = map[row.getAttribute('data-hk')];
      if (keys !== undefined) showKeys(row, keys);
    });
  }

  function stopRecording(restore) {
    if (!recording) return;
    if (restore) showKeys(recording.row, recording.old);
    recording.row.classList.remove('recording');
    recording = null;
  }

  function startRecording(row) {
    if (recording && recording.row === row) return;
    stopRecording(true);
    recording = { row: row, old: shownKeys(row) };
    row.classList.add('recording');
    var caps = row.querySelectorAll('.kc');
    if (caps.length) caps[caps.length - 1].textContent = '按下按键...';
    else row.querySelector('.keycaps').appendChild(window.QX_el('span', 'kc wide', '按下按键...'));
  }

  function keyName(event) {
    if (event.key === ' ' || event.code === 'Space') return 'Space';
    if (ARROWS[event.key]) return ARROWS[event.key];
    if (event.key.length === 1) return event.key.toUpperCase();
    return event.key;
  }

  function combination(event) {
    var parts = [];
    if (event.ctrlKey) parts.push('Ctrl');
    if (event.altKey) parts.push('Alt');
    if (event.shiftKey) parts.push('Shift');
    if (event.metaKey) parts.push('Win');
    parts.push(keyName(event));
    return parts.join('+');
  }

  function commit(row, old, keys) {
    var id = row.getAttribute('data-hk');
    QX.getSettings().then(function (doc) {
      var map = effective(doc);
      for (var other in map) {
        if (other !== id && map[other] === keys) {
          showKeys(row, old);
          window.toast('与已有快捷键冲突，已还原');
          return undefined;
        }
      }
      showKeys(row, keys);
      if (!Array.isArray(doc.hotkeys)) doc.hotkeys = [];
      var entry = null;
      doc.hotkeys.forEach(function (h) {
        if (h && h.id === id) entry = h;
      });
      if (entry) entry.keys = keys;
      else doc.hotkeys.push({ id: id, keys: keys });
      return QX.saveSettings(doc).then(function () { window.toast('快捷键已更新'); }, showStored);
    });
  }

  function onKey(event) {
    if (!recording) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.key === 'Escape') {
      stopRecording(true);
      return;
    }
    if (MODIFIERS[event.key]) return;
    var row = recording.row;
    var old = recording.old;
    stopRecording(false);
    commit(row, old, combination(event));
  }

  function bindRow(row) {
    row.addEventListener('click', function () { startRecording(row); });
  }

  function buildGotoRows(doc) {
    gotoHost.textContent = '';
    ((doc && doc.machines) || []).forEach(function (m) {
      var row = window.QX_el('div', 'row hk-row');
      row.setAttribute('data-hk', 'goto-' + m.id);
      var text = window.QX_el('div', 'row-text');
      text.appendChild(window.QX_el('div', 'row-title', m.name));
      text.appendChild(window.QX_el('div', 'row-desc', '把键鼠控制直接切到这台电脑'));
      row.appendChild(text);
      row.appendChild(window.QX_el('div', 'keycaps'));
      bindRow(row);
      gotoHost.appendChild(row);
    });
  }

  // A save the program refused: said, and the keys it keeps shown again.
  function showStored(err) {
    window.toast(window.QX_saveFailedText(err));
    return QX.getSettings().then(showAll);
  }

  function resetDefaults() {
    stopRecording(true);
    QX.getSettings().then(function (doc) {
      doc.hotkeys = defaultsFor(doc);
      return QX.saveSettings(doc).then(function () {
        showAll(doc);
        window.toast('已恢复默认快捷键');
      }, showStored);
    });
  }

  // Example surfaces of other windows: static, their buttons only explain themselves.
  function bindExamples() {
    window.QX_queryAll('[data-demo-toast]').forEach(function (btn) {
      btn.addEventListener('click', function () { window.toast(btn.getAttribute('data-demo-toast')); });
    });
    window.QX_queryAll('[data-demo-go]').forEach(function (btn) {
      btn.addEventListener('click', function () { window.QX_go(btn.getAttribute('data-demo-go')); });
    });
  }

  Array.prototype.forEach.call(fixed.querySelectorAll('.hk-row'), bindRow);
  $('hkReset').addEventListener('click', resetDefaults);
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('click', function (event) {
    if (recording && !recording.row.contains(event.target)) stopRecording(true);
  });
  bindExamples();

  QX.getSettings().then(function (doc) {
    buildGotoRows(doc);
    showAll(doc);
  });
})();
