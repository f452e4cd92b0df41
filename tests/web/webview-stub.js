// The WebView2 side of a page, for pages that run on the shell's own page API script: a stub
// window.chrome.webview that carries each request as JSON to the scripted native side
// (fake-shell.js, installed before this) and posts back the reply, and the events, as messages
// in the native side's form. It takes the place of the scripted page API, which the shell's
// script, injected after this, defines instead.
(function () {
  'use strict';
  var fake = window.__fake;
  var posted = [];
  var target = new EventTarget();
  delete window.__QX_SHELL__;

  // Replies and events as the native side writes them.
  function replyMessage(id, result) {
    var message = { id: id, ok: !('error' in result) };
    if (message.ok) message.value = result.value;
    else message.error = result.error;
    return message;
  }
  function eventMessage(name, payload) {
    return { event: name, payload: payload === undefined ? null : payload };
  }
  // A message posted by the native side arrives later, as a parsed copy.
  function deliver(message) {
    var copy = JSON.parse(JSON.stringify(message));
    Promise.resolve().then(function () {
      target.dispatchEvent(new MessageEvent('message', { data: copy }));
    });
  }
  function answer(request) {
    if (typeof request.id !== 'number') return Promise.resolve({ ok: false, error: 'malformed request' });
    var reply = function (result) { return replyMessage(request.id, result); };
    if (request.kind === 'command') {
      return fake.invoke(request.name, request.args).then(
        function (value) { return reply({ value: value === undefined ? null : value }); },
        function (error) { return reply({ error: String(error) }); });
    }
    if (request.kind === 'window') {
      fake.windowOps.push([request.label, request.action]);
      return Promise.resolve(reply({ value: null }));
    }
    if (request.kind === 'emit') {
      fake.windowOps.push([request.label, 'emit', request.event, request.payload]);
      return Promise.resolve(reply({ value: null }));
    }
    return Promise.resolve(reply({ error: 'malformed request' }));
  }

  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage: function (message) {
      var request = JSON.parse(JSON.stringify(message));
      posted.push(request);
      answer(request).then(deliver);
    },
    addEventListener: function (type, listener) { target.addEventListener(type, listener); },
    removeEventListener: function (type, listener) { target.removeEventListener(type, listener); }
  };
  fake.emit = function (name, payload) { deliver(eventMessage(name, payload)); };
  window.__webview = { posted: posted, deliver: deliver, replyMessage: replyMessage, eventMessage: eventMessage };
})();
