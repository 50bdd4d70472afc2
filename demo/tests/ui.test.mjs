// The demo pages' scripts run here against a small stand-in DOM and a recording __SHELL__,
// so the commands and arguments that each button sends are checked without a browser.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import vm from 'node:vm';

import {RUNTIME_SRC} from './helpers.mjs';

class FakeElement {
  constructor(tag, attrs = {}) {
    this.tagName = tag.toUpperCase();
    this.attrs = {...attrs};
    this.children = [];
    this.textContent = '';
    this.className = attrs.class ?? '';
    this.value = '';
    this.disabled = false;
    this.title = '';
    this.listeners = {};
    this.height = 0;
    this.dataset = {};
    for (const [k, v] of Object.entries(attrs)) {
      if (k.startsWith('data-')) {
        this.dataset[k.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase())] = v;
      }
    }
    const classes = new Set();
    this.classList = {
      toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)),
      contains: (c) => classes.has(c),
    };
  }
  hasAttribute(name) {
    return Object.hasOwn(this.attrs, name);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }
  async click() {
    await Promise.all((this.listeners.click ?? []).map((fn) => fn()));
  }
  append(...nodes) {
    this.children.push(...nodes);
  }
  prepend(node) {
    this.children.unshift(node);
  }
  replaceChildren() {
    this.children = [];
  }
  get lastElementChild() {
    const self = this;
    const last = this.children[this.children.length - 1];
    return last && {remove: () => self.children.pop()};
  }
  getBoundingClientRect() {
    return {height: this.height};
  }
  // The whole visible text of an entry, as a person would read it.
  get text() {
    return this.children.length ? this.children.map((c) => c.text).join(' ') : this.textContent;
  }
}

// Builds the elements that carry an id or a data-action from the page's markup.
function fakeDocument(htmlFile) {
  const html = fs.readFileSync(htmlFile, 'utf8');
  const byId = new Map();
  const buttons = [];
  for (const m of html.matchAll(/<(\w+)((?:\s+[\w-]+(?:="[^"]*")?)*)\s*>/g)) {
    const attrs = {};
    for (const a of m[2].matchAll(/([\w-]+)(?:="([^"]*)")?/g)) attrs[a[1]] = a[2] ?? '';
    const el = new FakeElement(m[1], attrs);
    if (attrs.id) byId.set(attrs.id, el);
    if (m[1] === 'button' && attrs['data-action']) buttons.push(el);
  }
  return {
    byId,
    buttons,
    document: {
      getElementById: (id) => byId.get(id) ?? null,
      createElement: (tag) => new FakeElement(tag),
      querySelectorAll: (sel) => {
        assert.equal(sel, 'button[data-action]');
        return buttons;
      },
    },
  };
}

function fakeShell(answers = {}) {
  const calls = [];
  const handlers = new Map();
  return {
    calls,
    handlers,
    api: {
      core: {
        invoke: (name, args) => {
          // The real bridge sends JSON too; this also brings the objects into this realm.
          calls.push(args === undefined ? [name] : [name, JSON.parse(JSON.stringify(args))]);
          const answer = answers[name];
          if (answer instanceof Error) return Promise.reject(answer.message);
          return Promise.resolve(typeof answer === 'function' ? answer(args) : answer ?? null);
        },
      },
      event: {
        listen: async (name, fn) => {
          handlers.set(name, fn);
          return () => handlers.delete(name);
        },
      },
    },
  };
}

const settle = () => new Promise((res) => setTimeout(res, 10));

async function loadPage(htmlName, scriptName, {shell, label, fetchLog = []} = {}) {
  const page = fakeDocument(path.join(RUNTIME_SRC, htmlName));
  const windowListeners = {};
  const window = {
    screenX: 100,
    screenY: 50,
    outerWidth: 1200,
    addEventListener: (type, fn) => (windowListeners[type] ??= []).push(fn),
  };
  if (shell) window.__SHELL__ = shell.api;
  if (label) window.__MIREVO_SHELL_PANE_LABEL__ = label;
  const observed = [];
  const context = vm.createContext({
    window,
    document: page.document,
    location: {origin: 'http://127.0.0.1:31415'},
    fetch: async (url, init) => {
      fetchLog.push([url, init]);
      const body =
          url === '/api/demo/state' ? {hasCredential: false} : {ok: true, hasCredential: true};
      return {ok: true, status: 200, json: async () => body};
    },
    ResizeObserver: class {
      constructor(fn) {
        this.fn = fn;
      } observe(el) {
        observed.push(el);
      }
    },
    Date,
    JSON,
    Math,
    Promise,
    Error,
    console,
  });
  const byId = page.byId;
  if (byId.has('topbar')) byId.get('topbar').height = 47.4;
  vm.runInContext(fs.readFileSync(path.join(RUNTIME_SRC, scriptName), 'utf8'), context);
  await settle();
  const button = (action) => page.buttons.find((b) => b.dataset.action === action);
  const fire = async (type) => {
    for (const fn of windowListeners[type] ?? []) fn();
    await settle();
  };
  return {...page, button, observed, fetchLog, fire};
}

describe('demo UI', () => {
  test('inside the shell it says so and reports the header height for native panes', async () => {
    const shell = fakeShell({pane_layout_is_native: true});
    const ui = await loadPage('index.html', 'ui.js', {shell});
    assert.equal(ui.byId.get('where').textContent, 'running inside the desktop shell');
    assert.ok([...shell.handlers.keys()].includes('pane-relay-host'));
    assert.ok([...shell.handlers.keys()].includes('pane-host-layout'));
    assert.deepEqual(shell.calls.slice(0, 2), [
      ['pane_layout_is_native'],
      ['pane_layout_set_metrics', {metrics: {topHeight: 48, minWidth: 280}}],
    ]);
    shell.calls.length = 0;
    await shell.handlers.get('pane-host-layout')({payload: null});
    await settle();
    assert.deepEqual(
        shell.calls.map((c) => c[0]), ['pane_layout_is_native', 'pane_layout_set_metrics']);
  });

  test('with separate pane windows no metrics are reported', async () => {
    const shell = fakeShell({pane_layout_is_native: false});
    await loadPage('index.html', 'ui.js', {shell});
    assert.deepEqual(shell.calls, [['pane_layout_is_native']]);
  });

  test('every button calls its command with its arguments', async () => {
    const envelopeAt = (args) => args.envelope.message.at;
    const shell = fakeShell({
      pane_layout_is_native: true,
      load_credential: 'stored-one',
      sync_credential: true,
      pick_directory: '/home/me/project',
    });
    const ui = await loadPage('index.html', 'ui.js', {shell});
    ui.byId.get('credential-input').value = 'typed credential';
    const table = [
      ['store-credential', [['store_credential', {credential: 'typed credential'}]]],
      ['load-credential', [['load_credential']]],
      ['clear-credential', [['clear_credential']]],
      ['sync-credential', [['sync_credential']]],
      ['pick-directory', [['pick_directory']]],
      ['retry', [['retry']]],
      ['quit', [['quit']]],
      [
        'open-pane',
        [
          [
            'pane_webview_window_create', {
              label: 'pane-demo',
              url: 'http://127.0.0.1:31415/pane.html',
              x: 856,
              y: 146,
              width: 420,
              height: 320,
              visible: true,
            }
          ],
          ['pane_relay_bind', {instanceId: 'demo-1', epoch: 1, label: 'pane-demo'}],
        ]
      ],
      [
        'send-to-pane', [[
          'pane_relay_to_guest', (args) => ({
                                   envelope: {
                                     instanceId: 'demo-1',
                                     epoch: 1,
                                     message: {text: 'hello pane', at: envelopeAt(args)}
                                   },
                                 })
        ]]
      ],
      ['hide-pane', [['pane_webview_window_control', {label: 'pane-demo', action: 'hide'}]]],
      ['show-pane', [['pane_webview_window_control', {label: 'pane-demo', action: 'show'}]]],
      ['close-pane', [['pane_webview_window_control', {label: 'pane-demo', action: 'close'}]]],
    ];
    for (const [action, want] of table) {
      shell.calls.length = 0;
      await ui.button(action).click();
      assert.equal(shell.calls.length, want.length, action);
      want.forEach(([name, args], i) => {
        const [gotName, gotArgs] = shell.calls[i];
        assert.equal(gotName, name, action);
        const expected = typeof args === 'function' ? args(gotArgs) : args;
        assert.deepEqual(gotArgs, expected, action);
      });
    }
    assert.equal(typeof shell.calls.at(-1)[1].label, 'string');
    const log = ui.byId.get('log').children.map((li) => li.text);
    assert.ok(log.some((l) => l.includes('load_credential') && l.includes('"stored-one"')));
    assert.ok(log.some((l) => l.includes('sync_credential') && l.includes('true')));
  });

  test('a failed command shows its error text, as text', async () => {
    const shell = fakeShell({
      pane_layout_is_native: false,
      sync_credential: new Error('<b>server 尚未就绪</b>'),
    });
    const ui = await loadPage('index.html', 'ui.js', {shell});
    await ui.button('sync-credential').click();
    const [entry] = ui.byId.get('log').children;
    assert.ok(entry.text.includes('<b>server 尚未就绪</b>'));
    assert.equal(entry.children[2].className, 'err');
  });

  test('a failed pane creation does not bind', async () => {
    const shell = fakeShell({
      pane_layout_is_native: true,
      pane_webview_window_create: new Error('PANE_WEBVIEW_INVALID_URL'),
    });
    const ui = await loadPage('index.html', 'ui.js', {shell});
    shell.calls.length = 0;
    await ui.button('open-pane').click();
    assert.deepEqual(shell.calls.map((c) => c[0]), ['pane_webview_window_create']);
  });

  test('messages from the pane are listed', async () => {
    const shell = fakeShell({pane_layout_is_native: false});
    const ui = await loadPage('index.html', 'ui.js', {shell});
    shell.handlers.get('pane-relay-host')(
        {payload: {instanceId: 'demo-1', epoch: 1, message: {reply: 'hello host'}}});
    const [entry] = ui.byId.get('pane-messages').children;
    assert.ok(entry.text.includes('demo-1'));
    assert.ok(entry.text.includes('"reply":"hello host"'));
  });

  test('the server credential is set through the demo server', async () => {
    const shell = fakeShell({pane_layout_is_native: false});
    const ui = await loadPage('index.html', 'ui.js', {shell});
    ui.byId.get('server-credential-input').value = 'for the server';
    ui.fetchLog.length = 0;
    await ui.button('set-server-credential').click();
    const [url, init] = JSON.parse(JSON.stringify(ui.fetchLog[0]));
    assert.equal(url, '/api/demo/credential');
    assert.equal(init.method, 'POST');
    assert.equal(init.headers['Content-Type'], 'application/json');
    assert.deepEqual(JSON.parse(init.body), {credential: 'for the server'});
    assert.deepEqual(shell.calls, [['pane_layout_is_native']]);
  });

  test('once loaded it sends one beacon to the demo server, in or out of the shell', async () => {
    for (const shell of [fakeShell({pane_layout_is_native: false}), undefined]) {
      const ui = await loadPage('index.html', 'ui.js', {shell});
      const beacons = () => ui.fetchLog.filter(([url]) => url === '/api/demo/loaded');
      assert.equal(beacons().length, 0);
      await ui.fire('load');
      const sent = JSON.parse(JSON.stringify(beacons()));
      assert.deepEqual(sent, [['/api/demo/loaded', {method: 'POST', keepalive: true}]]);
      if (shell) assert.deepEqual(shell.calls, [['pane_layout_is_native']]);
    }
  });

  test('in a plain browser the shell buttons are off', async () => {
    const ui = await loadPage('index.html', 'ui.js');
    assert.equal(ui.byId.get('where').textContent, 'running in a plain browser');
    for (const b of ui.buttons) {
      const needsShell = b.hasAttribute('data-shell');
      assert.equal(b.disabled, needsShell, b.dataset.action);
    }
    assert.equal(ui.button('set-server-credential').disabled, false);
  });
});

describe('demo pane', () => {
  test('shows its label and answers every message to the host', async () => {
    const shell = fakeShell();
    const pane = await loadPage('pane.html', 'pane.js', {shell, label: 'pane-demo'});
    assert.equal(pane.byId.get('label').textContent, 'pane-demo');
    const listen = shell.handlers.get('pane-relay-guest');
    assert.equal(typeof listen, 'function');
    for (const epoch of [1, 7]) {
      shell.calls.length = 0;
      listen({payload: {instanceId: 'demo-1', epoch, message: {text: 'hello pane', at: 1}}});
      await settle();
      assert.equal(shell.calls.length, 1);
      const [name, args] = shell.calls[0];
      assert.equal(name, 'pane_relay_to_host');
      assert.equal(args.envelope.instanceId, 'demo-1');
      assert.equal(args.envelope.epoch, epoch);
      assert.equal(args.envelope.message.reply, 'hello host');
      assert.equal(args.envelope.message.from, 'pane-demo');
      assert.equal(args.envelope.message.to, 'hello pane');
    }
  });
});

describe('demo pages', () => {
  test('load nothing from elsewhere and need no inline script or style', () => {
    for (const name of fs.readdirSync(RUNTIME_SRC).filter((n) => n.endsWith('.html'))) {
      const html = fs.readFileSync(path.join(RUNTIME_SRC, name), 'utf8');
      assert.doesNotMatch(html, /(src|href)="(https?:)?\/\//i, name);
      assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/i, name);
      assert.doesNotMatch(html, /<style|\sstyle=|\son[a-z]+=/i, name);
    }
  });
});
