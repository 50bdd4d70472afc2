import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {cleanEnv, makePayload, NODE, rawExchange, request, runNode, RUNTIME_SRC, runUnpacker, startServer, tempDir} from './helpers.mjs';

const SERVER_JS = path.join(RUNTIME_SRC, 'server.mjs');
const TOKEN = 'a3f1'.repeat(16);
const CREDENTIAL = 'demo-s3cret-credential';

function hostHeader(port) {
  return {Host: `127.0.0.1:${port}`};
}

describe('server', () => {
  let server;
  before(async () => {
    server = await startServer(SERVER_JS, {
      env: {MIREVO_WEB_SHELL_TOKEN: TOKEN, MIREVO_WEB_DESKTOP_CREDENTIAL: CREDENTIAL},
    });
  });
  after(async () => {
    await server?.stop();
  });

  test('"/" answers the demo UI as HTML with a content security policy', async () => {
    const r = await request(server.port, {path: '/'});
    assert.equal(r.status, 200);
    assert.match(r.headers['content-type'], /^text\/html/);
    assert.match(r.text, /mirevo-web demo/);
    const csp = r.headers['content-security-policy'];
    assert.match(csp, /default-src 'self'/);
    assert.match(csp, /connect-src 'self' ipc: http:\/\/ipc\.localhost/);
  });

  test('static files come with their content types, nothing else is served', async () => {
    const table = [
      ['/index.html', 200, /^text\/html/],
      ['/ui.js', 200, /^text\/javascript/],
      ['/ui.css', 200, /^text\/css/],
      ['/pane.html', 200, /^text\/html/],
      ['/pane.js', 200, /^text\/javascript/],
      ['/server.mjs', 404, /json/],
      ['/.mirevo-runtime.json', 404, /json/],
      ['/missing.js', 404, /json/],
      ['/%2e%2e/%2e%2e/etc/passwd', 404, /json/],
      ['/..%2f..%2fetc%2fhosts.txt', 404, /json/],
      ['/%E0%A4%A', 400, /json/],
      ['/api/unknown', 404, /json/],
    ];
    for (const [p, status, type] of table) {
      const r = await request(server.port, {path: p});
      assert.equal(r.status, status, p);
      assert.match(r.headers['content-type'], type, p);
    }
    const post = await request(server.port, {method: 'POST', path: '/'});
    assert.equal(post.status, 405);
  });

  test('the credential endpoint wants exactly the shell token', async () => {
    const wrongSameLength = 'b'.repeat(TOKEN.length);
    const table = [
      [undefined, 401],
      ['', 401],
      ['Bearer', 401],
      ['Bearer ', 401],
      ['Bearer wrong', 401],
      [`Bearer ${wrongSameLength}`, 401],
      [`bearer ${TOKEN}`, 401],
      [`Bearer  ${TOKEN}`, 401],
      [`Basic ${TOKEN}`, 401],
      [`Bearer ${TOKEN.toUpperCase()}`, 401],
      [`Bearer ${TOKEN}`, 200],
    ];
    for (const [auth, status] of table) {
      const headers = auth === undefined ? {} : {Authorization: auth};
      const r = await request(server.port, {path: '/api/desktop/credential', headers});
      assert.equal(r.status, status, String(auth));
      if (status === 401)
        assert.deepEqual(r.json, {error: 'unauthorized'});
      else
        assert.deepEqual(r.json, {credential: CREDENTIAL});
    }
  });

  test('the shell\'s own request gets a plain body and a closed connection', async () => {
    const port = server.port;
    const reply = await rawExchange(
        port,
        `GET /api/desktop/credential HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
            `Authorization: Bearer ${TOKEN}\r\nAccept: application/json\r\n` +
            'Connection: close\r\n\r\n');
    assert.match(reply, /^HTTP\/1\.1 200 /);
    const [head, body] =
        [reply.slice(0, reply.indexOf('\r\n\r\n')), reply.slice(reply.indexOf('\r\n\r\n') + 4)];
    assert.doesNotMatch(head, /transfer-encoding/i);
    assert.match(head, /content-length: \d+/i);
    assert.deepEqual(JSON.parse(body), {credential: CREDENTIAL});

    // The readiness probe, also without "Connection: close".
    for (const extra of ['Connection: close\r\n', '']) {
      const probe =
          await rawExchange(port, `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${extra}\r\n`);
      assert.match(probe, /^HTTP\/1\.1 200 /);
    }
  });

  test('foreign Host names are refused', async () => {
    for (const host of ['evil.example', `evil.example:${server.port}`, '127.0.0.1:1']) {
      const r = await request(server.port, {path: '/', headers: {Host: host}});
      assert.equal(r.status, 421, host);
    }
    const local =
        await request(server.port, {path: '/', headers: {Host: `localhost:${server.port}`}});
    assert.equal(local.status, 200);
  });

  test('only the demo UI itself may change the server credential', async () => {
    const port = server.port;
    const origin = `http://127.0.0.1:${port}`;
    const json = {'Content-Type': 'application/json'};
    const post = (headers, body) => request(port, {
      method: 'POST',
      path: '/api/demo/credential',
      headers: {...hostHeader(port), ...headers},
      body,
    });
    const readBack = async () => (await request(port, {
                                   path: '/api/desktop/credential',
                                   headers: {Authorization: `Bearer ${TOKEN}`}
                                 })).json.credential;

    const refused = [
      [{...json}, '{"credential":"x"}', 403],
      [{...json, Origin: 'http://evil.example'}, '{"credential":"x"}', 403],
      [{...json, Origin: `http://127.0.0.1:${port + 1}`}, '{"credential":"x"}', 403],
      [{...json, Origin: 'null'}, '{"credential":"x"}', 403],
      [{...json, Origin: origin, 'Sec-Fetch-Site': 'cross-site'}, '{"credential":"x"}', 403],
      [{'Content-Type': 'text/plain', Origin: origin}, '{"credential":"x"}', 415],
      [{'Content-Type': 'application/x-www-form-urlencoded', Origin: origin}, 'credential=x', 415],
      [{...json, Origin: origin}, '{"credential":', 400],
      [{...json, Origin: origin}, '{"credential":42}', 400],
      [{...json, Origin: origin}, '[]', 400],
      [{...json, Origin: origin}, JSON.stringify({credential: 'x'.repeat(20000)}), 413],
    ];
    for (const [headers, body, status] of refused) {
      const r = await post(headers, body);
      assert.equal(r.status, status, `${JSON.stringify(headers)} ${body.slice(0, 40)}`);
    }
    assert.equal(await readBack(), CREDENTIAL);

    const getIt = await request(port, {path: '/api/demo/credential', headers: {Origin: origin}});
    assert.equal(getIt.status, 405);

    for (const [value, has] of [
             ['new-one', true], ['  ', false], ['', false], [CREDENTIAL, true]]) {
      const r = await post(
          {...json, Origin: origin, 'Sec-Fetch-Site': 'same-origin'},
          JSON.stringify({credential: value}));
      assert.equal(r.status, 200);
      assert.deepEqual(r.json, {ok: true, hasCredential: has});
      assert.equal(await readBack(), value);
      const state = await request(port, {path: '/api/demo/state'});
      assert.equal(state.json.hasCredential, has);
    }
    const viaLocalhost = await post(
        {...json, Origin: `http://localhost:${port}`}, JSON.stringify({credential: CREDENTIAL}));
    assert.equal(viaLocalhost.status, 200);
  });

  test('neither the token nor the credential reaches the log', () => {
    assert.ok(!server.output().includes(TOKEN));
    assert.ok(!server.output().includes(CREDENTIAL));
    assert.ok(!server.output().includes('new-one'));
  });
});

describe('server lifecycle', () => {
  test('without a credential the endpoint answers an empty one', async (t) => {
    const s = await startServer(SERVER_JS, {env: {MIREVO_WEB_SHELL_TOKEN: TOKEN}});
    t.after(() => s.stop());
    const r = await request(
        s.port, {path: '/api/desktop/credential', headers: {Authorization: `Bearer ${TOKEN}`}});
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, {credential: ''});
  });

  test('without a shell token nobody gets the credential', async (t) => {
    const s = await startServer(SERVER_JS, {env: {MIREVO_WEB_DESKTOP_CREDENTIAL: CREDENTIAL}});
    t.after(() => s.stop());
    for (const auth of ['Bearer ', 'Bearer undefined', 'Bearer']) {
      const r =
          await request(s.port, {path: '/api/desktop/credential', headers: {Authorization: auth}});
      assert.equal(r.status, 401, auth);
    }
  });

  test('SIGTERM and SIGINT end it with exit code 0, also with a client connected', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const s = await startServer(SERVER_JS, {env: {MIREVO_WEB_SHELL_TOKEN: TOKEN}});
      // An idle client that never sends a request must not hold up the exit.
      const idle = net.connect(s.port, '127.0.0.1');
      idle.on('error', () => {});
      await new Promise((res) => idle.on('connect', res));
      const started = Date.now();
      const {code, signal: killedBy} = await s.stop(signal);
      idle.destroy();
      assert.equal(code, 0, signal);
      assert.equal(killedBy, null);
      assert.ok(Date.now() - started < 5000);
    }
  });

  test('it ends itself when the desktop shell is gone', async (t) => {
    const fakeShell = spawn(NODE, ['-e', 'setTimeout(() => {}, 60000)'], {stdio: 'ignore'});
    t.after(() => fakeShell.kill('SIGKILL'));
    const s = await startServer(SERVER_JS, {
      env: {MIREVO_WEB_SHELL_TOKEN: TOKEN, MIREVO_WEB_SHELL_PID: String(fakeShell.pid)},
    });
    t.after(() => s.stop('SIGKILL'));
    fakeShell.kill('SIGKILL');
    await new Promise((res) => fakeShell.on('exit', res));
    const outcome = await Promise.race([
      s.exited,
      new Promise((res) => setTimeout(() => res('still running'), 8000)),
    ]);
    assert.deepEqual(outcome, {code: 0, signal: null});
  });

  test('a bad PORT or a port in use fails with exit code 1', async (t) => {
    const bad = await runNode([SERVER_JS], {env: cleanEnv({PORT: '70000', HOSTNAME: '127.0.0.1'})});
    assert.equal(bad.code, 1);
    const s = await startServer(SERVER_JS);
    t.after(() => s.stop());
    const busy =
        await runNode([SERVER_JS], {env: cleanEnv({PORT: String(s.port), HOSTNAME: '127.0.0.1'})});
    assert.equal(busy.code, 1);
    assert.match(busy.stderr, /EADDRINUSE/);
  });

  test('the page-loaded beacon is answered and noted in a timing log when asked', async (t) => {
    const dir = tempDir(t);
    const logFile = path.join(dir, 'bench.jsonl');
    const plain = await startServer(SERVER_JS);
    t.after(() => plain.stop());
    const timed = await startServer(SERVER_JS, {env: {MIREVO_DEMO_BENCH_LOG: logFile}});
    t.after(() => timed.stop());
    const table = [
      ['POST', 200, {ok: true}],
      ['GET', 405, {error: 'method not allowed'}],
    ];
    for (const s of [plain, timed]) {
      for (const [method, status, json] of table) {
        const r = await request(s.port, {method, path: '/api/demo/loaded'});
        assert.equal(r.status, status, method);
        assert.deepEqual(r.json, json, method);
      }
    }
    assert.equal((await request(timed.port, {path: '/'})).status, 200);

    const lines = fs.readFileSync(logFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => l.event), [
      'start',
      'listening',
      'request',
      'loaded',
      'request',
      'request',
    ]);
    assert.ok(lines.every((l) => l.pid === timed.child.pid));
    const times = lines.map((l) => BigInt(l.t_ns));
    for (let i = 1; i < times.length; ++i) assert.ok(times[i] >= times[i - 1], `line ${i}`);
    assert.ok(BigInt(lines[0].start_ns) <= times[0]);
    assert.equal(lines[1].port, timed.port);
    assert.deepEqual(lines.filter((l) => l.event === 'request').map((l) => [l.method, l.path]), [
      ['POST', '/api/demo/loaded'],
      ['GET', '/api/demo/loaded'],
      ['GET', '/'],
    ]);
  });

  test('the relay host page of the benchmark is served only with the timing log on', async (t) => {
    const dir = tempDir(t);
    const plain = await startServer(SERVER_JS);
    t.after(() => plain.stop());
    const timed =
        await startServer(SERVER_JS, {env: {MIREVO_DEMO_BENCH_LOG: path.join(dir, 'b.jsonl')}});
    t.after(() => timed.stop());
    assert.equal((await request(plain.port, {path: '/bench-relay-host.html'})).status, 404);
    const page = await request(timed.port, {path: '/bench-relay-host.html'});
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.headers['content-security-policy'], /default-src 'self'/);
    assert.doesNotMatch(page.text, /<script/);
  });

  test('the unpacked runtime serves the same UI', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const {answer} = await runUnpacker(payload, path.join(dir, 'root'));
    assert.equal(answer.ok, true);
    const s = await startServer(answer.serverJs, {env: {MIREVO_WEB_SHELL_TOKEN: TOKEN}});
    t.after(() => s.stop());
    for (const p of ['/', '/ui.js', '/pane.html']) {
      assert.equal((await request(s.port, {path: p})).status, 200, p);
    }
    assert.equal((await request(s.port, {path: '/.mirevo-runtime.json'})).status, 404);
  });
});
