// Shared helpers for the demo product's tests: temporary payloads, real unpacker and server
// processes, and raw HTTP exchanges.

import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {packRuntime} from '../payload/pack.mjs';

export const DEMO_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const RUNTIME_SRC = path.join(DEMO_DIR, 'runtime');
export const UNPACK_SRC = path.join(DEMO_DIR, 'payload', 'unpack.mjs');
export const NODE = process.execPath;

// A fresh directory removed again when the test ends.
export function tempDir(t, prefix = 'mirevo-demo-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
  return dir;
}

// A payload directory like the installed one: unpack.mjs and runtime.bin.
export function makePayload(dir) {
  const payload = path.join(dir, 'payload');
  fs.mkdirSync(payload, {recursive: true});
  fs.copyFileSync(UNPACK_SRC, path.join(payload, 'unpack.mjs'));
  packRuntime(RUNTIME_SRC, path.join(payload, 'runtime.bin'));
  return payload;
}

// The test's environment without any of the product's own variables.
export function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('MIREVO_WEB_') && k !== 'NODE_TEST_CONTEXT') env[k] = v;
  }
  return {...env, ...extra};
}

export function lastLine(text) {
  const lines = text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
  return lines.length ? lines[lines.length - 1] : '';
}

// Runs a node script to its end and collects its output.
export function runNode(args, {env = cleanEnv(), cwd, node = NODE} = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(node, args, {env, cwd, stdio: ['ignore', 'pipe', 'pipe']});
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    child.on('error', reject);
    child.on('close', (code, signal) => {
      let answer = null;
      try {
        answer = JSON.parse(lastLine(stdout));
      } catch {
        // Left null; the test says what it expected.
      }
      resolve({code, signal, stdout, stderr, answer});
    });
  });
}

export function runUnpacker(payloadDir, root, {extraEnv = {}, args} = {}) {
  const env = cleanEnv({MIREVO_WEB_RUNTIME_ROOT: root, ...extraEnv});
  const argv = args ?? ['--payload-dir', payloadDir, '--json'];
  return runNode([path.join(payloadDir, 'unpack.mjs'), ...argv], {env});
}

// The pid of a process that has certainly ended.
export function deadPid() {
  return spawnSync(NODE, ['-e', '']).pid;
}

// Starts a server script on a free port and waits for its "listening" line.
export function startServer(serverJs, {env = {}, timeoutMs = 10000} = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(NODE, [serverJs], {
      cwd: path.dirname(serverJs),
      env: cleanEnv({PORT: '0', HOSTNAME: '127.0.0.1', ...env}),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    let started = false;
    const exited = new Promise((res) => child.on('exit', (code, signal) => res({code, signal})));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`server did not start:\n${output}`));
    }, timeoutMs);
    const onData = (d) => {
      output += d;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output);
      if (m && !started) {
        started = true;
        clearTimeout(timer);
        resolve({
          port: Number(m[1]),
          child,
          exited,
          output: () => output,
          async stop(signal = 'SIGTERM') {
            if (child.exitCode === null && child.signalCode === null) child.kill(signal);
            return exited;
          },
        });
      }
    };
    child.stdout.setEncoding('utf8').on('data', onData);
    child.stderr.setEncoding('utf8').on('data', onData);
    exited.then(({code}) => {
      if (started) return;
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening:\n${output}`));
    });
  });
}

// One HTTP request with full control over the headers (Host and Origin included).
export function request(port, {method = 'GET', path: p = '/', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req =
        http.request({host: '127.0.0.1', port, method, path: p, headers, agent: false}, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString('utf8');
            let json = null;
            try {
              json = JSON.parse(text);
            } catch {
              // Not JSON; the text is there.
            }
            resolve({status: res.statusCode, headers: res.headers, text, json});
          });
        });
    req.on('error', reject);
    req.end(body);
  });
}

// Writes raw bytes and reads until the server closes, as the desktop shell does.
export function rawExchange(port, text, {timeoutMs = 5000} = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error('the server kept the connection open'));
    }, timeoutMs);
    sock.on('connect', () => sock.write(text));
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    sock.on('end', () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(Buffer.concat(chunks).toString('utf8'));
    });
  });
}
