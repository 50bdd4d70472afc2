// The product's runtime unpacker.
//
//   node unpack.mjs --payload-dir <dir> --json
//       Unpacks <dir>/runtime.bin into <root>/<sha256 prefix>/ unless it is already there and
//       prints one JSON line on stdout: {"ok":true,"serverJs",...} (exit 0) or
//       {"ok":false,"code","message"} (exit 1). Progress goes to stderr.
//   node unpack.mjs --gc --runtime-root <root> --keep <dir>
//       Removes our other runtime directories under <root>; never <dir>; never fails loudly.
//
// root = MIREVO_WEB_RUNTIME_ROOT, else ${XDG_CACHE_HOME:-$HOME/.cache}/mirevo-web/runtime.
// Concurrent runs are kept apart by an O_EXCL lock file in the root that holds the owner's pid.

import {createHash, randomBytes} from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';

export const ARCHIVE_FORMAT = 'mirevo-web-runtime';
export const ARCHIVE_VERSION = 1;
export const MARKER_NAME = '.mirevo-runtime.json';
export const LOCK_NAME = '.mirevo-unpack.lock';
export const ID_LENGTH = 16;
export const DEFAULT_LOCK_WAIT_MS = 30000;

const LOCK_POLL_MS = 100;
// A holder refreshes its lock while it works, so an old lock is abandoned even if its pid
// was reused by an unrelated process.
const LOCK_MAX_AGE_MS = 120000;
const LOCK_REFRESH_MS = 1000;
// Grace for a lock file whose creator has not written its pid yet.
const LOCK_EMPTY_GRACE_MS = 5000;

const ID_RE = new RegExp(`^[0-9a-f]{${ID_LENGTH}}$`);
const SCRATCH_RE = new RegExp(`^\\.([0-9a-f]{${ID_LENGTH}})\\.(tmp|trash)-(\\d+)-[0-9a-f]+$`);

export class UnpackError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const ROOT_UNWRITABLE = new Set(['EACCES', 'EPERM', 'EROFS', 'ENOTDIR']);
const DISK_FULL = new Set(['ENOSPC', 'EDQUOT']);

// Maps a file-system failure while writing under the runtime root to an answer code.
export function classifyWriteError(err) {
  if (err instanceof UnpackError) return err.code;
  if (DISK_FULL.has(err?.code)) return 'disk-full';
  if (ROOT_UNWRITABLE.has(err?.code)) return 'runtime-root-unwritable';
  return 'extract-failed';
}

function asWriteError(err, what) {
  if (err instanceof UnpackError) return err;
  const detail = err?.code ? `${err.code}: ${err.message}` : String(err?.message ?? err);
  return new UnpackError(classifyWriteError(err), `${what}: ${detail}`);
}

function corrupt(message) {
  return new UnpackError('payload-corrupt', message);
}

function envText(name) {
  const value = process.env[name];
  return value === undefined ? '' : value.trim();
}

export function defaultRuntimeRoot() {
  const explicit = envText('MIREVO_WEB_RUNTIME_ROOT');
  if (explicit) return path.resolve(explicit);
  // XDG says a relative XDG_CACHE_HOME is invalid and must be ignored.
  const xdg = envText('XDG_CACHE_HOME');
  const home = envText('HOME') || os.homedir();
  const cache = xdg && path.isAbsolute(xdg) ? xdg : path.join(home, '.cache');
  return path.resolve(cache, 'mirevo-web', 'runtime');
}

export function lockWaitMs() {
  const text = envText('MIREVO_WEB_UNPACK_LOCK_WAIT_MS');
  if (/^\d+$/.test(text)) return Number(text);
  return DEFAULT_LOCK_WAIT_MS;
}

export function archiveDigest(files, data) {
  return createHash('sha256').update(JSON.stringify(files)).update('\n').update(data).digest('hex');
}

function sleepMs(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function validRelativePath(p) {
  if (typeof p !== 'string' || p === '' || p.includes('\0') || p.includes('\\')) return false;
  if (p.startsWith('/')) return false;
  return p.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

// Reads, decompresses and verifies runtime.bin; every defect is "payload-corrupt".
export function readPayload(payloadDir) {
  const file = path.join(payloadDir, 'runtime.bin');
  let packed;
  try {
    packed = fs.readFileSync(file);
  } catch (err) {
    throw corrupt(`cannot read ${file}: ${err.code ?? err.message}`);
  }
  let archive;
  try {
    archive = zlib.brotliDecompressSync(packed);
  } catch (err) {
    throw corrupt(`${file} is not a Brotli stream: ${err.message}`);
  }
  const newline = archive.indexOf(0x0a);
  if (newline < 0) throw corrupt(`${file} has no archive header`);
  let header;
  try {
    header = JSON.parse(archive.subarray(0, newline).toString('utf8'));
  } catch {
    throw corrupt(`${file} has an unreadable archive header`);
  }
  if (header?.format !== ARCHIVE_FORMAT || header.version !== ARCHIVE_VERSION) {
    throw corrupt(`${file} is not a ${ARCHIVE_FORMAT} v${ARCHIVE_VERSION} archive`);
  }
  const {files, entry, sha256} = header;
  if (!Array.isArray(files) || typeof sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(sha256)) {
    throw corrupt(`${file} has an incomplete archive header`);
  }
  const seen = new Set();
  let total = 0;
  for (const f of files) {
    if (!validRelativePath(f?.path) || seen.has(f.path) || !Number.isSafeInteger(f.size) ||
        f.size < 0 || (f.mode !== 0o644 && f.mode !== 0o755)) {
      throw corrupt(`${file} lists an invalid file entry`);
    }
    seen.add(f.path);
    total += f.size;
  }
  // A file may not also be another file's folder, nor take the marker's place.
  for (const p of seen) {
    const parts = p.split('/');
    const clash = parts.slice(1).some((_, i) => seen.has(parts.slice(0, i + 1).join('/')));
    if (clash || p === MARKER_NAME) throw corrupt(`${file} lists clashing file entries`);
  }
  if (typeof entry !== 'string' || !seen.has(entry)) {
    throw corrupt(`${file} does not contain its entry script`);
  }
  const data = archive.subarray(newline + 1);
  if (data.length !== total) {
    throw corrupt(`${file} holds ${data.length} content bytes, its header lists ${total}`);
  }
  if (archiveDigest(files, data) !== sha256) throw corrupt(`${file} fails its SHA-256 check`);
  return {header, data, id: sha256.slice(0, ID_LENGTH)};
}

function readMarker(dir) {
  try {
    const marker = JSON.parse(fs.readFileSync(path.join(dir, MARKER_NAME), 'utf8'));
    return marker && marker.format === ARCHIVE_FORMAT ? marker : null;
  } catch {
    return null;
  }
}

// Complete = the marker (written last) names this archive and every file has its size.
function isComplete(dir, header) {
  const marker = readMarker(dir);
  if (!marker || marker.sha256 !== header.sha256) return false;
  for (const f of header.files) {
    try {
      const st = fs.statSync(path.join(dir, ...f.path.split('/')));
      if (!st.isFile() || st.size !== f.size) return false;
    } catch {
      return false;
    }
  }
  return true;
}

function pidAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

function readLockPid(lockPath) {
  const text = fs.readFileSync(lockPath, 'utf8');
  const m = /^(\d+)\s*$/.exec(text);
  return {text, pid: m ? Number(m[1]) : null};
}

function lockIsStale(lockPath) {
  let info;
  let st;
  try {
    info = readLockPid(lockPath);
    st = fs.statSync(lockPath);
  } catch (err) {
    // Gone already: the next attempt to create it decides.
    if (err.code === 'ENOENT') return {stale: false, gone: true};
    throw err;
  }
  const age = Date.now() - st.mtimeMs;
  if (info.pid === null) return {stale: age > LOCK_EMPTY_GRACE_MS, text: info.text};
  if (info.pid === process.pid) return {stale: false, text: info.text};
  return {stale: !pidAlive(info.pid) || age > LOCK_MAX_AGE_MS, text: info.text};
}

// Removes a stale lock under a short-lived "break" lock, re-checking its content there, so two
// waiters that both saw it stale cannot delete a lock that a third one has just taken.
function breakStaleLock(lockPath, staleText) {
  const breakPath = `${lockPath}.break`;
  let fd;
  try {
    fd = fs.openSync(breakPath, 'wx', 0o644);
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
    try {
      if (Date.now() - fs.statSync(breakPath).mtimeMs > LOCK_EMPTY_GRACE_MS) fs.rmSync(breakPath);
    } catch {
      // Someone else cleaned it up.
    }
    return;
  }
  try {
    fs.closeSync(fd);
    let current = null;
    try {
      current = fs.readFileSync(lockPath, 'utf8');
    } catch {
      // Already gone.
    }
    if (current === staleText) fs.rmSync(lockPath, {force: true});
  } finally {
    fs.rmSync(breakPath, {force: true});
  }
}

function tryCreateLock(lockPath) {
  let fd;
  try {
    fd = fs.openSync(lockPath, 'wx', 0o644);
  } catch (err) {
    if (err.code === 'EEXIST') return false;
    throw err;
  }
  try {
    fs.writeSync(fd, `${process.pid}\n`);
  } catch (err) {
    fs.closeSync(fd);
    fs.rmSync(lockPath, {force: true});
    throw err;
  }
  fs.closeSync(fd);
  return true;
}

export function acquireLock(root, waitMs) {
  const lockPath = path.join(root, LOCK_NAME);
  const deadline = Date.now() + waitMs;
  let announced = false;
  for (;;) {
    if (tryCreateLock(lockPath)) break;
    const state = lockIsStale(lockPath);
    if (state.gone) continue;
    if (state.stale) {
      breakStaleLock(lockPath, state.text);
      continue;
    }
    if (Date.now() >= deadline) {
      throw new UnpackError(
          'lock-timeout',
          `another process still holds ${lockPath} (${state.text.trim() || 'no pid'}) ` +
              `after ${waitMs} ms`);
    }
    if (!announced) {
      process.stderr.write(`[unpack] waiting for ${lockPath}\n`);
      announced = true;
    }
    sleepMs(Math.min(LOCK_POLL_MS, Math.max(1, deadline - Date.now())));
  }
  let lastRefresh = Date.now();
  const ownText = `${process.pid}\n`;
  const release = () => {
    process.removeListener('exit', release);
    try {
      // Only our own lock: a lock taken over as stale belongs to someone else now.
      if (fs.readFileSync(lockPath, 'utf8') === ownText) fs.rmSync(lockPath, {force: true});
    } catch {
      // Nothing left to release.
    }
  };
  process.on('exit', release);
  return {
    path: lockPath,
    refresh() {
      const now = Date.now();
      if (now - lastRefresh < LOCK_REFRESH_MS) return;
      lastRefresh = now;
      try {
        fs.utimesSync(lockPath, now / 1000, now / 1000);
      } catch {
        // A missed refresh only shortens the time others wait.
      }
    },
    release,
  };
}

function scratchName(id, kind) {
  return `.${id}.${kind}-${process.pid}-${randomBytes(4).toString('hex')}`;
}

function removeTree(dir) {
  try {
    fs.rmSync(dir, {recursive: true, force: true, maxRetries: 2});
  } catch (err) {
    process.stderr.write(`[unpack] could not remove ${dir}: ${err.code ?? err.message}\n`);
  }
}

function extractInto(dir, payload, lock) {
  const {header, data} = payload;
  fs.mkdirSync(dir, {mode: 0o755});
  let offset = 0;
  for (const f of header.files) {
    const target = path.join(dir, ...f.path.split('/'));
    fs.mkdirSync(path.dirname(target), {recursive: true, mode: 0o755});
    fs.writeFileSync(target, data.subarray(offset, offset + f.size), {mode: f.mode, flag: 'wx'});
    fs.chmodSync(target, f.mode);
    offset += f.size;
    lock.refresh();
  }
  const marker = {
    format: ARCHIVE_FORMAT,
    version: ARCHIVE_VERSION,
    sha256: header.sha256,
    entry: header.entry,
    files: header.files.length,
  };
  // Written last: a directory without it was never finished.
  const fd = fs.openSync(path.join(dir, MARKER_NAME), 'wx', 0o644);
  try {
    fs.writeSync(fd, `${JSON.stringify(marker)}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function ensureRoot(root) {
  try {
    fs.mkdirSync(root, {recursive: true, mode: 0o755});
  } catch (err) {
    // EEXIST here means a non-folder sits where the root or one of its parents should be.
    if (err.code === 'EEXIST') {
      throw new UnpackError('runtime-root-unwritable', `the runtime root ${root} is not a folder`);
    }
    throw asWriteError(err, `cannot create the runtime root ${root}`);
  }
  let st;
  try {
    st = fs.statSync(root);
  } catch (err) {
    throw asWriteError(err, `cannot use the runtime root ${root}`);
  }
  if (!st.isDirectory()) {
    throw new UnpackError('runtime-root-unwritable', `the runtime root ${root} is not a folder`);
  }
}

export function unpack(payloadDir, root = defaultRuntimeRoot()) {
  const payload = readPayload(payloadDir);
  const runtimeDir = path.join(root, payload.id);
  const answer = (unpacked) => ({
    ok: true,
    serverJs: path.join(runtimeDir, ...payload.header.entry.split('/')),
    runtimeRoot: root,
    runtimeDir,
    unpacked,
  });
  if (isComplete(runtimeDir, payload.header)) return answer(false);

  ensureRoot(root);
  let lock;
  try {
    lock = acquireLock(root, lockWaitMs());
  } catch (err) {
    throw asWriteError(err, `cannot lock the runtime root ${root}`);
  }
  try {
    // Another unpacker may have finished while we waited.
    if (isComplete(runtimeDir, payload.header)) return answer(false);
    if (fs.existsSync(runtimeDir)) {
      // An unfinished or damaged copy: move it out of the way in one step, then delete it.
      const trash = path.join(root, scratchName(payload.id, 'trash'));
      try {
        fs.renameSync(runtimeDir, trash);
      } catch (err) {
        throw asWriteError(err, `cannot replace the damaged runtime ${runtimeDir}`);
      }
      removeTree(trash);
    }
    process.stderr.write(`[unpack] unpacking runtime into ${runtimeDir}\n`);
    const tmp = path.join(root, scratchName(payload.id, 'tmp'));
    try {
      extractInto(tmp, payload, lock);
      fs.renameSync(tmp, runtimeDir);
    } catch (err) {
      removeTree(tmp);
      throw asWriteError(err, `cannot unpack the runtime into ${runtimeDir}`);
    }
    return answer(true);
  } finally {
    lock.release();
  }
}

function sameDir(a, b) {
  if (path.resolve(a) === path.resolve(b)) return true;
  try {
    return fs.realpathSync(a) === fs.realpathSync(b);
  } catch {
    return false;
  }
}

// Removes our other runtimes and leftovers of dead unpackers; reports nothing but stderr notes.
export function gc(root, keep) {
  const removed = [];
  if (!root || !keep) {
    process.stderr.write('[unpack] --gc needs --runtime-root and --keep; nothing removed\n');
    return removed;
  }
  root = path.resolve(root);
  let entries;
  try {
    entries = fs.readdirSync(root, {withFileTypes: true});
  } catch {
    return removed;
  }
  let lock;
  try {
    lock = acquireLock(root, lockWaitMs());
  } catch (err) {
    process.stderr.write(`[unpack] gc skipped: ${err.message}\n`);
    return removed;
  }
  const doomed = [];
  try {
    for (const entry of entries) {
      if (!entry.isDirectory()) continue;
      const full = path.join(root, entry.name);
      if (sameDir(full, keep)) continue;
      if (ID_RE.test(entry.name)) {
        if (!readMarker(full)) continue;
        const trash = path.join(root, scratchName(entry.name, 'trash'));
        try {
          fs.renameSync(full, trash);
          doomed.push(trash);
          removed.push(full);
        } catch (err) {
          process.stderr.write(`[unpack] gc could not move ${full}: ${err.code ?? err.message}\n`);
        }
        continue;
      }
      const scratch = SCRATCH_RE.exec(entry.name);
      if (scratch && !pidAlive(Number(scratch[3]))) {
        doomed.push(full);
        removed.push(full);
      }
    }
  } finally {
    lock.release();
  }
  for (const dir of doomed) removeTree(dir);
  return removed;
}

function parseArgs(argv) {
  const opts = {json: false, gc: false, payloadDir: null, runtimeRoot: null, keep: null};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UnpackError('usage', `${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--json')
      opts.json = true;
    else if (arg === '--gc')
      opts.gc = true;
    else if (arg === '--payload-dir')
      opts.payloadDir = value();
    else if (arg === '--runtime-root')
      opts.runtimeRoot = value();
    else if (arg === '--keep')
      opts.keep = value();
    else
      throw new UnpackError('usage', `unknown argument ${JSON.stringify(arg)}`);
  }
  return opts;
}

function main(argv) {
  let opts;
  try {
    opts = parseArgs(argv);
  } catch (err) {
    if (argv.includes('--gc')) {
      process.stderr.write(`[unpack] ${err.message}\n`);
      return 0;
    }
    process.stdout.write(`${JSON.stringify({ok: false, code: err.code, message: err.message})}\n`);
    return 1;
  }
  if (opts.gc) {
    try {
      for (const dir of gc(opts.runtimeRoot, opts.keep)) {
        process.stderr.write(`[unpack] removed old runtime ${dir}\n`);
      }
    } catch (err) {
      process.stderr.write(`[unpack] gc failed: ${err.message}\n`);
    }
    return 0;
  }
  const payloadDir = path.resolve(opts.payloadDir ?? path.dirname(fileURLToPath(import.meta.url)));
  let result;
  try {
    result = unpack(payloadDir);
  } catch (err) {
    const failure = err instanceof UnpackError ? err : asWriteError(err, 'unpacking failed');
    result = {ok: false, code: failure.code, message: failure.message};
  }
  if (opts.json) {
    process.stdout.write(`${JSON.stringify(result)}\n`);
  } else if (result.ok) {
    process.stdout.write(
        `runtime ready in ${result.runtimeDir}` +
        `${result.unpacked ? ' (unpacked now)' : ''}\nserver: ${result.serverJs}\n`);
  } else {
    process.stdout.write(`unpack failed (${result.code}): ${result.message}\n`);
  }
  return result.ok ? 0 : 1;
}

function invokedDirectly() {
  if (!process.argv[1]) return false;
  try {
    return fs.realpathSync(process.argv[1]) === fs.realpathSync(fileURLToPath(import.meta.url));
  } catch {
    return false;
  }
}

if (invokedDirectly()) process.exitCode = main(process.argv.slice(2));
