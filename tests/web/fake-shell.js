// The scripted native side: installed into a page before its scripts run. It answers the
// commands from a mutable world (window.__fake.state), records every call, lets a test replace
// any answer and fire shell events.
(function () {
  'use strict';
  var calls = [];
  var listeners = {};
  var windowOps = [];
  var state = {
    settings: {
      version: 1, install_id: 'i-1', self_id: 'pc',
      general: { autostart: true, close_behavior: 'tray', auto_reconnect: true, auto_update: false, discovery: true, discoverable: false },
      appearance: { theme: 'light', language: 'zh', floatbar: '1.2', float_window: true },
      crossing: { enabled: true, dwell_ms: 100, block_corners: true, swap_cmd_win: true, wheel: 'system', locked: false },
      clipboard: { sync_text: true, sync_files: true, sync_image: true, limit_bytes: 1048576, history_count: 10 },
      hotkeys: [
        { id: 'switch-next', keys: 'Ctrl+Alt+→' }, { id: 'switch-prev', keys: 'Ctrl+Alt+←' },
        { id: 'lock', keys: 'Ctrl+Alt+L' }
      ],
      machines: [{ id: 'pc', name: 'Desk', os: 'windows', role: 'controller', resolution: [1920, 1080], x: 0, y: 0, on_canvas: true }]
    },
    status: { phase: 'listening', peer_id: null, peer_name: null, detail: '', events: 0, repair: false, path: null,
      controller: null, perm_hint: null, rtt_ms: null, pong_age_ms: null },
    // Counts the changes of the settings, as the native side reports it with the status.
    settingsRev: 1,
    peers: [],
    pairRequest: null,
    codeRequest: null,
    pairCode: { code: '123456', seconds_left: 30 },
    localIp: '10.0.0.5',
    logs: { path: '/cfg/logs/engine.log', total: 0, entries: [] },
    account: { logged_in: false, email: null },
    devices: { devices: [], self_device_id: 'dev-self' },
    frame: null,
    update: { state: 'latest', current: '0.2.15', latest: '0.2.15', notes: '', released_at: '', url: '', filename: '', sha256: '', size: 0 }
  };

  function pretty(value) {
    return JSON.stringify(value, null, 2);
  }

  var handlers = {
    get_settings: function () { return pretty(state.settings); },
    save_settings: function (a) { state.settings = JSON.parse(a.settings); state.settingsRev++; return null; },
    get_status: function () { return pretty(Object.assign({ settings_rev: state.settingsRev }, state.status)); },
    start_engine: function () { return null; },
    stop_engine: function () { return null; },
    show_main_window: function () { return null; },
    discover_peers: function () { return pretty(state.peers); },
    get_pair_request: function () { return state.pairRequest ? pretty(state.pairRequest) : 'null'; },
    // As the program's slot: an answer is taken only by the request it names.
    answer_pair_request: function (a) { return !!state.pairRequest && state.pairRequest.number === a.number; },
    get_code_pair_request: function () { return pretty(state.codeRequest || { id: null }); },
    answer_code_pair_request: function (a) {
      if (!state.codeRequest || state.codeRequest.id !== a.id) throw '没有待答复的验证码连接请求';
      state.codeRequest = null;
      return pretty({ status: 'ok' });
    },
    get_my_pair_code: function () { return pretty(state.pairCode); },
    get_local_ip: function () { return pretty({ ip: state.localIp }); },
    get_permissions: function () { return pretty({ platform: 'other', listen: true, post: true, screen: true }); },
    request_permissions: function () { return pretty({ platform: 'other', listen: true, post: true, screen: true }); },
    open_permission_settings: function () { throw 'only macOS has these permission panes'; },
    app_install_state: function () { return pretty({ platform: 'other', bundle_path: '/opt/quorvex', translocated: false, in_applications: false }); },
    app_version: function () { return '0.2.15'; },
    check_update: function () { return pretty(state.update); },
    install_update: function () { return null; },
    read_logs: function () { return JSON.stringify(state.logs); },
    export_logs: function () { return '/cfg/logs/engine-export-1.log'; },
    auth_status: function () { return pretty(state.account); },
    auth_login: function (a) { state.account = { logged_in: true, email: a.email }; return pretty(state.account); },
    auth_register: function (a) { state.account = { logged_in: true, email: a.email }; return pretty(state.account); },
    auth_logout: function () { state.account = { logged_in: false, email: null }; return pretty(state.account); },
    devices_list: function () { return pretty(state.devices); },
    devices_unbind: function (a) {
      state.devices.devices = state.devices.devices.filter(function (d) { return d.device_id !== a.deviceId; });
      return pretty(state.devices);
    },
    devices_connect: function () { return pretty({ status: 'connected' }); },
    screen_frame: function () { return state.frame === null ? 'null' : JSON.stringify(state.frame); },
    screen_set_viewing: function () { return null; },
    screen_input: function () { return null; }
  };

  function makeWindow(label) {
    function op(name) {
      return function () { windowOps.push([label, name]); return Promise.resolve(); };
    }
    return {
      label: label, minimize: op('minimize'), close: op('close'), startDragging: op('startDragging'),
      toggleMaximize: op('toggleMaximize'), unminimize: op('unminimize'), show: op('show'), setFocus: op('setFocus')
    };
  }

  window.__fake = {
    state: state,
    calls: calls,
    windowOps: windowOps,
    // Replaces the answer of one command: fn(args) returns the reply, throws the failure text,
    // or returns a promise.
    reply: function (command, fn) { handlers[command] = fn; },
    // What the native side does on its own (a pairing answered here, a connect, a grant):
    // changes the settings and counts the change.
    nativeChange: function (fn) {
      fn(state.settings);
      state.settingsRev++;
    },
    emit: function (name, payload) {
      (listeners[name] || []).forEach(function (h) { h({ event: name, payload: payload }); });
    }
  };

  // A command as the native side answers it: a promise of the reply or of the failure text.
  function invoke(command, args) {
    calls.push({ cmd: command, args: JSON.parse(JSON.stringify(args || {})) });
    var handler = handlers[command];
    if (!handler) return Promise.reject('unknown command ' + command);
    try {
      return Promise.resolve(handler(args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  window.__fake.invoke = invoke;

  window.__QX_SHELL__ = {
    invoke: invoke,
    event: {
      listen: function (name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(function () {});
      },
      emitTo: function (label, name, payload) {
        windowOps.push([label, 'emit', name, payload]);
        return Promise.resolve();
      }
    },
    window: {
      current: function () { return makeWindow('current'); },
      get: function (label) { return makeWindow(label); }
    }
  };
})();
