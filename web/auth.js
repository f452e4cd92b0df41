/* Account card of the about page, with its sign-in dialog. The bridge section comes first. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  var DEMO_KEY = 'qx-auth-demo-v1';

  // SHA-256 of a UTF-8 text as lower-case hex. The demonstration account keeps only a salted
  // digest of its password, never the password itself.
  function sha256Hex(text) {
    var K = [
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
    ];
    var H = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    var bytes = unescape(encodeURIComponent(text));
    var len = bytes.length;
    var words = [];
    for (var i = 0; i < len; i++) words[i >> 2] |= bytes.charCodeAt(i) << (24 - (i % 4) * 8);
    words[len >> 2] |= 0x80 << (24 - (len % 4) * 8);
    var total = ((len + 8) >> 6) * 16 + 16;
    for (var z = words.length; z < total; z++) words[z] = words[z] | 0;
    words[total - 1] = len * 8;
    function rotr(x, n) { return (x >>> n) | (x << (32 - n)); }
    var w = new Array(64);
    for (var block = 0; block < total; block += 16) {
      var a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
      for (var t = 0; t < 64; t++) {
        if (t < 16) {
          w[t] = words[block + t] | 0;
        } else {
          var s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >>> 3);
          var s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >>> 10);
          w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
        }
        var t1 = (h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t]) | 0;
        var t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) | 0;
        h = g; g = f; f = e; e = (d + t1) | 0; d = c; c = b; b = a; a = (t1 + t2) | 0;
      }
      H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
      H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
    }
    var hex = '';
    for (var k = 0; k < 8; k++) hex += ('00000000' + (H[k] >>> 0).toString(16)).slice(-8);
    return hex;
  }

  function randomSalt() {
    var bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    var hex = '';
    for (var i = 0; i < bytes.length; i++) hex += ('0' + bytes[i].toString(16)).slice(-2);
    return hex;
  }

  function demoAccount() {
    try {
      var acc = JSON.parse(localStorage.getItem(DEMO_KEY));
      return acc && typeof acc === 'object' ? acc : {};
    } catch (e) {
      return {};
    }
  }

  function saveDemoAccount(acc) {
    try {
      localStorage.setItem(DEMO_KEY, JSON.stringify(acc));
    } catch (e) { /* the demonstration account is lost with the page */ }
  }

  function demoStatus(acc) {
    return { logged_in: !!acc.session, email: acc.session || null };
  }

  function call(command, args) {
    return QX.invoke(command, args).then(QX.parse);
  }

  QX.authStatus = function () {
    if (!QX.isNative()) return Promise.resolve(demoStatus(demoAccount()));
    return call('auth_status');
  };

  QX.authLogin = function (email, password) {
    if (!QX.isNative()) {
      var acc = demoAccount();
      if (!acc.email || acc.email !== email || acc.password_sha256 !== sha256Hex(acc.salt + password)) {
        return Promise.reject('邮箱或密码不正确');
      }
      acc.session = email;
      saveDemoAccount(acc);
      return Promise.resolve(demoStatus(acc));
    }
    return call('auth_login', { email: email, password: password });
  };

  QX.authRegister = function (email, password) {
    if (!QX.isNative()) {
      if (demoAccount().email === email) return Promise.reject('这个邮箱已经注册过了，直接登录就行');
      var salt = randomSalt();
      var acc = { email: email, salt: salt, password_sha256: sha256Hex(salt + password), session: email };
      saveDemoAccount(acc);
      return Promise.resolve(demoStatus(acc));
    }
    return call('auth_register', { email: email, password: password });
  };

  QX.authLogout = function () {
    if (!QX.isNative()) {
      var acc = demoAccount();
      acc.session = null;
      saveDemoAccount(acc);
      return Promise.resolve(demoStatus(acc));
    }
    return call('auth_logout');
  };

  window.QX_sha256Hex = sha256Hex;
})();

/* Account card and sign-in dialog. */
(function () {
  'use strict';
  var QX = window.QX;
  var $ = window.QX_byId;
  var desc = $('authDesc');
  var button = $('authBtn');
  if (!QX || !desc) return;

  var overlay = $('authOverlay');
  var title = $('authTitle');
  var email = $('authEmail');
  var password = $('authPassword');
  var confirmField = $('authConfirmField');
  var confirm = $('authConfirm');
  var error = $('authError');
  var submit = $('authSubmit');
  var modeLogin = $('authModeLogin');
  var modeRegister = $('authModeRegister');
  var registering = false;
  var submitting = false;

  var failureText = window.QX_failureText;

  function render(status) {
    var signedIn = !!(status && status.logged_in);
    desc.textContent = signedIn ? '已登录：' + status.email : '未登录（不登录也能正常使用全部功能）';
    button.textContent = signedIn ? '退出登录' : '登录 / 注册';
    if (typeof window.QX_refreshMyDevices === 'function') window.QX_refreshMyDevices(signedIn);
    if (typeof window.QX_refreshDevices === 'function') window.QX_refreshDevices();
  }

  function refresh() {
    return QX.authStatus().then(render, function () { render({ logged_in: false }); });
  }

  function setMode(register) {
    registering = register;
    title.textContent = register ? '注册' : '登录';
    submit.textContent = register ? '注册并登录' : '登录';
    confirmField.classList.toggle('hidden', !register);
    modeLogin.classList.toggle('active', !register);
    modeRegister.classList.toggle('active', register);
    error.textContent = '';
  }

  function open() {
    setMode(false);
    overlay.classList.remove('hidden');
    setTimeout(function () { email.focus(); }, 30);
  }

  function close() {
    overlay.classList.add('hidden');
  }

  // Counts characters, not UTF-16 units.
  function length(text) {
    return text.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, '_').length;
  }

  function check(mail, pass, again) {
    if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(mail)) return '邮箱格式不对，检查一下再试';
    if (length(pass) < 8) return '密码至少要 8 位';
    if (registering && again !== pass) return '两次输入的密码不一致';
    return null;
  }

  function onSubmit() {
    if (submitting) return;
    var mail = email.value.trim();
    var problem = check(mail, password.value, confirm.value);
    if (problem) {
      error.textContent = problem;
      return;
    }
    error.textContent = '';
    submitting = true;
    var label = submit.textContent;
    submit.disabled = true;
    submit.textContent = '请稍候…';
    var register = registering;
    (register ? QX.authRegister(mail, password.value) : QX.authLogin(mail, password.value)).then(function (status) {
      submitting = false;
      submit.disabled = false;
      submit.textContent = label;
      password.value = '';
      confirm.value = '';
      close();
      render(status);
      window.toast(register ? '注册成功，已登录' : '已登录');
    }, function (err) {
      submitting = false;
      submit.disabled = false;
      submit.textContent = label;
      error.textContent = failureText(err, '操作没成功，请稍后再试');
    });
  }

  button.addEventListener('click', function () {
    if (desc.textContent.indexOf('已登录') === 0) {
      QX.authLogout().then(function (status) {
        render(status);
        window.toast('已退出登录');
      }, function (err) {
        window.toast(failureText(err, '操作没成功，请稍后再试'));
      });
    } else {
      open();
    }
  });
  modeLogin.addEventListener('click', function () { setMode(false); });
  modeRegister.addEventListener('click', function () { setMode(true); });
  submit.addEventListener('click', onSubmit);
  [email, password, confirm].forEach(function (field) {
    field.addEventListener('keydown', function (event) {
      if (event.key === 'Enter') onSubmit();
    });
  });
  $('authClose').addEventListener('click', close);
  overlay.addEventListener('click', function (event) {
    if (event.target === overlay) close();
  });
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && !overlay.classList.contains('hidden')) close();
  });

  window.QX_refreshAuth = refresh;
  refresh();
})();
