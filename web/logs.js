/* Logs page: the engine log merged with the interface log ring, filtered live. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var CATEGORIES = {
    all: '全部分类', engine: '引擎', session: '会话', relay: '中继', pairing: '配对', update: '更新',
    account: '账户', permission: '权限', ui: '界面', system: '系统'
  };
  var LEVELS = { all: '全部级别', error: '错误', warn: '警告', info: '信息' };
  var STICK_PX = 48;

  var list = $('logList');
  var meta = $('logMeta');
  var live = $('logLive');
  var liveDot = $('logLiveDot');
  var pauseBtn = $('logPause');
  var search = $('logSearch');

  var state = { paused: false, cutoff: 0, category: 'all', level: 'all', query: '', entries: [], total: 0, path: '', demo: false };

  function pad(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function clock(ts) {
    if (!ts) return '--:--:--';
    var d = new Date(ts * 1000);
    return pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  }

  function idOf(labels, label) {
    for (var id in labels) {
      if (labels[id] === label) return id;
    }
    return null;
  }

  var failureText = window.QX_failureText;

  function visible(entry) {
    if (entry.ts < state.cutoff) return false;
    if (state.category !== 'all' && entry.category !== state.category) return false;
    if (state.level !== 'all' && entry.level !== state.level) return false;
    return !state.query || String(entry.text).toLowerCase().indexOf(state.query) >= 0;
  }

  function render() {
    var stick = list.scrollHeight - list.scrollTop - list.clientHeight <= STICK_PX;
    var shown = state.entries.filter(visible);
    list.textContent = '';
    if (!shown.length) {
      list.appendChild(window.QX_el('div', 'log-empty', '没有符合条件的日志'));
    }
    var el = window.QX_el;
    shown.forEach(function (e) {
      var row = el('div', 'log-row level-' + e.level);
      row.appendChild(el('span', 'log-time', clock(e.ts)));
      row.appendChild(el('span', 'log-cat', CATEGORIES[e.category] || e.category));
      row.appendChild(el('span', 'log-level', LEVELS[e.level] || e.level));
      row.appendChild(el('span', 'log-text', e.text));
      list.appendChild(row);
    });
    if (stick) list.scrollTop = list.scrollHeight;
    meta.textContent = '引擎日志共 ' + state.total + ' 条 · 当前显示 ' + shown.length + ' 条（含界面日志）' +
      (state.path ? ' · 日志文件：' + state.path : '') +
      (state.demo ? ' · 演示模式：引擎日志只在 Quorvex 应用内有，这里显示界面日志' : '');
  }

  // Engine entries first, then the interface ring, ordered by time; equal times keep that order.
  function merge(engine) {
    var all = engine.concat(window.QX_uiLogs ? window.QX_uiLogs() : []);
    var indexed = all.map(function (e, i) { return { e: e, i: i }; });
    indexed.sort(function (a, b) { return (a.e.ts - b.e.ts) || (a.i - b.i); });
    return indexed.map(function (x) { return x.e; });
  }

  function refresh() {
    if (state.paused) return Promise.resolve();
    return QX.readLogs(500).then(function (reply) {
      reply = reply || {};
      state.total = reply.total || 0;
      state.path = reply.path || '';
      state.demo = !!reply.demo;
      state.entries = merge(Array.isArray(reply.entries) ? reply.entries : []);
      render();
    }, function (err) {
      meta.textContent = '读取日志失败：' + failureText(err, '');
    });
  }

  function isCurrent() {
    var page = document.body.getAttribute('data-page');
    return document.visibilityState !== 'hidden' && (page === 'logs' || typeof window.QX_route !== 'function');
  }

  function setPaused(paused) {
    state.paused = paused;
    pauseBtn.textContent = paused ? '继续' : '暂停';
    live.textContent = paused ? '已暂停' : '实时刷新中';
    liveDot.style.background = paused ? '#BDBDBD' : '#07C160';
    if (!paused) refresh();
  }

  pauseBtn.addEventListener('click', function () { setPaused(!state.paused); });
  $('logClear').addEventListener('click', function () {
    state.cutoff = Math.floor(Date.now() / 1000) + 1;
    render();
    window.toast('已清空显示（日志文件未改动，新日志会继续出现）');
  });
  $('logExport').addEventListener('click', function () {
    QX.exportLogs().then(function (path) {
      window.toast('已导出到：' + path);
    }, function (err) {
      window.toast(failureText(err, '导出失败'));
    });
  });
  search.addEventListener('input', function () {
    state.query = search.value.toLowerCase();
    render();
  });

  var previous = window.onSelectChange;
  window.onSelectChange = function (id, label) {
    if (id === 'sel-logcat' && idOf(CATEGORIES, label)) {
      state.category = idOf(CATEGORIES, label);
      render();
    } else if (id === 'sel-loglevel' && idOf(LEVELS, label)) {
      state.level = idOf(LEVELS, label);
      render();
    }
    if (typeof previous === 'function') previous(id, label);
  };

  window.QX_refreshLogs = refresh;
  setPaused(false);
  setInterval(function () {
    if (isCurrent()) refresh();
  }, 1500);
})();
