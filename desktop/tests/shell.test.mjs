// The real orvella-bridge-desktop's panel window and tray icon on a desktop of
// its own (Xvfb, openbox), with a StatusNotifierWatcher of the tests' own on a
// session bus of the test's own: where the panel opens and what its page shows
// (read through the accessibility bus), the tray's left click and menu, hiding on
// focus loss and on Alt+F4, the second launch and a failed start at launch, and the
// tray menu above a bottom panel.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import {
  activeWindow,
  buildDir,
  finished,
  launch,
  noDisplay,
  run,
  startBus,
  until,
  windowInfo,
  workArea,
} from './harness.mjs';

const SKIP = { skip: noDisplay };
const watcherBin = path.join(buildDir, 'tests', 'desktop_sni_watcher');
const atspiBin = path.join(buildDir, 'tests', 'desktop_atspi_text');
const required = process.env.ORVELLA_REQUIRE_ALL && process.env.ORVELLA_REQUIRE_ALL !== '0';
const noAtspi = process.env.ORVELLA_ATSPI ? false : 'needs the accessibility bus (tests/rig/with-xvfb --atspi)';
if (!noDisplay && noAtspi && required) throw new Error(`required but missing: ${noAtspi}`);
const windowsBin = path.join(buildDir, 'tests', 'x11_test_windows');
const grabBin = path.join(buildDir, 'tests', 'x11_test_grab');

// The accessibility bus that with-xvfb started on its session bus.
function a11yBus() {
  const out = run('gdbus', ['call', '--session', '--dest', 'org.a11y.Bus', '--object-path', '/org/a11y/bus',
    '--method', 'org.a11y.Bus.GetAddress'], process.env);
  return out.match(/'([^']*)'/)[1];
}

async function sandbox(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'desktop-shell-'));
  const box = { home, data: path.join(home, 'data') };
  box.bus = await startBus(t);
  box.env = {
    PATH: process.env.PATH,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'share'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    DBUS_SESSION_BUS_ADDRESS: box.bus,
    DISPLAY: process.env.DISPLAY,
    // With the accessibility bus (with-xvfb --atspi) the page can be read through it.
    ...(process.env.ORVELLA_ATSPI ? { GTK_A11Y: 'atspi', AT_SPI_BUS_ADDRESS: a11yBus() } : { NO_AT_BRIDGE: '1' }),
  };
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  return box;
}

function startWatcher(t, box) {
  const w = launch([], box.env, watcherBin);
  t.after(() => w.child.kill('SIGKILL'));
  w.registered = (pid) => until(`the item of ${pid} to register`, () => w.stdout.includes(`registered org.kde.StatusNotifierItem-${pid}-1 `));
  return w;
}

const item = (box, pid, method, ...args) =>
  run('gdbus', ['call', '--session', '--dest', `org.kde.StatusNotifierItem-${pid}-1`, '--object-path', '/StatusNotifierItem',
    '--method', method, ...args.map(String)], box.env);

// The program's panel window: found by its title, once mapped.
const panelWindow = (box) =>
  until('the panel window', () => Number(run('xdotool', ['search', '--name', '^Orvella$'], box.env).trim().split('\n')[0]));

const placed = (box, id, x, y) =>
  until(`the panel at (${x}, ${y})`, () => {
    const w = windowInfo(id, box.env);
    return w.viewable && w.x === x && w.y === y && w.width === 380 && w.height === 490;
  });
const hidden = (box, id) => until('the panel hidden', () => !windowInfo(id, box.env).viewable);

test('the panel opens in the corner of the work area and follows the tray icon', SKIP, async (t) => {
  const box = await sandbox(t);
  const watcher = startWatcher(t, box);
  await until('the watcher', () => watcher.stdout.includes('ready'));
  const p = launch(['--data-dir', box.data], box.env);
  t.after(() => p.child.kill('SIGKILL'));
  await watcher.registered(p.child.pid);

  // An unconfigured start shows the panel at once, bottom right, inset by the margin.
  const area = workArea(box.env);
  const right = area.x + area.width - 8 - 380;
  const bottom = area.y + area.height - 8 - 490;
  const id = await panelWindow(box);
  await placed(box, id, right, bottom);
  await until('the panel focused', () => activeWindow(box.env) === id);

  // The page shows the stopped bridge (read through the accessibility bus).
  if (!noAtspi) {
    const shown = ['已断开', '启动 Orvella', '关闭面板后，Orvella 仍会在后台运行', '退出 Orvella'];
    let text = '';
    let failure = '';
    await until('the page text', () => {
      try {
        text = run(atspiBin, [String(p.child.pid)], box.env);
        failure = '';
      } catch (e) {
        failure = `${e.message}\n${e.stderr ?? ''}`;
        throw e;
      }
      return shown.every((s) => text.includes(s));
    }, 30000).catch((e) => {
      throw new Error(`${e.message}; it read:\n${text}\n${failure}`);
    });
  }

  // The item says who it is.
  assert.match(item(box, p.child.pid, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Id'), /'bridge'/);
  assert.match(item(box, p.child.pid, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip'), /'Orvella'/);

  // A left click closes the open panel; the next one opens it next to the click,
  // hanging from the top when the click is in the upper half.
  const x = area.x + area.width - 80;
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.Activate', x, area.y + area.height - 10);
  await hidden(box, id);
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.Activate', x, area.y + 20);
  await placed(box, id, right, area.y + 8);
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.Activate', x, area.y + 20);
  await hidden(box, id);
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.Activate', x, area.y + area.height - 10);
  await placed(box, id, right, bottom);
  await until('the panel focused', () => activeWindow(box.env) === id);

  // Another window takes the focus: the panel hides.
  const other = launch(['title=other;geometry=200x100+10+10'], box.env, windowsBin);
  t.after(() => other.child.kill('SIGKILL'));
  const otherId = await until('the other window', () => Number(other.stdout.trim()));
  run('xdotool', ['windowactivate', String(otherId)], box.env);
  await hidden(box, id);
  other.child.stdin.end();
  await finished(other);

  // Alt+F4 on the panel hides it; the program keeps running.
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.Activate', x, area.y + area.height - 10);
  await placed(box, id, right, bottom);
  await until('the panel focused', () => activeWindow(box.env) === id);
  run('xdotool', ['key', 'alt+F4'], box.env);
  await hidden(box, id);
  assert.equal(p.child.exitCode, null);

  // A second launch shows the first one's panel where it was and ends with 0.
  const second = await finished(launch(['--data-dir', box.data], box.env));
  assert.equal(second.status, 0, second.stderr);
  await placed(box, id, right, bottom);

  // The menu's quit entry ends the program with 0.
  item(box, p.child.pid, 'org.kde.StatusNotifierItem.ContextMenu', x, area.y + area.height - 10);
  await until('the menu', () => {
    const ids = run('xdotool', ['search', '--onlyvisible', '--class', 'orvella-bridge-desktop'], box.env);
    return ids.trim().split('\n').map(Number).some((w) => w !== id && windowInfo(w, box.env).viewable);
  });
  // The second entry is "退出 Orvella".
  run('xdotool', ['key', 'Down', 'Down', 'Return'], box.env);
  const r = await finished(p);
  assert.equal(r.status, 0, r.stderr);
});

test('started at login: no panel, and the item registers once a watcher appears', SKIP, async (t) => {
  const box = await sandbox(t);
  const p = launch(['--data-dir', box.data, '--autostart'], box.env);
  t.after(() => p.child.kill('SIGKILL'));
  await until('the item on the bus', () => item(box, p.child.pid, 'org.freedesktop.DBus.Peer.Ping') !== undefined);
  const watcher = startWatcher(t, box);
  await watcher.registered(p.child.pid);
  const ids = run('xdotool', ['search', '--name', '^Orvella$'], box.env).trim().split('\n').map(Number);
  assert.ok(ids.every((w) => !windowInfo(w, box.env).viewable));
  p.child.kill('SIGTERM');
  assert.equal((await finished(p)).status, 0);
});

test('a launch-time start that fails shows the panel even when started at login', SKIP, async (t) => {
  const box = await sandbox(t);
  // The device identity cannot be made where a file stands in for its folder.
  fs.mkdirSync(box.data, { recursive: true });
  fs.writeFileSync(path.join(box.data, 'identity'), '');
  const p = launch(['--data-dir', box.data, '--server', 'https://127.0.0.1:9', '--autostart'], box.env);
  t.after(() => p.child.kill('SIGKILL'));
  const id = await panelWindow(box);
  await until('the panel shown', () => windowInfo(id, box.env).viewable);
  assert.match(fs.readFileSync(path.join(box.data, 'bridge.log'), 'utf8'), /"event":"startup-failed"/);
  p.child.kill('SIGTERM');
  assert.equal((await finished(p)).status, 0);
});

// A rectangle of the screen as rows of grey levels.
function grab(box, { x, y, width, height }) {
  const ppm = execFileSync(grabBin, [x, y, width, height].map(String), { env: box.env, timeout: 10000 });
  const data = ppm.subarray(ppm.length - width * height * 3);
  const rows = [];
  for (let r = 0; r < height; r++) {
    const row = [];
    for (let c = 0; c < width; c++) {
      const i = (r * width + c) * 3;
      row.push((data[i] + data[i + 1] + data[i + 2]) / 3);
    }
    rows.push(row);
  }
  return rows;
}

// How wide the text in rows [from, to) is: the span of columns with pixels far from the
// background (the commonest level), leaving out the menu's own border.
function inkSpan(rows, from, to) {
  const counts = new Map();
  for (const row of rows) for (const v of row) counts.set(v, (counts.get(v) ?? 0) + 1);
  const background = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
  let left = Infinity;
  let right = -Infinity;
  for (let r = Math.max(from, 4); r < Math.min(to, rows.length - 4); r++)
    for (let c = 4; c < rows[r].length - 4; c++)
      if (Math.abs(rows[r][c] - background) > 80) {
        left = Math.min(left, c);
        right = Math.max(right, c);
      }
  return right >= left ? right - left + 1 : 0;
}

test('the tray menu opens whole inside the work area above a bottom panel, drawn at once, and both entries work', SKIP, async (t) => {
  const box = await sandbox(t);
  const [width, height] = run('xwininfo', ['-root'], box.env).match(/geometry (\d+)x(\d+)/).slice(1).map(Number);
  // A 40-pixel panel along the bottom edge that reserves its rows, as a desktop's panel with the tray does.
  const dock = launch([`title=panel;type=dock;geometry=${width}x40+0+${height - 40};strut_bottom=40`], box.env, windowsBin);
  t.after(() => dock.child.kill('SIGKILL'));
  await until('the panel', () => Number(dock.stdout.trim()));
  const area = await until('the work area above the panel', () => {
    const a = workArea(box.env);
    return a.height === height - 40 && a;
  });
  const watcher = startWatcher(t, box);
  await until('the watcher', () => watcher.stdout.includes('ready'));
  const p = launch(['--data-dir', box.data, '--autostart'], box.env);
  t.after(() => p.child.kill('SIGKILL'));
  await watcher.registered(p.child.pid);

  // A right click on the tray icon, in the panel's bottom-right corner.
  const click = { x: width - 120, y: height - 20 };
  const openMenu = async (except = []) => {
    item(box, p.child.pid, 'org.kde.StatusNotifierItem.ContextMenu', click.x, click.y);
    return until('the menu', () => {
      const ids = run('xdotool', ['search', '--onlyvisible', '--class', 'orvella-bridge-desktop'], box.env);
      const shown = ids.trim().split('\n').map(Number).filter((w) => !except.includes(w));
      const menus = shown.map((w) => ({ id: w, ...windowInfo(w, box.env) })).filter((w) => w.viewable);
      return menus.length === 1 && menus[0];
    });
  };
  const inside = (m) =>
    m.x >= area.x && m.y >= area.y && m.x + m.width <= area.x + area.width && m.y + m.height <= area.y + area.height;

  let menu = await openMenu();
  assert.ok(inside(menu), `menu ${JSON.stringify(menu)} outside the work area ${JSON.stringify(area)}`);
  // Above and to the left of the click, as the corner leaves no room below or to the right.
  assert.ok(menu.x + menu.width <= click.x + 1 && menu.y + menu.height <= click.y, JSON.stringify(menu));
  // Both entries are drawn without a key press: text in the upper and in the lower half.
  await until('both entries drawn', () => {
    const rows = grab(box, menu);
    return inkSpan(rows, 0, rows.length / 2) > 30 && inkSpan(rows, rows.length / 2, rows.length) > 30;
  });

  // The upper entry, "打开 Orvella", shows the panel (where the shell centred it) and closes the menu.
  const cx = menu.x + Math.round(menu.width / 2);
  run('xdotool', ['mousemove', cx, menu.y + Math.round(menu.height / 4), 'click', '1'].map(String), box.env);
  const panel = await panelWindow(box);
  await until('the panel shown', () => windowInfo(panel, box.env).viewable);
  await until('the menu closed', () => !windowInfo(menu.id, box.env).viewable);
  const centred = windowInfo(panel, box.env);
  assert.equal(centred.x, Math.round((width - 380) / 2), JSON.stringify(centred));

  // The lower entry, "退出 Orvella", ends the program with 0.
  menu = await openMenu([panel]);
  assert.ok(inside(menu), JSON.stringify(menu));
  run('xdotool', ['mousemove', cx, menu.y + Math.round((menu.height * 3) / 4), 'click', '1'].map(String), box.env);
  const r = await finished(p);
  assert.equal(r.status, 0, r.stderr);
});
