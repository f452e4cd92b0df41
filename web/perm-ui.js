/* Permission cards of the devices page. Only a system that needs input-monitoring and
 * accessibility permissions reports any missing; on other systems both cards stay hidden. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var card = $('permCard');
  var list = $('permList');
  var guide = $('permGuide');
  var steps = $('permGuideSteps');
  var guideBtn = $('permGuideBtn');
  var MISSING = [
    { key: 'post', name: '辅助功能', pane: 'accessibility' },
    { key: 'listen', name: '输入监控', pane: 'listen' }
  ];
  var GUIDES = {
    accessibility: {
      key: 'post', pane: 'accessibility', button: '打开「辅助功能」设置',
      steps: ['打开系统设置 → 隐私与安全性 → 辅助功能', '找到 Quorvex 并打开开关（已打开的先关再开）', '回到这里，引擎会自动重新检测']
    },
    screen: {
      key: 'screen', pane: 'screen', button: '打开「屏幕录制」设置',
      steps: ['打开系统设置 → 隐私与安全性 → 屏幕录制', '找到 Quorvex 并打开开关', '重新打开 Quorvex 后生效']
    }
  };
  var perm = { state: null };
  var lastKey = null;
  var lastStatus = null;
  var shownGuide = null;

  function openPane(pane) {
    QX.requestPermissions().then(function () { QX.openPermSettings(pane); });
  }

  function renderCard(state) {
    list.textContent = '';
    var missing = MISSING.filter(function (m) { return state && state.platform === 'macos' && state[m.key] === false; });
    missing.forEach(function (m) {
      var row = window.QX_el('div', 'row');
      row.appendChild(window.QX_el('div', 'row-title', m.name));
      var btn = window.QX_el('button', 'btn primary', '去开启');
      btn.type = 'button';
      btn.addEventListener('click', function () { openPane(m.pane); });
      row.appendChild(btn);
      list.appendChild(row);
    });
    card.classList.toggle('hidden', missing.length === 0);
  }

  function renderGuide(which) {
    var g = GUIDES[which];
    shownGuide = g ? which : null;
    guide.classList.toggle('hidden', !g);
    if (!g) return;
    steps.textContent = '';
    g.steps.forEach(function (text) { steps.appendChild(window.QX_el('li', null, text)); });
    guideBtn.textContent = g.button;
  }

  function permGuide(status) {
    lastStatus = status || lastStatus;
    var hint = lastStatus && lastStatus.perm_hint;
    var g = GUIDES[hint];
    var state = perm.state;
    var missing = g && state && state.platform === 'macos' && state[g.key] === false;
    renderGuide(missing ? hint : null);
  }

  function poll() {
    QX.getPermissions().then(function (state) {
      perm.state = state;
      var key = JSON.stringify(state);
      if (key !== lastKey) {
        var first = lastKey === null;
        lastKey = key;
        renderCard(state);
        if (!first && typeof window.QX_refreshStatus === 'function') window.QX_refreshStatus();
      }
      permGuide(null);
    }, function () {});
  }

  guideBtn.addEventListener('click', function () {
    if (shownGuide) openPane(GUIDES[shownGuide].pane);
  });

  window.QX_PERM = perm;
  window.QX_permGuide = permGuide;
  window.QX_DEV_permGuide = renderGuide;

  if (QX.isNative()) {
    poll();
    // Also polls at once whenever the window becomes visible again.
    window.QX_every(poll, 3000);
    window.addEventListener('focus', poll);
  }
})();
