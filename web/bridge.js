/* The page bridge: the one object (window.QX) through which every page calls the native side.
 *
 * The desktop shell injects its page-side API before any page script runs:
 *   window.__QX_SHELL__ = {
 *     invoke(command, args) -> Promise   resolves with the reply (text, null or boolean),
 *                                        rejects with the failure text
 *     event: { listen(name, handler), emitTo(windowLabel, name, payload) -> Promise }
 *            handler receives { event: name, payload: payload }
 *     window: { current() -> win, get(label) -> win or null }
 *            win: minimize(), close(), startDragging(), toggleMaximize(), unminimize(), show(),
 *                 setFocus(), each -> Promise
 *     app: { getVersion() -> Promise of text }   (optional)
 *   }
 *   window.__QX_SHELL_INTERNALS__ = { invoke }   (a second access point to the same invoke)
 * Without either, the pages run in browser demonstration mode and answer from built-in data. */
(function () {
  'use strict';

  var DEMO_NAME = '演示 Mac';
  var DEMO_STORE = 'qx-settings-v1';
  var MANIFEST_URLS = [
    'https://updates.quorvex.app/releases/quorvex-latest.json',
    'https://updates-mirror.quorvex.app/releases/quorvex-latest.json'
  ];
  var DEMO_VERSION = '0.1.0';

  // Looked up on every call: the shell's object may arrive after this script ran.
  function shellInvoke() {
    var shell = window.__QX_SHELL__;
    if (shell && typeof shell.invoke === 'function') return function (c, a) { return shell.invoke(c, a); };
    var internals = window.__QX_SHELL_INTERNALS__;
    if (internals && typeof internals.invoke === 'function') return function (c, a) { return internals.invoke(c, a); };
    return null;
  }

  function isNative() {
    return shellInvoke() !== null;
  }

  function invoke(command, args) {
    var fn = shellInvoke();
    if (!fn) return Promise.reject('native shell not present');
    try {
      return Promise.resolve(fn(command, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  // Replies are JSON text; a shell that already hands over values is accepted as well.
  function parse(reply) {
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  }

  function nothing() {
    return undefined;
  }

  function later(ms, value) {
    return new Promise(function (resolve) {
      setTimeout(function () { resolve(value); }, ms);
    });
  }

  function deepCopy(value) {
    return JSON.parse(JSON.stringify(value));
  }

  function demoDefaults() {
    var ua = navigator.userAgent || '';
    var mac = ua.indexOf('Mac') >= 0;
    var selfId = mac ? 'mac' : 'pc';
    var os = mac ? 'macos' : (ua.indexOf('Win') >= 0 ? 'windows' : 'linux');
    var width = (window.screen && window.screen.width) || 0;
    var height = (window.screen && window.screen.height) || 0;
    if (!width || !height) {
      width = 1920;
      height = 1080;
    }
    return {
      version: 1,
      install_id: '',
      self_id: selfId,
      general: {
        autostart: true, close_behavior: 'tray', auto_reconnect: true, auto_update: true,
        discovery: true, discoverable: false
      },
      appearance: { theme: 'system', language: 'zh', floatbar: '1.2', float_window: true },
      crossing: {
        enabled: true, dwell_ms: 100, block_corners: true, swap_cmd_win: true, wheel: 'system', locked: false
      },
      clipboard: { sync_text: true, sync_files: true, sync_image: true, limit_bytes: 1048576, history_count: 10 },
      hotkeys: [
        { id: 'switch-next', keys: 'Ctrl+Alt+→' },
        { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
        { id: 'lock', keys: 'Ctrl+Alt+L' },
        { id: 'goto-' + selfId, keys: 'Ctrl+Alt+1' }
      ],
      machines: [
        { id: selfId, name: '本机', os: os, role: 'controller', resolution: [width, height], x: 0, y: 0 }
      ]
    };
  }

  function demoStored() {
    try {
      var text = localStorage.getItem(DEMO_STORE);
      if (!text) return null;
      var doc = JSON.parse(text);
      return doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
    } catch (e) {
      return null;
    }
  }

  var cache = null;
  // Moves on whenever the cache is dropped: a read that was under way then is not kept.
  var cacheGen = 0;
  // The read under way: the pages that start together share it rather than each asking.
  var reading = null;

  function getSettings() {
    if (cache) return Promise.resolve(cache);
    if (!isNative()) {
      cache = demoStored() || demoDefaults();
      return Promise.resolve(cache);
    }
    if (reading) return reading;
    var asked = cacheGen;
    var read = invoke('get_settings').then(parse).then(function (doc) {
      if (!doc || typeof doc !== 'object') throw new Error('bad settings');
      if (!cache && asked === cacheGen) cache = doc;
      return cache || doc;
    }).catch(function () {
      if (!cache) cache = demoDefaults();
      return cache;
    }).then(function (doc) {
      if (reading === read) reading = null;
      return doc;
    });
    reading = read;
    return read;
  }

  function saveSettings(doc) {
    cache = doc;
    if (!isNative()) {
      try {
        localStorage.setItem(DEMO_STORE, JSON.stringify(doc));
      } catch (e) { /* a full or missing store loses the demonstration change only */ }
      return Promise.resolve();
    }
    // A refused save leaves the program's settings as they were: the copy is dropped, so that
    // the pages read the stored document again, and the caller gets the failure to show.
    return invoke('save_settings', { settings: JSON.stringify(doc) }).then(nothing, function (err) {
      forgetSettings();
      throw err;
    });
  }

  function dropCache(reply) {
    cache = null;
    cacheGen++;
    reading = null;
    return reply;
  }

  // The native side counts its changes of the settings (a pairing answered on this machine, a
  // connect, a grant) and reports the count with every status. A count the page has not seen
  // means its copy may be stale: it is dropped, so that the next read and the next save start
  // from the native side's document, and the pages that show machines are told to redraw.
  var settingsRev = null;
  function forgetSettings() {
    var hadCopy = cache !== null;
    dropCache();
    if (hadCopy) {
      try {
        window.dispatchEvent(new CustomEvent('qx-settings-changed'));
      } catch (e) { /* a page without listeners */ }
    }
  }

  function noteSettingsRev(status) {
    if (!status || typeof status.settings_rev !== 'number' || status.settings_rev === settingsRev) return status;
    settingsRev = status.settings_rev;
    forgetSettings();
    return status;
  }

  function demoStatus() {
    return { phase: 'stopped', peer_id: null, peer_name: null, code: null, detail: '', events: 0 };
  }

  function versionParts(text) {
    var parts = String(text).replace(/^v/, '').split('.');
    if (parts.length !== 3) throw new Error('bad manifest version');
    for (var i = 0; i < 3; i++) {
      if (!/^[0-9]+$/.test(parts[i])) throw new Error('bad manifest version');
      parts[i] = Number(parts[i]);
    }
    return parts;
  }

  function isLower(current, latest) {
    var a = versionParts(current);
    var b = versionParts(latest);
    for (var i = 0; i < 3; i++) {
      if (a[i] !== b[i]) return a[i] < b[i];
    }
    return false;
  }

  function fetchManifest(index) {
    return fetch(MANIFEST_URLS[index], { cache: 'no-store' }).then(function (res) {
      if (!res.ok) throw new Error('HTTP ' + res.status);
      return res.json();
    }).catch(function (err) {
      if (index + 1 < MANIFEST_URLS.length) return fetchManifest(index + 1);
      throw err;
    });
  }

  function text(value) {
    return typeof value === 'string' ? value : '';
  }

  function demoCheckUpdate() {
    return fetchManifest(0).then(function (manifest) {
      manifest = manifest || {};
      var latest = text(manifest.version);
      var state = isLower(DEMO_VERSION, latest) ? 'available' : 'latest';
      var key = (navigator.userAgent || '').indexOf('Mac') >= 0 ? 'macos' : 'windows';
      var pkg = (manifest.packages && manifest.packages[key]) || {};
      var url = text(pkg.url);
      return {
        state: state,
        current: DEMO_VERSION,
        latest: latest,
        notes: text(manifest.notes),
        released_at: text(manifest.released_at),
        url: url,
        filename: url ? url.substring(url.lastIndexOf('/') + 1) : '',
        sha256: text(pkg.sha256),
        size: typeof pkg.size === 'number' ? pkg.size : 0
      };
    });
  }

  function decodeFrame(reply) {
    if (reply === null || reply === undefined || reply === 'null') return null;
    var frame = parse(reply);
    if (!frame) return null;
    var raw = atob(frame.b64 || '');
    var data = new Uint8ClampedArray(raw.length);
    for (var i = 0; i < raw.length; i++) data[i] = raw.charCodeAt(i);
    return { w: frame.w, h: frame.h, seq: frame.seq, data: data };
  }

  var QX = {
    isNative: isNative,
    invoke: invoke,
    parse: parse,

    defaults: function () {
      return deepCopy(demoDefaults());
    },

    getSettings: getSettings,
    saveSettings: saveSettings,
    // For a command that changed the settings on the native side: the page's copy is dropped
    // and the pages that show machines redraw.
    forgetSettings: forgetSettings,

    getStatus: function () {
      if (!isNative()) return Promise.resolve(demoStatus());
      return invoke('get_status').then(parse).then(noteSettingsRev).catch(function () {
        return { phase: 'error', detail: '后端无响应' };
      });
    },

    startEngine: function () {
      if (!isNative()) return Promise.resolve();
      return invoke('start_engine').then(nothing, nothing);
    },

    stopEngine: function () {
      if (!isNative()) return Promise.resolve();
      return invoke('stop_engine').then(nothing, nothing);
    },

    // Brings the main window back and points at a machine on its canvas: the floating
    // window may not move windows or send events through the shell itself.
    showMainWindow: function (id) {
      if (!isNative()) return Promise.resolve();
      return invoke('show_main_window', id ? { id: String(id) } : {}).then(nothing, nothing);
    },

    discover: function () {
      if (!isNative()) {
        return Promise.resolve([
          { id: 'demo-mac', name: DEMO_NAME, os: 'macos', ip: '192.168.1.24', port: 24801, resolution: [3024, 1964] }
        ]);
      }
      return invoke('discover_peers').then(parse).then(function (list) {
        return Array.isArray(list) ? list : [];
      }).catch(function () { return []; });
    },

    // Asks the machine found as id at the address its row showed, and only there.
    requestPairing: function (id, ip) {
      if (!isNative()) return later(900, { peer_name: DEMO_NAME });
      return invoke('start_pairing_request', { id: id, ip: ip }).then(parse).then(dropCache);
    },

    requestPairingIp: function (ip) {
      if (!isNative()) return later(900, { peer_name: ip });
      return invoke('start_pairing_request_ip', { ip: ip }).then(parse).then(dropCache);
    },

    getPairRequest: function () {
      if (!isNative()) return Promise.resolve(window.__qxDemoPairReq || null);
      return invoke('get_pair_request').then(function (reply) {
        return reply === null || reply === 'null' ? null : parse(reply);
      }).catch(function () { return null; });
    },

    // Answers the request numbered `number` (the one the page showed); resolves whether it took
    // the answer: false once it has ended, whatever request waits now.
    answerPairRequest: function (number, accept) {
      if (!isNative()) {
        window.__qxDemoPairReq = null;
        return Promise.resolve(true);
      }
      return invoke('answer_pair_request', { number: number, accept: !!accept }).then(function (reply) {
        return reply === true || reply === 'true';
      });
    },

    myPairCode: function () {
      if (!isNative()) return Promise.resolve({ code: '428613', seconds_left: 42 });
      return invoke('get_my_pair_code').then(parse).catch(function () { return { code: null }; });
    },

    codePairing: function (code) {
      if (!isNative()) return later(900, { status: 'connected' });
      return invoke('start_code_pairing', { code: code }).then(parse).then(dropCache);
    },

    getCodePairRequest: function () {
      if (!isNative()) return Promise.resolve(window.__qxDemoCodePairReq || null);
      return invoke('get_code_pair_request').then(parse).then(function (req) {
        return req && typeof req.id === 'string' && req.id !== '' ? req : null;
      }).catch(function () { return null; });
    },

    // Answers the request with this id (the one the page showed); rejects with the failure text.
    answerCodePairRequest: function (id, accept) {
      if (!isNative()) {
        window.__qxDemoCodePairReq = null;
        return Promise.resolve({ status: 'ok' });
      }
      // An accepted request records the asker in the settings: the cached copy is stale.
      return invoke('answer_code_pair_request', { id: id, accept: !!accept }).then(parse).then(dropCache);
    },

    getVersion: function () {
      if (!isNative()) return Promise.resolve(DEMO_VERSION);
      var shell = window.__QX_SHELL__;
      if (shell && shell.app && typeof shell.app.getVersion === 'function') {
        return Promise.resolve(shell.app.getVersion());
      }
      return invoke('app_version');
    },

    checkUpdate: function () {
      if (!isNative()) return demoCheckUpdate();
      return invoke('check_update').then(parse);
    },

    exportLogs: function () {
      if (!isNative()) return Promise.reject(new Error('仅在 Quorvex 应用内可用'));
      return invoke('export_logs');
    },

    readLogs: function (limit) {
      if (!isNative()) return Promise.resolve({ path: '', total: 0, entries: [], demo: true });
      var n = limit === undefined || limit === null ? 500 : limit;
      return invoke('read_logs', { limit: n }).then(parse);
    },

    screenSet: function (on) {
      if (!isNative()) return Promise.resolve();
      return invoke('screen_set_viewing', { on: !!on }).then(nothing, nothing);
    },

    screenInput: function (spec) {
      if (!isNative()) return Promise.resolve();
      return invoke('screen_input', { spec: spec }).then(nothing, nothing);
    },

    screenFrame: function () {
      if (!isNative()) return Promise.resolve(null);
      return invoke('screen_frame').then(decodeFrame);
    },

    installUpdate: function () {
      if (!isNative()) return later(600, '（浏览器演示模式，未真实安装）');
      return invoke('install_update').then(nothing);
    }
  };

  window.QX = QX;
})();
