/* The account's computers on the about page. The bridge section comes first. */
(function () {
  'use strict';
  var QX = window.QX;
  if (!QX) return;

  var NO_SERVICE = '演示模式下没有真实账户服务，设备列表不可用';

  QX.devicesList = function () {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    return QX.invoke('devices_list').then(QX.parse);
  };

  QX.devicesUnbind = function (deviceId) {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    return QX.invoke('devices_unbind', { deviceId: deviceId }).then(QX.parse);
  };

  QX.devicesConnect = function (device) {
    if (!QX.isNative()) return Promise.reject(new Error(NO_SERVICE));
    device = device || {};
    return QX.invoke('devices_connect', {
      deviceId: String(device.device_id || ''),
      name: String(device.name || ''),
      os: String(device.os || ''),
      lanIp: String(device.lan_ip || '')
    }).then(QX.parse).then(function (reply) {
      // The connected machine is now recorded: the page's copy of the settings is stale.
      if (typeof QX.forgetSettings === 'function') QX.forgetSettings();
      return reply;
    });
  };
})();

/* The list of the account's computers. */
(function () {
  'use strict';
  var QX = window.QX;
  var body = window.QX_byId('myDevicesBody');
  if (!QX || !body) return;
  var el = window.QX_el;
  var loading = false;
  var again = null;

  var failureText = window.QX_failureText;

  function osLabel(os) {
    if (os === 'windows') return 'Windows';
    if (os === 'macos') return 'macOS';
    if (os === 'linux') return 'Linux';
    return os || '未知系统';
  }

  // The account service passes last_seen through as it keeps it, in seconds or in milliseconds
  // since 1970. No millisecond time is below 10^11 (that is March 1973), so a smaller value is
  // seconds.
  function lastSeen(value) {
    var t = Number(value) || 0;
    if (t < 1e11) t *= 1000;
    var d = new Date(t);
    return d.toLocaleString('zh-CN', { hour12: false });
  }

  function message(text) {
    body.textContent = '';
    body.appendChild(el('div', 'muted', text));
  }

  function showFailure(err) {
    body.textContent = '';
    body.appendChild(el('div', 'err', failureText(err, '设备列表读取失败，请稍后重试')));
    var retry = el('button', 'btn', '重试');
    retry.type = 'button';
    retry.addEventListener('click', function () { refresh(true); });
    body.appendChild(retry);
  }

  function connect(device, btn) {
    btn.disabled = true;
    btn.textContent = '连接中…';
    QX.devicesConnect(device).then(function (reply) {
      window.toast(reply && reply.status === 'already' ? '已经和这台电脑配对过了，可以直接用'
        : '已连接：' + (device.name || '对方电脑'));
      refresh(true);
    }, function (err) {
      btn.disabled = false;
      btn.textContent = '连接';
      window.toast(failureText(err, '连接没成功，请稍后再试'));
    });
  }

  function unbind(device) {
    var name = device.name || '这台电脑';
    window.confirmDialog('解绑这台电脑？', '解绑后，「' + name + '」会从你的账户设备里移除；它下次登录这个账户时可以重新登记。', '解绑')
      .then(function (ok) {
        if (!ok) return;
        QX.devicesUnbind(device.device_id).then(function (reply) {
          draw(reply);
          window.toast('已解绑');
        }, function (err) {
          window.toast(failureText(err, '解绑没成功，请稍后再试'));
        });
      });
  }

  function draw(reply) {
    var devices = (reply && Array.isArray(reply.devices)) ? reply.devices : [];
    body.textContent = '';
    if (!devices.length) {
      message('账户下还没有电脑登记进来。在任意一台电脑上打开 Quorvex 并登录这个账户，它就会出现在这里。');
      return;
    }
    devices.forEach(function (d) {
      var row = el('div', 'row dev-row');
      row.setAttribute('data-device', d.device_id);
      var text = el('div', 'row-text');
      var state = el('div', 'dev-state');
      var dot = el('span', 'dot');
      dot.style.background = d.online ? '#07C160' : '#BDBDBD';
      state.appendChild(dot);
      state.appendChild(el('span', null, d.online ? '在线' : '离线 · 最后活跃 ' + lastSeen(d.last_seen)));
      text.appendChild(state);
      var name = el('div', 'row-title', d.name || '未命名电脑');
      if (d.is_self) name.appendChild(el('span', 'dev-self', '本机'));
      text.appendChild(name);
      text.appendChild(el('div', 'row-desc', [osLabel(d.os), '版本 ' + (d.app_version || '—'), d.lan_ip || '无局域网地址'].join(' · ')));
      row.appendChild(text);
      if (!d.is_self) {
        var actions = el('div', 'dev-actions');
        if (d.online) {
          var link = el('button', 'btn primary', '连接');
          link.type = 'button';
          link.addEventListener('click', function () { connect(d, link); });
          actions.appendChild(link);
        }
        var drop = el('button', 'btn danger', '解绑');
        drop.type = 'button';
        drop.addEventListener('click', function () { unbind(d); });
        actions.appendChild(drop);
        row.appendChild(actions);
      }
      body.appendChild(row);
    });
    var others = devices.filter(function (d) { return !d.is_self; });
    if (!others.length) {
      body.appendChild(el('div', 'muted', '在另一台电脑上登录同一账户，它就会出现在这里，可以直接连接。'));
    }
  }

  // One refresh at a time; a request that arrives meanwhile runs once the current one ends.
  function refresh(signedIn) {
    if (loading) {
      again = signedIn;
      return;
    }
    if (signedIn === false) {
      message('未登录。登录后这台电脑会自动登记到你的账户，这里会列出账户下的全部电脑。');
      return;
    }
    loading = true;
    QX.devicesList().then(draw, showFailure).then(function () {
      loading = false;
      if (again !== null) {
        var next = again;
        again = null;
        refresh(next);
      }
    });
  }

  window.QX_refreshMyDevices = refresh;
  // The account card may have rendered before this script ran.
  QX.authStatus().then(function (status) {
    refresh(!!(status && status.logged_in));
  }, function () {
    refresh(false);
  });
})();
