// The demo product's local server: serves the demo UI and answers the desktop shell's
// credential requests. Plain Node.js, no packages.
//
// Environment: HOSTNAME (127.0.0.1), PORT (3000; 0 picks a free one), MIREVO_WEB_SHELL_TOKEN
// (the bearer token the shell sends back), MIREVO_WEB_DESKTOP_CREDENTIAL (initial credential),
// MIREVO_WEB_SHELL_PID (the server ends itself when that process is gone), MIREVO_DEMO_BENCH_LOG
// (a file that receives timing lines for the benchmark, and then also serves the benchmark's
// relay host page; off when unset).
// Neither the token nor the credential is ever written to the log.

import {timingSafeEqual} from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const ROOT = path.dirname(fileURLToPath(import.meta.url));
const HOST = (process.env.HOSTNAME ?? '').trim() || '127.0.0.1';
const SHELL_TOKEN = process.env.MIREVO_WEB_SHELL_TOKEN ?? '';
let credential = process.env.MIREVO_WEB_DESKTOP_CREDENTIAL ?? '';
// Nothing this process starts needs them, so keep them out of reach of children.
delete process.env.MIREVO_WEB_SHELL_TOKEN;
delete process.env.MIREVO_WEB_DESKTOP_CREDENTIAL;

const BENCH_LOG = process.env.MIREVO_DEMO_BENCH_LOG ?? '';

// The benchmark's relay host page: nothing of its own (the benchmark installs its listener), so
// the relay is measured without the demo UI's repaints. Served only with the timing log on.
const BENCH_HOST_PATH = '/bench-relay-host.html';
const BENCH_HOST_PAGE = '<!doctype html><meta charset="utf-8"><title>relay host</title>' +
    '<p>benchmark relay host</p>\n';

const MAX_BODY_BYTES = 16 * 1024;
const CSP = 'default-src \'self\'; connect-src \'self\' ipc: http://ipc.localhost; ' +
    'object-src \'none\'; base-uri \'none\'; form-action \'none\'';

const CONTENT_TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'],
  ['.js', 'text/javascript; charset=utf-8'],
  ['.css', 'text/css; charset=utf-8'],
  ['.json', 'application/json; charset=utf-8'],
  ['.svg', 'image/svg+xml'],
  ['.png', 'image/png'],
  ['.ico', 'image/x-icon'],
  ['.txt', 'text/plain; charset=utf-8'],
  ['.woff2', 'font/woff2'],
]);

function log(line) {
  process.stdout.write(`[demo-server] ${line}\n`);
}

// One JSON line per event, stamped with CLOCK_MONOTONIC nanoseconds (the clock of
// process.hrtime), so a benchmark can subtract the time it started the shell.
function benchLog(event, extra = {}) {
  if (!BENCH_LOG) return;
  const line = {event, t_ns: String(process.hrtime.bigint()), pid: process.pid, ...extra};
  try {
    fs.appendFileSync(BENCH_LOG, `${JSON.stringify(line)}\n`);
  } catch {
    // Timing lines are best effort; the product does not depend on them.
  }
}

function parsePort(text) {
  const t = (text ?? '').trim();
  if (t === '') return 3000;
  if (!/^\d{1,5}$/.test(t) || Number(t) > 65535) return null;
  return Number(t);
}

// Every answer has a length and closes the connection: the shell reads until the peer closes.
function send(res, status, type, body, extra = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(body);
  res.writeHead(status, {
    'Content-Type': type,
    'Content-Length': buf.length,
    'Connection': 'close',
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
    'Referrer-Policy': 'no-referrer',
    ...extra,
  });
  res.end(res.req.method === 'HEAD' ? undefined : buf);
}

function sendJson(res, status, value, extra) {
  send(res, status, 'application/json; charset=utf-8', JSON.stringify(value), extra);
}

function tokenMatches(header, token) {
  if (!token || typeof header !== 'string') return false;
  const given = Buffer.from(header, 'utf8');
  const wanted = Buffer.from(`Bearer ${token}`, 'utf8');
  if (given.length !== wanted.length) return false;
  return timingSafeEqual(given, wanted);
}

// The Host/origin form of HOST (IPv6 literals in brackets).
const HOST_NAME = HOST.includes(':') ? `[${HOST}]` : HOST;

function ownOrigins(port) {
  const origins = new Set([`http://${HOST_NAME}:${port}`]);
  if (HOST === '127.0.0.1') origins.add(`http://localhost:${port}`);
  return origins;
}

// Refuses Host names other than our own loopback ones, which keeps DNS-rebound pages out.
function hostAllowed(hostHeader, port) {
  if (typeof hostHeader !== 'string') return false;
  const allowed = new Set([`${HOST_NAME}:${port}`, `127.0.0.1:${port}`, `localhost:${port}`]);
  return allowed.has(hostHeader.toLowerCase());
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        // Answer now and drop the rest; the connection closes after the answer.
        chunks.length = 0;
        reject(Object.assign(new Error('body too large'), {status: 413}));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function handleSetCredential(req, res, port) {
  if (req.method !== 'POST')
    return sendJson(res, 405, {error: 'method not allowed'}, {Allow: 'POST'});
  // Only the demo UI itself may change the credential: same origin, JSON body.
  if (!ownOrigins(port).has(req.headers.origin)) return sendJson(res, 403, {error: 'forbidden'});
  const site = req.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'same-origin') return sendJson(res, 403, {error: 'forbidden'});
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') return sendJson(res, 415, {error: 'expected application/json'});
  let body;
  try {
    body = JSON.parse((await readBody(req)).toString('utf8'));
  } catch (err) {
    return sendJson(res, err.status ?? 400, {error: err.status ? err.message : 'invalid JSON'});
  }
  if (typeof body?.credential !== 'string') {
    return sendJson(res, 400, {error: 'expected {"credential": "<text>"}'});
  }
  credential = body.credential;
  log('server-side credential changed by the demo UI');
  return sendJson(res, 200, {ok: true, hasCredential: credential.trim() !== ''});
}

function serveStatic(req, res, pathname) {
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    return sendJson(res, 405, {error: 'method not allowed'}, {Allow: 'GET, HEAD'});
  }
  let rel;
  try {
    rel = decodeURIComponent(pathname === '/' ? '/index.html' : pathname);
  } catch {
    return sendJson(res, 400, {error: 'bad path'});
  }
  const type = CONTENT_TYPES.get(path.extname(rel).toLowerCase());
  const parts = rel.split('/').filter((p) => p !== '');
  // Only listed file kinds, no dot files (the unpacker's marker) and nothing outside ROOT.
  if (!type || rel.includes('\0') || rel.includes('\\') || parts.some((p) => p.startsWith('.'))) {
    return sendJson(res, 404, {error: 'not found'});
  }
  const file = path.join(ROOT, ...parts);
  if (!file.startsWith(ROOT + path.sep)) return sendJson(res, 404, {error: 'not found'});
  fs.readFile(file, (err, data) => {
    if (err) return sendJson(res, 404, {error: 'not found'});
    const extra = type.startsWith('text/html') ? {'Content-Security-Policy': CSP} : {};
    return send(res, 200, type, data, extra);
  });
}

function handle(req, res, port) {
  let pathname;
  try {
    pathname = new URL(req.url, 'http://localhost').pathname;
  } catch {
    return sendJson(res, 400, {error: 'bad request'});
  }
  benchLog('request', {method: req.method, path: pathname, agent: !!req.headers['user-agent']});
  if (!hostAllowed(req.headers.host, port)) return sendJson(res, 421, {error: 'unknown host'});
  if (pathname === '/api/desktop/credential') {
    if (req.method !== 'GET')
      return sendJson(res, 405, {error: 'method not allowed'}, {Allow: 'GET'});
    if (!tokenMatches(req.headers.authorization, SHELL_TOKEN)) {
      return sendJson(res, 401, {error: 'unauthorized'}, {'WWW-Authenticate': 'Bearer'});
    }
    return sendJson(res, 200, {credential});
  }
  if (pathname === '/api/demo/credential') {
    handleSetCredential(req, res, port).catch(() => {
      if (!res.headersSent) sendJson(res, 500, {error: 'internal error'});
    });
    return undefined;
  }
  if (pathname === '/api/demo/state') {
    return sendJson(res, 200, {
      desktop: process.env.MIREVO_WEB_DESKTOP === '1',
      hasCredential: credential.trim() !== '',
    });
  }
  if (pathname === '/api/demo/loaded') {
    // The demo UI's "page loaded" beacon: nothing to do but note the time.
    if (req.method !== 'POST')
      return sendJson(res, 405, {error: 'method not allowed'}, {Allow: 'POST'});
    benchLog('loaded');
    return sendJson(res, 200, {ok: true});
  }
  if (pathname.startsWith('/api/')) return sendJson(res, 404, {error: 'not found'});
  if (pathname === BENCH_HOST_PATH && BENCH_LOG) {
    return send(res, 200, 'text/html; charset=utf-8', BENCH_HOST_PAGE,
                {'Content-Security-Policy': CSP});
  }
  return serveStatic(req, res, pathname);
}

function main() {
  // performance.now() counts from the process's start.
  const startedNs = process.hrtime.bigint() - BigInt(Math.round(performance.now() * 1e6));
  benchLog('start', {start_ns: String(startedNs)});
  const port = parsePort(process.env.PORT);
  if (port === null) {
    process.stderr.write('[demo-server] PORT must be a number from 0 to 65535\n');
    process.exit(1);
  }
  let boundPort = port;
  const server = http.createServer((req, res) => handle(req, res, boundPort));
  let stopping = false;
  const stop = (why) => {
    if (stopping) return;
    stopping = true;
    log(`stopping (${why})`);
    server.close(() => process.exit(0));
    server.closeAllConnections();
    // Idle keep-alive sockets or a stuck client must not hold up the exit.
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  server.on('error', (err) => {
    process.stderr.write(
        `[demo-server] cannot listen on ${HOST}:${port}: ${err.code ?? err.message}\n`);
    process.exit(1);
  });
  server.listen(port, HOST, () => {
    boundPort = server.address().port;
    benchLog('listening', {port: boundPort});
    log(`listening on http://${HOST_NAME}:${boundPort}`);
  });
  // When the shell is gone without stopping us (a crash), do not linger.
  const shellPid = Number((process.env.MIREVO_WEB_SHELL_PID ?? '').trim());
  if (Number.isSafeInteger(shellPid) && shellPid > 1 && shellPid !== process.pid) {
    setInterval(() => {
      try {
        process.kill(shellPid, 0);
      } catch (err) {
        if (err.code === 'ESRCH') stop('the desktop shell is gone');
      }
    }, 2000).unref();
  }
}

main();
