// The demo UI: calls the desktop shell's commands and shows every answer.

const shell = window.__SHELL__;
const inShell = typeof shell?.core?.invoke === 'function';

const PANE_LABEL = 'pane-demo';
const INSTANCE_ID = 'demo-1';
const EPOCH = 1;
const PANE_MIN_WIDTH = 280;

const $ = (id) => document.getElementById(id);

function clock() {
  return new Date().toLocaleTimeString([], {hour12: false});
}

function describe(value) {
  if (value === undefined) return 'undefined';
  if (typeof value === 'string') return JSON.stringify(value);
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

function errorText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return describe(err);
}

// All text goes in through textContent, never as markup.
function addEntry(list, name, kind, text) {
  const li = document.createElement('li');
  const time = document.createElement('span');
  time.className = 'time';
  time.textContent = clock();
  const label = document.createElement('span');
  label.className = 'name';
  label.textContent = name;
  const body = document.createElement('span');
  body.className = kind;
  body.textContent = text;
  li.append(time, label, body);
  list.prepend(li);
  while (list.children.length > 200) list.lastElementChild.remove();
}

function log(name, kind, text) {
  addEntry($('log'), name, kind, text);
}

async function invoke(name, args) {
  if (!inShell) throw new Error('not running inside the desktop shell');
  return args === undefined ? shell.core.invoke(name) : shell.core.invoke(name, args);
}

// Runs one command and logs its answer or its error.
async function run(name, args) {
  try {
    const answer = await invoke(name, args);
    log(name, 'ok', describe(answer));
    return {ok: true, answer};
  } catch (err) {
    log(name, 'err', errorText(err));
    return {ok: false};
  }
}

async function refreshServerState() {
  try {
    const res = await fetch('/api/demo/state', {cache: 'no-store'});
    const state = await res.json();
    $('server-state').textContent = `server credential: ${state.hasCredential ? 'set' : 'empty'}`;
  } catch {
    $('server-state').textContent = 'server credential: unknown';
  }
}

async function setServerCredential() {
  const credential = $('server-credential-input').value;
  try {
    const res = await fetch('/api/demo/credential', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({credential}),
    });
    const body = await res.json().catch(() => ({}));
    if (!res.ok) throw new Error(`HTTP ${res.status}: ${body.error ?? 'failed'}`);
    log('set server credential', 'ok',
        body.hasCredential ? 'server holds a credential' : 'server holds no credential');
  } catch (err) {
    log('set server credential', 'err', errorText(err));
  }
  refreshServerState();
}

function paneBounds() {
  // Only separate pane windows use these; native panes go into the layout slot.
  const width = 420;
  const height = 320;
  return {
    x: Math.max(0, window.screenX + window.outerWidth - width - 24),
    y: Math.max(0, window.screenY + 96),
    width,
    height,
  };
}

async function openPane() {
  const created = await run('pane_webview_window_create', {
    label: PANE_LABEL,
    url: `${location.origin}/pane.html`,
    ...paneBounds(),
    visible: true,
  });
  if (!created.ok) return;
  await run('pane_relay_bind', {instanceId: INSTANCE_ID, epoch: EPOCH, label: PANE_LABEL});
}

function sendToPane() {
  return run('pane_relay_to_guest', {
    envelope:
        {instanceId: INSTANCE_ID, epoch: EPOCH, message: {text: 'hello pane', at: Date.now()}},
  });
}

function controlPane(action) {
  return run('pane_webview_window_control', {label: PANE_LABEL, action});
}

const actions = {
  'store-credential': () => run('store_credential', {credential: $('credential-input').value}),
  'load-credential': () => run('load_credential'),
  'clear-credential': () => run('clear_credential'),
  'set-server-credential': setServerCredential,
  'sync-credential': () => run('sync_credential'),
  'pick-directory': () => run('pick_directory'),
  'retry': () => run('retry'),
  'quit': () => run('quit'),
  'open-pane': openPane,
  'send-to-pane': sendToPane,
  'hide-pane': () => controlPane('hide'),
  'show-pane': () => controlPane('show'),
  'close-pane': () => controlPane('close'),
  'clear-log': () => $('log').replaceChildren(),
};

// Native panes are laid out below the header bar; tell the shell how tall it is.
let lastTopHeight = null;
async function reportLayout(force) {
  if (!inShell) return;
  try {
    if (!(await invoke('pane_layout_is_native'))) return;
    const topHeight = Math.ceil($('topbar').getBoundingClientRect().height);
    if (!force && topHeight === lastTopHeight) return;
    await invoke('pane_layout_set_metrics', {metrics: {topHeight, minWidth: PANE_MIN_WIDTH}});
    lastTopHeight = topHeight;
  } catch (err) {
    log('pane_layout_set_metrics', 'err', errorText(err));
  }
}

function parsePayload(payload) {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

async function listenToShell() {
  try {
    await shell.event.listen('pane-relay-host', (event) => {
      const envelope = parsePayload(event?.payload);
      addEntry($('pane-messages'), envelope?.instanceId ?? '?', 'ok', describe(envelope?.message));
    });
    await shell.event.listen('pane-host-layout', () => reportLayout(true));
  } catch (err) {
    log('event.listen', 'err', errorText(err));
  }
}

function setUp() {
  const where = $('where');
  where.textContent = inShell ? 'running inside the desktop shell' : 'running in a plain browser';
  where.classList.toggle('inside', inShell);

  for (const button of document.querySelectorAll('button[data-action]')) {
    if (button.hasAttribute('data-shell') && !inShell) {
      button.disabled = true;
      button.title = 'needs the desktop shell';
    }
    button.addEventListener('click', async () => {
      const action = actions[button.dataset.action];
      if (!action) return;
      button.disabled = true;
      try {
        await action();
      } finally {
        button.disabled = false;
      }
    });
  }

  refreshServerState();
  if (inShell) {
    listenToShell();
    reportLayout(true);
    // The header can wrap and change height without a window event.
    new ResizeObserver(() => reportLayout(false)).observe($('topbar'));
  }
}

setUp();
// Tells the demo server that the page has loaded; the server notes the time when asked to.
window.addEventListener('load', () => {
  fetch('/api/demo/loaded', {method: 'POST', keepalive: true}).catch(() => {});
});
