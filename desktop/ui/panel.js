// The panel: draws the last snapshot and runs every action through the shell's
// commands. Nothing is kept beyond the last snapshot.
const OUTSIDE = '请通过 Orvella 桌面应用打开此面板。';

const $ = (id) => document.getElementById(id);

function invoke(command, args) {
  const shell = globalThis.__ORVELLA__;
  if (!shell || typeof shell.invoke !== 'function') return Promise.reject(OUTSIDE);
  return shell.invoke(command, args ?? {});
}

let view = null;
let busy = false;
let settings = false;
let reading = false;

const running = (v) => v.status.service !== 'stopped';
const connected = (v) => typeof v.status.connectionId === 'string' && v.status.connectionId !== '';
const pairingShown = (v) =>
  running(v) && !v.status.paired && v.status.pairing != null && v.status.pairing.expiresAt > Date.now();

function groups(code) {
  const parts = [];
  for (let i = 0; i < code.length; i += 4) parts.push(code.slice(i, i + 4));
  return parts.join('-');
}

function message(text, error) {
  const line = $('action-message');
  line.textContent = text;
  line.hidden = text === '';
  line.classList.toggle('error', Boolean(error));
}

function rejection(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function draw() {
  const v = view;
  if (!v) return;
  const product = v.productName;
  const s = v.status;
  const isRunning = running(v);
  const isConnected = connected(v);
  document.title = product;
  $('product-name').textContent = product;
  $('background-note').textContent = `关闭面板后，${product} 仍会在后台运行`;
  if (!$('stop-button').dataset.stopping) $('stop-label').textContent = `停止 ${product}`;
  if (!$('quit-button').dataset.quitting) $('quit-button').textContent = `退出 ${product}`;

  const labels = { starting: '正在连接服务', online: '正在运行', reconnecting: '正在重新连接', stopped: '已停止' };
  $('service-label').textContent = isConnected ? '远程连接中' : labels[s.service] ?? s.service;
  const dot = isConnected || s.service === 'online' ? 'online' : isRunning ? 'waiting' : 'neutral';
  $('status-dot').className = `dot ${dot}`;

  $('computer-name').textContent = v.name;
  $('computer-detail').textContent = v.server.replace(/^https?:\/\//, '');
  let badge;
  if (isConnected) badge = '连接中';
  else if (!isRunning) badge = '已断开';
  else if (s.service !== 'online') badge = '连接中';
  else if (s.paired) badge = '已就绪';
  else badge = '等待配对';
  $('computer-badge').textContent = badge;

  const paired = $('paired-label');
  paired.textContent = s.paired ? '已配对' : isRunning ? '等待配对' : '启动后确认';
  paired.classList.toggle('active', Boolean(s.paired));
  const conn = $('connection-label');
  conn.textContent = isConnected ? '1 个连接' : '暂无连接';
  conn.classList.toggle('active', isConnected);

  const shown = pairingShown(v);
  $('pairing-section').hidden = !shown;
  if (shown) {
    $('pairing-code').textContent = groups(s.pairing.code);
    const minutes = Math.max(1, Math.ceil((s.pairing.expiresAt - Date.now()) / 60000));
    $('pairing-expiry').textContent = `${minutes} 分钟内有效`;
  }
  $('copy-code').disabled = busy || !shown;

  const error = $('connection-error');
  error.hidden = s.error == null;
  error.textContent = s.error ?? '';

  $('primary-label').textContent = !isRunning ? `启动 ${product}` : s.paired ? '打开网页工作台' : '前往网页配对';
  $('primary-button').disabled = busy;

  $('disconnect-button').hidden = !isConnected;
  $('disconnect-button').disabled = busy;
  $('stop-button').disabled = busy || !isRunning;
  $('unpair-button').hidden = !(isRunning && s.paired);
  $('unpair-button').disabled = busy;
  $('server').disabled = busy || isRunning;
  $('save-server').disabled = busy || isRunning;
  $('server-help').textContent = isRunning ? `修改地址前，请先停止 ${product}。` : '使用所属环境的 Orvella 地址。';
  $('autostart').checked = Boolean(v.autostart);
  $('autostart').disabled = busy;
  $('version').textContent = `v${v.version}`;
}

async function refresh() {
  if (reading || busy) return;
  reading = true;
  try {
    const next = await invoke('snapshot');
    if (!view || !settings) $('server').value = next.server;
    view = next;
    draw();
  } catch (e) {
    message(rejection(e), true);
    $('primary-button').disabled = true;
  } finally {
    reading = false;
  }
}

async function act(operation, success) {
  if (busy) return;
  busy = true;
  message('', false);
  draw();
  try {
    await operation();
    message(typeof success === 'function' ? success() : success ?? '', false);
  } catch (e) {
    message(rejection(e), true);
  } finally {
    busy = false;
  }
  await refresh();
}

function showSettings(open) {
  settings = open;
  $('settings-view').hidden = !open;
  $('home-view').hidden = open;
  $('settings-button').setAttribute('aria-expanded', open ? 'true' : 'false');
  message('', false);
  if (open) {
    if (view) $('server').value = view.server;
    $('back-button').focus();
  } else {
    $('settings-button').focus();
  }
}

function bind() {
  $('primary-button').addEventListener('click', () => {
    if (!view) return;
    if (view.status.service === 'stopped') {
      const server = view.server;
      act(() => invoke('start_bridge', { server }));
    } else {
      act(() => invoke('open_workspace'));
    }
  });
  $('server-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (!view) return;
    const server = $('server').value.trim();
    const product = view.productName;
    act(() => invoke('start_bridge', { server }), `已启动 ${product}。`);
  });
  $('stop-button').addEventListener('click', () => {
    if (!view) return;
    const product = view.productName;
    act(async () => {
      const button = $('stop-button');
      button.dataset.stopping = '1';
      $('stop-label').textContent = '正在停止…';
      try {
        await invoke('stop_bridge');
      } finally {
        delete button.dataset.stopping;
        $('stop-label').textContent = `停止 ${product}`;
      }
    }, `${product} 已停止。`);
  });
  $('disconnect-button').addEventListener('click', () => {
    if (!view || !connected(view)) return;
    const connectionId = view.status.connectionId;
    act(() => invoke('disconnect', { connectionId }), '当前远程连接已断开。');
  });
  const dialog = $('unpair-dialog');
  const mayUnpair = () => view && !busy && running(view) && view.status.paired;
  $('unpair-button').addEventListener('click', () => {
    if (!mayUnpair()) return;
    dialog.showModal();
    $('unpair-title').focus();
  });
  $('cancel-unpair').addEventListener('click', () => dialog.close());
  $('confirm-unpair').addEventListener('click', () => {
    dialog.close();
    if (!mayUnpair()) return;
    act(() => invoke('unpair'), '已解除配对。请使用新配对码连接其他账号。');
  });
  $('autostart').addEventListener('change', (event) => {
    const enabled = event.target.checked;
    act(() => invoke('set_autostart', { enabled }));
  });
  $('data-button').addEventListener('click', () => act(() => invoke('open_data')));
  $('hide-button').addEventListener('click', () => act(() => invoke('hide_panel')));
  $('quit-button').addEventListener('click', () => {
    if (busy) return;
    const button = $('quit-button');
    button.dataset.quitting = '1';
    button.textContent = '正在退出…';
    act(() => invoke('quit_bridge'));
  });
  $('copy-code').addEventListener('click', () => {
    if (!view || !pairingShown(view)) return;
    const code = view.status.pairing.code;
    act(() => navigator.clipboard.writeText(code), '配对码已复制。');
  });
  $('settings-button').addEventListener('click', () => showSettings(!settings));
  $('back-button').addEventListener('click', () => showSettings(false));
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    if (dialog.open) return;
    if (settings) {
      showSettings(false);
      return;
    }
    act(() => invoke('hide_panel'));
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refresh();
  });
}

async function main() {
  bind();
  await refresh();
  setInterval(() => {
    if (document.visibilityState === 'visible') refresh();
  }, 1000);
}

main();
