// The bench proper, run by bench/run.sh inside Xvfb and a private session: starts the staged
// shell, the floor programs and the demo server alone, interleaved, and prints one table.
// Times come from CLOCK_MONOTONIC on every side: t0exec's exec stamp, the demo server's timing
// log (MIREVO_DEMO_BENCH_LOG) and the window-map watcher.
//
// Environment (run.sh sets it): MIREVO_BENCH_STAGE, MIREVO_BENCH_BIN (driver, xmapwatch),
// MIREVO_BENCH_FLOOR_BIN (t0exec, floor, memsample), MIREVO_BENCH_FLOOR_DIR (bench.html),
// MIREVO_BENCH_WORK (scratch), MIREVO_BENCH_RESULTS (the markdown file), MIREVO_BENCH_RUNS
// (warm start-ups per program, default 7), MIREVO_BENCH_REPS (bridge runs per program, 4).

import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

function need(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (start the bench with bench/run.sh)`);
  return value;
}

const CFG = {
  stage: need('MIREVO_BENCH_STAGE'),
  bin: need('MIREVO_BENCH_BIN'),
  floorBin: need('MIREVO_BENCH_FLOOR_BIN'),
  floorDir: need('MIREVO_BENCH_FLOOR_DIR'),
  work: need('MIREVO_BENCH_WORK'),
  results: need('MIREVO_BENCH_RESULTS'),
  runs: Math.max(5, Number(process.env.MIREVO_BENCH_RUNS ?? 7) || 7),
  reps: Math.max(1, Number(process.env.MIREVO_BENCH_REPS ?? 4) || 4),
  calls: 2000,
  warm: 200,
  relay: 2000,
  settleMs: 2000,
  idleMs: 10000,
};
// The floor's window at the shell's own size, so that paint and memory compare like for like.
const FLOOR_SIZE = '1200x800';
const SHELL = path.join(CFG.stage, 'bin', 'mirevo-web-desktop');
const NODE = path.join(CFG.stage, 'bin', 'node');
const T0EXEC = path.join(CFG.floorBin, 't0exec');
const FLOOR = path.join(CFG.floorBin, 'floor');
const MEMSAMPLE = path.join(CFG.floorBin, 'memsample');
const RUNTIME_ROOT = path.join(CFG.work, 'runtime');
const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], {encoding: 'utf8'}).trim()) || 100;

const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
const nowNs = () => process.hrtime.bigint();
const msBetween = (from, to) => Number(BigInt(to) - BigInt(from)) / 1e6;

function note(text) {
  process.stderr.write(`[bench] ${text}\n`);
}

// ---- processes we start (only these are ever signalled) ----

const started = new Set();

function start(program, args, {env = {}, cwd, stdout = 'ignore', name} = {}) {
  const child = spawn(program, args, {
    cwd,
    env: {...baseEnv(), ...env},
    stdio: ['ignore', stdout === 'pipe' ? 'pipe' : 'ignore', 'pipe'],
  });
  const run = {child, name: name ?? path.basename(program), out: '', err: '', exit: null};
  started.add(run);
  child.stdout?.setEncoding('utf8').on('data', (d) => (run.out += d));
  child.stderr.setEncoding('utf8').on('data', (d) => {
    run.err += d;
    if (run.err.length > 200000) run.err = run.err.slice(-100000);
  });
  run.exited = new Promise((res) => child.on('exit', (code, signal) => {
    run.exit = {code, signal, at: nowNs()};
    started.delete(run);
    res(run.exit);
  }));
  child.on('error', (error) => {
    run.err += String(error);
  });
  return run;
}

async function stop(run, signal = 'SIGTERM', timeoutMs = 15000) {
  if (run.exit) return run.exit;
  run.child.kill(signal);
  const outcome = await Promise.race([run.exited, sleep(timeoutMs).then(() => null)]);
  if (outcome) return outcome;
  run.child.kill('SIGKILL');
  return {...(await run.exited), forced: true};
}

function stopAll() {
  for (const run of started) run.child.kill('SIGKILL');
}

// The environment without the product's own variables, so nothing leaks into the runs.
function baseEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('MIREVO_WEB_') && !k.startsWith('ANCHOR_') && !k.startsWith('MIREVO_DEMO_') &&
        k !== 'MIREVO_BENCH_TRACE') {
      env[k] = v;
    }
  }
  return env;
}

// ---- small readers ----

async function waitFor(check, timeoutMs, pollMs = 10) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) return null;
    await sleep(pollMs);
  }
}

function readLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  const lines = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try {
      lines.push(JSON.parse(line));
    } catch {
      // A line being written; read again on the next poll.
    }
  }
  return lines;
}

function readT0(file) {
  try {
    const [t0, pid] = fs.readFileSync(file, 'utf8').trim().split(/\s+/);
    return t0 ? {t0: BigInt(t0), pid: Number(pid)} : null;
  } catch {
    return null;
  }
}

function anchors(text, event) {
  const found = [];
  for (const line of text.split('\n')) {
    if (!line.startsWith('ANCHOR ')) continue;
    try {
      const value = JSON.parse(line.slice(7));
      if (value.event === event) found.push(value);
    } catch {
      // not ours
    }
  }
  return found;
}

function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return {utime: Number(f[11]), stime: Number(f[12])};
  } catch {
    return null;
  }
}

function ctxSwitches(pid) {
  let voluntary = 0;
  let involuntary = 0;
  let threads = 0;
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  for (const tid of tasks) {
    try {
      const text = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      voluntary += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(text)?.[1] ?? 0);
      involuntary += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(text)?.[1] ?? 0);
      threads++;
    } catch {
      // the thread ended meanwhile
    }
  }
  return {voluntary, involuntary, threads};
}

function childrenOf(root) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const text = fs.readFileSync(`/proc/${entry}/status`, 'utf8');
      parent.set(Number(entry), Number(/PPid:\s+(\d+)/.exec(text)?.[1] ?? 0));
    } catch {
      // gone
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, ppid] of parent) {
      if (!tree.has(pid) && tree.has(ppid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  tree.delete(root);
  return [...tree];
}

function commName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// One memsample snapshot of the tree under `root` (the stop file exists: one sample only).
async function memTree(root) {
  const stopFile = path.join(CFG.work, 'memsample.stop');
  fs.writeFileSync(stopFile, '');
  const run = start(MEMSAMPLE, [String(root), stopFile, '10'], {stdout: 'pipe'});
  await run.exited;
  try {
    return JSON.parse(run.out.trim().split('\n').at(-1)).last;
  } catch {
    throw new Error(`memsample gave no snapshot: ${run.out}${run.err}`);
  }
}

// Sums of a memtree snapshot: the UI process with the WebKit processes, and the rest apart.
function memSums(snapshot, root, serverPid) {
  const sums = {
    ui: zeroMem(),
    webkit: zeroMem(),
    web: zeroMem(),
    server: zeroMem(),
    other: zeroMem(),
    procs: snapshot.procs
  };
  for (const p of snapshot.procs) {
    let group = 'other';
    if (p.pid === root)
      group = 'ui';
    else if (p.pid === serverPid)
      group = 'server';
    else if (p.name.startsWith('WebKit'))
      group = 'webkit';
    addMem(sums[group], p);
    if (p.name.startsWith('WebKitWebProcess')) addMem(sums.web, p);
  }
  sums.uiWebkit = zeroMem();
  addMem(sums.uiWebkit, sums.ui);
  addMem(sums.uiWebkit, sums.webkit);
  return sums;
}

function zeroMem() {
  return {hwm_kb: 0, rss_kb: 0, pss_kb: 0};
}

function addMem(into, p) {
  into.hwm_kb += p.hwm_kb;
  into.rss_kb += p.rss_kb;
  into.pss_kb += Math.max(0, p.pss_kb);
}

function cpuSnapshot(pids) {
  const out = {};
  for (const pid of pids) {
    const stat = procStat(pid);
    if (stat) out[pid] = {...stat, ctx: ctxSwitches(pid)};
  }
  return out;
}

// CPU milliseconds and wake-ups of each pid between two snapshots.
function cpuDelta(before, after, pid) {
  const a = before[pid];
  const b = after[pid];
  if (!a || !b) return null;
  return {
    cpu_ms: ((b.utime + b.stime - a.utime - a.stime) * 1000) / CLK_TCK,
    voluntary: b.ctx && a.ctx ? b.ctx.voluntary - a.ctx.voluntary : null,
    involuntary: b.ctx && a.ctx ? b.ctx.involuntary - a.ctx.involuntary : null,
  };
}

function sumDeltas(before, after, pids) {
  const total = {cpu_ms: 0, voluntary: 0};
  for (const pid of pids) {
    const d = cpuDelta(before, after, pid);
    if (!d) continue;
    total.cpu_ms += d.cpu_ms;
    total.voluntary += d.voluntary ?? 0;
  }
  return total;
}

async function measureIdle(root, serverPid) {
  const kids = childrenOf(root);
  const webkit = kids.filter((pid) => commName(pid).startsWith('WebKit'));
  const all = [root, ...kids];
  const before = cpuSnapshot(all);
  await sleep(CFG.idleMs);
  const after = cpuSnapshot(all);
  return {
    seconds: CFG.idleMs / 1000,
    ui: cpuDelta(before, after, root),
    webkit: sumDeltas(before, after, webkit),
    server: serverPid ? cpuDelta(before, after, serverPid) : null,
  };
}

// ---- the window-map watcher and a recorder for the floor's own page ----

function startMapWatch() {
  const run = start(path.join(CFG.bin, 'mirevo-bench-xmapwatch'), [], {stdout: 'pipe'});
  return {
    run,
    ready: () => waitFor(() => run.out.startsWith('ready'), 10000),
    // The first top-level window called `title` mapped after `t0`.
    firstMap(title, t0) {
      for (const line of run.out.split('\n')) {
        const m = /^map (\d+) \d+ (.*)$/.exec(line);
        if (m && m[2] === title && BigInt(m[1]) > t0) return BigInt(m[1]);
      }
      return null;
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Serves the floor's bench.html and takes its "/loaded" report.
function startRecorder() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/bench.html') {
      const body = fs.readFileSync(path.join(CFG.floorDir, 'bench.html'));
      res.writeHead(
          200, {'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length});
      return res.end(body);
    }
    res.writeHead(url.pathname === '/loaded' ? 204 : 404, {'Cache-Control': 'no-store'});
    return res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the runs ----

let mapWatch;
let floorServer;  // the demo server the floor loads from: {run, port, log}
let serverJs;

function serverPhases(lines, t0) {
  const start = lines.find((l) => l.event === 'start');
  const listening = lines.find((l) => l.event === 'listening');
  const probe = lines.find((l) => l.event === 'request' && !l.agent);
  const page = lines.find((l) => l.event === 'request' && l.agent && l.path === '/');
  const loaded = lines.find((l) => l.event === 'loaded');
  const since = (l, key = 't_ns') => (l ? msBetween(t0, l[key]) : null);
  return {
    server_process: since(start, 'start_ns'),
    server_listening: since(listening),
    server_first_request: since(probe),
    page_requested: since(page),
    loaded: since(loaded),
    server_pid: start?.pid ?? null,
  };
}

// The shell's own phase stamps (MIREVO_BENCH_TRACE=1): "[bench] <phase> <ns>" on stderr; the
// first stamp of each phase, in milliseconds since exec.
function tracePhases(text, t0) {
  const phases = {};
  for (const line of text.split('\n')) {
    const m = /^\[bench\] ([a-z_]+) (\d+)$/.exec(line);
    if (m && !(m[1] in phases)) phases[m[1]] = msBetween(t0, m[2]);
  }
  return phases;
}

async function shellRun(tag, {idle = false} = {}) {
  const log = path.join(CFG.work, `shell-${tag}.jsonl`);
  const t0File = path.join(CFG.work, `shell-${tag}.t0`);
  const run = start(T0EXEC, [SHELL], {
    name: `shell ${tag}`,
    env: {
      MIREVO_WEB_RUNTIME_ROOT: RUNTIME_ROOT,
      MIREVO_DEMO_BENCH_LOG: log,
      MIREVO_BENCH_TRACE: '1',
      ANCHOR_T0_FILE: t0File,
    },
  });
  const loaded = await waitFor(() => readLines(log).find((l) => l.event === 'loaded'), 60000);
  const anchor = readT0(t0File);
  if (!loaded || !anchor) {
    await stop(run, 'SIGKILL');
    throw new Error(`shell ${tag}: the demo UI did not load within 60 s\n${run.err.slice(-3000)}`);
  }
  const result = {tag, ...serverPhases(readLines(log), anchor.t0), trace: tracePhases(run.err, anchor.t0)};
  const mapped = await waitFor(() => mapWatch.firstMap('mirevo-web', anchor.t0), 2000);
  result.window_mapped = mapped ? msBetween(anchor.t0, mapped) : null;

  await sleep(CFG.settleMs);
  result.mem = memSums(await memTree(run.child.pid), run.child.pid, result.server_pid);
  if (idle) result.idle = await measureIdle(run.child.pid, result.server_pid);

  const termAt = nowNs();
  const exit = await stop(run, 'SIGTERM');
  result.exit =
      {code: exit.code, signal: exit.signal, forced: !!exit.forced, ms: msBetween(termAt, exit.at)};
  result.server_left = result.server_pid ?
      await waitFor(() => !procStat(result.server_pid), 3000).then((gone) => !gone) :
      null;
  return result;
}

async function floorRun(tag, {idle = false} = {}) {
  const t0File = path.join(CFG.work, `floor-${tag}.t0`);
  const before = readLines(floorServer.log).length;
  const settle = idle ? CFG.settleMs + CFG.idleMs + 1500 : CFG.settleMs;
  const url = `http://127.0.0.1:${floorServer.port}/`;
  const env = {ANCHOR_T0_FILE: t0File, ANCHOR_SIZE: FLOOR_SIZE};
  const run = start(
      T0EXEC, [FLOOR, url, '2000', '200', 'scheme', String(settle), '0'],
      {name: `floor ${tag}`, stdout: 'pipe', env});
  const fresh = () => readLines(floorServer.log).slice(before);
  const loaded = await waitFor(() => fresh().find((l) => l.event === 'loaded'), 60000);
  const anchor = readT0(t0File);
  if (!loaded || !anchor) {
    await stop(run, 'SIGKILL');
    throw new Error(`floor ${tag}: the demo UI did not load within 60 s\n${run.err.slice(-3000)}`);
  }
  const page = fresh().find((l) => l.event === 'request' && l.agent && l.path === '/');
  const result = {
    tag,
    page_requested: page ? msBetween(anchor.t0, page.t_ns) : null,
    loaded: msBetween(anchor.t0, loaded.t_ns),
  };
  const mapped = await waitFor(() => mapWatch.firstMap('floor', anchor.t0), 2000);
  result.window_mapped = mapped ? msBetween(anchor.t0, mapped) : null;
  if (idle) {
    await sleep(CFG.settleMs);
    result.idle = await measureIdle(run.child.pid, null);
  }
  const exit = await Promise.race([run.exited, sleep(settle + 20000).then(() => null)]);
  if (!exit) await stop(run, 'SIGKILL');
  const load = anchors(run.out, 'load')[0];
  const mem = anchors(run.out, 'mem').find((m) => m.data.label === 'after_load');
  result.load_finished = load?.exec_to_load_finished_ms ?? null;
  result.floor_phases = load?.phases_since_exec_ms ?? null;
  if (mem) result.mem = memSums(mem.data, run.child.pid, null);
  return result;
}

// The demo server alone: exec of `node server.mjs` to its first answer, probed every 2 ms.
async function serverRun(tag) {
  const port = await freePort();
  const log = path.join(CFG.work, `server-${tag}.jsonl`);
  const t0File = path.join(CFG.work, `server-${tag}.t0`);
  const run = start(T0EXEC, [NODE, serverJs], {
    name: `server ${tag}`,
    cwd: path.dirname(serverJs),
    env: {
      PORT: String(port),
      HOSTNAME: '127.0.0.1',
      MIREVO_DEMO_BENCH_LOG: log,
      ANCHOR_T0_FILE: t0File
    },
  });
  const answered = await probeUntilAnswered(port, 20000);
  const anchor = readT0(t0File);
  await stop(run);
  if (!answered || !anchor) throw new Error(`server ${tag} never answered\n${run.err}`);
  const lines = readLines(log);
  const phases = serverPhases(lines, anchor.t0);
  return {tag, ...phases, answered: msBetween(anchor.t0, answered)};
}

function probeOnce(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    socket.on(
        'connect',
        () => socket.write(
            `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
            'Connection: close\r\n\r\n'));
    socket.setEncoding('utf8').on('data', (d) => {
      reply += d;
      if (reply.startsWith('HTTP/')) {
        socket.destroy();
        resolve(nowNs());
      }
    });
    socket.on('error', () => resolve(null));
    socket.on('close', () => resolve(null));
  });
}

async function probeUntilAnswered(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const at = await probeOnce(port);
    if (at) return at;
    await sleep(2);
  }
  return null;
}

// The unpacker alone on an unpacked runtime, as the shell runs it on every start.
async function unpackRun(tag) {
  const t0 = nowNs();
  const run = start(
      NODE,
      [
        path.join(CFG.stage, 'lib', 'mirevo-web', 'payload', 'unpack.mjs'), '--payload-dir',
        path.join(CFG.stage, 'lib', 'mirevo-web', 'payload'), '--json'
      ],
      {name: `unpack ${tag}`, env: {MIREVO_WEB_RUNTIME_ROOT: RUNTIME_ROOT}});
  const exit = await run.exited;
  if (exit.code !== 0) throw new Error(`unpacker ${tag} failed: ${run.err}`);
  return {tag, ms: msBetween(t0, exit.at)};
}

async function driverRun(tag) {
  const out = path.join(CFG.work, `driver-${tag}.json`);
  const run = start(
      T0EXEC,
      [
        path.join(CFG.bin, 'mirevo-bench-driver'), '--stage', CFG.stage, '--script',
        path.join(HERE, 'page-bench.js'), '--out', out, '--calls', String(CFG.calls), '--warm',
        String(CFG.warm), '--relay', String(CFG.relay)
      ],
      {
        name: `driver ${tag}`,
        env: {
          MIREVO_WEB_RUNTIME_ROOT: RUNTIME_ROOT,
          // Also makes the demo server serve the bench's relay host page.
          MIREVO_DEMO_BENCH_LOG: path.join(CFG.work, `driver-${tag}.jsonl`),
        },
      });
  const exit = await Promise.race([run.exited, sleep(420000).then(() => null)]);
  if (!exit) await stop(run, 'SIGKILL');
  let result;
  try {
    result = JSON.parse(fs.readFileSync(out, 'utf8'));
  } catch {
    throw new Error(`driver ${tag} wrote no result\n${run.err.slice(-3000)}`);
  }
  if (!result.ok) throw new Error(`driver ${tag}: ${result.error}\n${run.err.slice(-3000)}`);
  return {tag, ...result};
}

async function floorBenchRun(tag, recorderPort) {
  const url = `http://127.0.0.1:${recorderPort}/bench.html?run=${tag}&mode=floor`;
  const run = start(
      T0EXEC,
      [
        FLOOR, url, String(CFG.calls), String(CFG.warm), 'scheme,handler', String(CFG.settleMs), '1'
      ],
      {name: `floor bench ${tag}`, stdout: 'pipe', env: {ANCHOR_SIZE: FLOOR_SIZE}});
  const exit = await Promise.race([run.exited, sleep(240000).then(() => null)]);
  if (!exit) await stop(run, 'SIGKILL');
  const bench = anchors(run.out, 'bench')[0];
  if (!bench || bench.page.error) {
    throw new Error(
        `floor bench ${tag} gave no figures\n${run.out.slice(-2000)}${run.err.slice(-2000)}`);
  }
  return {tag, page: bench.page.results, native: bench.native_interarrival};
}

// ---- statistics and the table ----

function median(values) {
  const s = values.filter((v) => typeof v === 'number' && Number.isFinite(v)).sort((a, b) => a - b);
  if (!s.length) return null;
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

function spread(values) {
  const s = values.filter((v) => typeof v === 'number' && Number.isFinite(v));
  return s.length ? [Math.min(...s), Math.max(...s)] : null;
}

const pick = (list, f) => list.map((x) => {
  try {
    return f(x);
  } catch {
    return null;
  }
});

function fmt(value, digits = 1) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  // "+ 0" turns a rounded -0 into 0.
  return (Number(value.toFixed(digits)) + 0).toFixed(digits);
}

function ms(list, f, {range = true, digits = 1} = {}) {
  const values = pick(list, f);
  const m = median(values);
  if (m === null) return {value: null, text: '—'};
  const r = spread(values);
  const text = range && values.length > 1 ?
      `${fmt(m, digits)} ms (${fmt(r[0], 0)}–${fmt(r[1], 0)})` :
      `${fmt(m, digits)} ms`;
  return {value: m, text};
}

function mb(list, f) {
  const m = median(pick(list, f));
  return {value: m, text: m === null ? '—' : `${fmt(m / 1024)} MB`};
}

function plain(value, unit = '', digits = 0) {
  return {value, text: typeof value === 'number' ? `${fmt(value, digits)}${unit}` : '—'};
}

function ratio(a, b) {
  if (typeof a?.value !== 'number' || typeof b?.value !== 'number' || b.value <= 0) return '—';
  return `${(a.value / b.value).toFixed(2)}×`;
}

function buildTable(r) {
  const rows = [];
  const row = (metric, shell, floor = {text: '—'}, withRatio = true) =>
      rows.push([metric, shell.text, floor.text, withRatio ? ratio(shell, floor) : '—']);
  const section = (title) => rows.push([`**${title}**`, '', '', '']);
  const S = r.shell;
  const F = r.floor;
  const V = r.server;

  section(`Start-up, warm (median of ${S.length}; range)`);
  row('exec → demo UI load event (beacon at the server)', ms(S, (x) => x.loaded),
      ms(F, (x) => x.loaded));
  row('exec → window mapped', ms(S, (x) => x.window_mapped), ms(F, (x) => x.window_mapped));
  row('exec → demo server process started (floor column: node server.mjs alone)',
      ms(S, (x) => x.server_process), ms(V, (x) => x.server_process), false);
  row('demo server: process start → listening', ms(S, (x) => x.server_listening - x.server_process),
      ms(V, (x) => x.server_listening - x.server_process));
  row('demo server: listening → first HTTP request answered (shell: readiness probe; alone: 2 ms probe)',
      ms(S, (x) => x.server_first_request - x.server_listening),
      ms(V, (x) => x.server_first_request - x.server_listening), false);
  row('exec → demo server answers its first HTTP request', ms(S, (x) => x.server_first_request),
      ms(V, (x) => x.server_first_request));
  row('first answer → host page requests the UI (navigation)',
      ms(S, (x) => x.page_requested - x.server_first_request), undefined, false);
  row('UI requested → load event (page load proper)', ms(S, (x) => x.loaded - x.page_requested),
      ms(F, (x) => x.loaded - x.page_requested));
  row('unpacker alone on the unpacked runtime (runs on every start)', ms(r.unpack, (x) => x.ms),
      undefined, false);

  // The road from exec, phase by phase: the shell's own stamps (MIREVO_BENCH_TRACE=1), the demo
  // server's log and the window-map watcher, all on CLOCK_MONOTONIC.
  section(`Start-up road, warm: milliseconds since exec (median of ${S.length}; range)`);
  const T = (name) => (x) => x.trace[name];
  const at = (label, f, floor) => row(label, ms(S, f), floor ?? {text: '—'}, !!floor);
  at('main() entered (loader, static initialisers)', T('main'));
  at('application built (context, GTK and WebKit initialised)', T('application_built'));
  at('setup hook starts', T('setup_hook_start'));
  at('main window and host page created', T('main_window_created'));
  at('setup hook ends (start-up run handed to the pool)', T('setup_hook_end'));
  at('window mapped', (x) => x.window_mapped, ms(F, (x) => x.window_mapped));
  at('start-up run starts (pool thread)', T('startup_run_start'));
  at('unpacker spawned', T('unpacker_spawn'));
  at('unpacker exited (answer read)', T('unpacker_exit'));
  at('credential read starts (Secret Service over D-Bus)', T('credential_read_start'));
  at('credential read ends', T('credential_read_end'));
  at('server spawned', T('server_spawn'));
  at('server process running (its own first stamp)', (x) => x.server_process);
  at('server listening (its own line)', (x) => x.server_listening);
  at('first probe answered (at the server)', (x) => x.server_first_request);
  at('readiness seen by the shell', T('server_ready'));
  at('navigation of the host page starts', T('navigation_start'));
  at('UI requested by the host page', (x) => x.page_requested, ms(F, (x) => x.page_requested));
  at('UI load event (beacon at the server)', (x) => x.loaded, ms(F, (x) => x.loaded));
  section('Start-up road, warm: length of each step (median)');
  const span = (label, from, to) =>
      row(label, ms(S, (x) => to(x) - from(x)), undefined, false);
  span('unpacker: spawn → exit', T('unpacker_spawn'), T('unpacker_exit'));
  span('credential read', T('credential_read_start'), T('credential_read_end'));
  // The credential is read while the unpacker runs: the spawn waits for the later of the two.
  span('unpacker\'s answer and credential → server spawn (port choice)',
       (x) => Math.max(x.trace.unpacker_exit, x.trace.credential_read_end), T('server_spawn'));
  span('server spawn → listening', T('server_spawn'), (x) => x.server_listening);
  span('listening → first probe answered', (x) => x.server_listening,
       (x) => x.server_first_request);
  span('readiness seen → UI requested (navigation)', T('server_ready'), (x) => x.page_requested);
  row('cold start (fresh runtime root, unpacks): exec → load event', plain(r.cold.loaded, ' ms', 1),
      undefined, false);
  row('SIGTERM → exit (code 0, server stopped)', ms(S, (x) => x.exit.ms), undefined, false);

  const D = r.driver;
  const B = r.floorBench;
  section(
      `Command round trip from the page (${CFG.calls} awaited calls after ${CFG.warm}; ` +
      `median of ${D.length} runs)`);
  row('plain page: mean per call from the total (shell: pane_layout_is_native; floor: ipc:// POST)',
      ms(D, (x) => x.round_trip_plain_page.mean_from_total_ms, {range: false, digits: 3}),
      ms(B, (x) => x.page.scheme.mean_from_total_ms, {range: false, digits: 3}));
  row('plain page: per call median (1 ms clock)',
      ms(D, (x) => x.round_trip_plain_page.median_ms, {range: false, digits: 2}),
      ms(B, (x) => x.page.scheme.median_ms, {range: false, digits: 2}));
  row('plain page: per call p99 (1 ms clock)',
      ms(D, (x) => x.round_trip_plain_page.p99_ms, {range: false, digits: 2}),
      ms(B, (x) => x.page.scheme.p99_ms, {range: false, digits: 2}));
  row('demo UI page: mean per call from the total',
      ms(D, (x) => x.round_trip.mean_from_total_ms, {range: false, digits: 3}), undefined, false);
  row('floor, native inter-arrival median / p99: ipc:// scheme', {text: '—'}, {
    text: `${fmt(median(pick(B, (x) => x.native.scheme.median_ms)), 3)} / ` +
        `${fmt(median(pick(B, (x) => x.native.scheme.p99_ms)), 3)} ms`
  },
      false);
  row('floor, message handler with reply: mean from total', {text: '—'},
      ms(B, (x) => x.page.handler.mean_from_total_ms, {range: false, digits: 3}), false);

  section(`Pane relay, pane → host (${CFG.relay} pane_relay_to_host per run, all delivered ` +
          `in order; median of ${D.length} runs)`);
  const rate = (label, f) => row(label, plain(median(pick(D, f)), '/s'), undefined, false);
  rate('cheap host page (count and acknowledge only): awaited one by one',
       (x) => x.relay.cheap_host.awaited.delivered_per_s);
  rate('cheap host page: sent without awaiting', (x) => x.relay.cheap_host.not_awaited.delivered_per_s);
  rate('demo host page (repaints on every envelope): awaited one by one',
       (x) => x.relay.demo_host.awaited.delivered_per_s);
  rate('demo host page: sent without awaiting', (x) => x.relay.demo_host.not_awaited.delivered_per_s);
  row('host → pane → host echo through the demo pane, mean (200 sequential)',
      ms(D, (x) => x.relay.echo.mean_from_total_ms, {range: false, digits: 2}), undefined, false);

  // The floor column here is WebKit's own cost: the same bodies to a command the policy refuses
  // before a byte is read. Target: within 1.5× of it.
  const bodies = D[0]?.stall?.refused_before_reading?.sender;
  section(`Main thread under large bodies: a probe pane's pane_relay_to_host round trip while ` +
          `another pane posts ${bodies?.count ?? 4} × ${fmt((bodies?.bytes ?? 0) / 1e6)} MB at ` +
          `once (floor column: the same bodies refused by the policy before reading; median of ` +
          `${D.length} runs)`);
  const stall = (x, name) => x.stall?.[name];
  const probeMax = (name) => ms(D, (x) => stall(x, name)?.probe?.max_ms);
  const loopGap = (name) => ms(D, (x) => stall(x, name)?.main_loop_longest_gap_ms);
  row('longest probe round trip, no bodies (the probe alone)', probeMax('quiet'), undefined, false);
  row('longest probe round trip: bodies read, decoded, refused (PANE_RELAY_UNBOUND)',
      probeMax('decoded_unbound'), probeMax('refused_before_reading'));
  row('longest probe round trip: bodies read, decoded, written back to the host page',
      probeMax('decoded_written_back'), probeMax('refused_before_reading'));
  row('longest gap of the shell\'s main loop (1 ms timer), no bodies', loopGap('quiet'),
      undefined, false);
  row('longest main-loop gap: bodies read, decoded, refused', loopGap('decoded_unbound'),
      loopGap('refused_before_reading'));
  row('longest main-loop gap: bodies read, decoded, written back', loopGap('decoded_written_back'),
      loopGap('refused_before_reading'));
  row('all bodies answered: read, decoded, refused',
      ms(D, (x) => stall(x, 'decoded_unbound')?.sender?.ms),
      ms(D, (x) => stall(x, 'refused_before_reading')?.sender?.ms));
  row('all bodies answered: written back to the host page',
      ms(D, (x) => stall(x, 'decoded_written_back')?.sender?.ms),
      ms(D, (x) => stall(x, 'refused_before_reading')?.sender?.ms));
  // The host page takes nothing for a while (its script runs without a break) while the sender
  // pane relays envelopes to it, 4 at a time; all must arrive, in order, once it thaws.
  for (const [name, what] of [['frozen_host_16mb', '46 × 15.9 MB'], ['frozen_host_1mb', '400 × 1 MB']]) {
    row(`host page frozen 6 s while a pane relays ${what} to it, 4 at a time: longest probe ` +
        'round trip', probeMax(name), undefined, false);
    row(`host page frozen, ${what}: growth of its web process while frozen (VmRSS)`,
        plain(median(pick(D, (x) => stall(x, name)?.host_growth_mb)), ' MB'), undefined, false);
    row(`host page frozen, ${what}: envelopes answered while frozen (then the sender waits)`,
        plain(median(pick(D, (x) => stall(x, name)?.answered_while_frozen))), undefined, false);
    row(`host page frozen, ${what}: thaw → last envelope delivered (all, in order)`,
        ms(D, (x) => stall(x, name)?.thaw_to_last_ms), undefined, false);
  }

  section('Resident memory, 2 s after the UI loaded (sums over processes; median)');
  row('VmRSS: UI process + WebKit processes', mb(S, (x) => x.mem.uiWebkit.rss_kb),
      mb(F, (x) => x.mem.uiWebkit.rss_kb));
  row('VmHWM: UI process + WebKit processes', mb(S, (x) => x.mem.uiWebkit.hwm_kb),
      mb(F, (x) => x.mem.uiWebkit.hwm_kb));
  row('Pss: UI process + WebKit processes', mb(S, (x) => x.mem.uiWebkit.pss_kb),
      mb(F, (x) => x.mem.uiWebkit.pss_kb));
  row('Pss: UI process alone (shell / floor)', mb(S, (x) => x.mem.ui.pss_kb),
      mb(F, (x) => x.mem.ui.pss_kb));
  row('Pss: WebKitWebProcess', mb(S, (x) => x.mem.web.pss_kb), mb(F, (x) => x.mem.web.pss_kb));
  row('Pss: demo server (node; floor column: the same server run alone)',
      mb(S, (x) => x.mem.server.pss_kb), mb([r.floorServerMem], (x) => x.pss_kb));

  const I = r.idle;
  section(`Idle, ${CFG.idleMs / 1000} s with the UI shown`);
  row('CPU time of the UI process (utime+stime, 10 ms ticks)', plain(I.shell.ui?.cpu_ms, ' ms'),
      plain(I.floor.ui?.cpu_ms, ' ms'));
  row('voluntary context switches of the UI process (all threads)', plain(I.shell.ui?.voluntary),
      plain(I.floor.ui?.voluntary));
  row('CPU time of the WebKit processes', plain(I.shell.webkit?.cpu_ms, ' ms'),
      plain(I.floor.webkit?.cpu_ms, ' ms'));
  row('CPU time / wake-ups of the demo server',
      {text: `${fmt(I.shell.server?.cpu_ms, 0)} ms / ${fmt(I.shell.server?.voluntary, 0)}`},
      undefined, false);
  return rows;
}

function renderTable(rows) {
  const head = ['metric', 'shell', 'floor', 'ratio'];
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`];
  for (const r of rows) lines.push(`| ${r.join(' | ')} |`);
  return lines.join('\n');
}

function cpuModel() {
  const m = /^model name\s*:\s*(.+)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'));
  return m ? m[1].trim() : os.cpus()[0]?.model ?? 'unknown';
}

// ---- main ----

async function main() {
  fs.rmSync(CFG.work, {recursive: true, force: true});
  fs.mkdirSync(CFG.work, {recursive: true});
  mapWatch = startMapWatch();
  if (!(await mapWatch.ready()))
    throw new Error(`the window-map watcher did not start\n${mapWatch.run.err}`);
  const recorder = await startRecorder();
  const results = {shell: [], floor: [], server: [], unpack: []};
  const began = Date.now();
  const loadBefore = os.loadavg();

  note('cold start (fresh runtime root)');
  results.cold = await shellRun('cold');
  const dirs = fs.readdirSync(RUNTIME_ROOT).map((d) => path.join(RUNTIME_ROOT, d, 'server.mjs'));
  serverJs = dirs.find((f) => fs.existsSync(f));
  if (!serverJs) throw new Error('no unpacked server.mjs after the cold start');

  const floorPort = await freePort();
  const floorLog = path.join(CFG.work, 'floor-server.jsonl');
  const floorRunServer = start(NODE, [serverJs], {
    name: 'floor demo server',
    cwd: path.dirname(serverJs),
    env: {PORT: String(floorPort), HOSTNAME: '127.0.0.1', MIREVO_DEMO_BENCH_LOG: floorLog},
  });
  if (!(await probeUntilAnswered(floorPort, 20000)))
    throw new Error('the floor demo server did not start');
  floorServer = {run: floorRunServer, port: floorPort, log: floorLog};

  note('warm-up: floor');
  await floorRun('warmup');
  for (let i = 0; i < CFG.runs; i++) {
    note(`start-up round ${i + 1}/${CFG.runs}`);
    const order = i % 2 === 0 ? ['shell', 'floor', 'server'] : ['server', 'floor', 'shell'];
    for (const what of order) {
      if (what === 'shell') results.shell.push(await shellRun(`warm${i}`));
      if (what === 'floor') results.floor.push(await floorRun(`warm${i}`));
      if (what === 'server') {
        results.server.push(await serverRun(`alone${i}`));
        results.unpack.push(await unpackRun(`u${i}`));
      }
    }
  }
  note('idle: shell, then floor');
  const idleShell = await shellRun('idle', {idle: true});
  const idleFloor = await floorRun('idle', {idle: true});
  results.idle = {shell: idleShell.idle, floor: idleFloor.idle};

  results.driver = [];
  results.floorBench = [];
  for (let k = 0; k < CFG.reps; k++) {
    note(`bridge round ${k + 1}/${CFG.reps}`);
    const order = k % 2 === 0 ? ['driver', 'floor'] : ['floor', 'driver'];
    for (const what of order) {
      if (what === 'driver')
        results.driver.push(await driverRun(`d${k}`));
      else
        results.floorBench.push(await floorBenchRun(`b${k}`, recorder.address().port));
    }
  }
  const serverSnapshot = await memTree(floorRunServer.child.pid);
  results.floorServerMem = memSums(serverSnapshot, -1, floorRunServer.child.pid).server;
  await stop(floorRunServer);
  recorder.close();
  await stop(mapWatch.run);

  const problems = [];
  for (const s of [results.cold, ...results.shell, idleShell]) {
    if (s.exit.code !== 0 || s.exit.forced)
      problems.push(`shell ${s.tag} exit ${JSON.stringify(s.exit)}`);
    if (s.server_left) problems.push(`shell ${s.tag}: its demo server outlived it`);
  }

  const rows = buildTable(results);
  const table = renderTable(rows);
  fs.writeFileSync(path.join(CFG.work, 'raw.json'), JSON.stringify(results, null, 1));
  const cpu = cpuModel();
  const nproc = execFileSync('nproc', {encoding: 'utf8'}).trim();
  const when = new Date().toISOString().replace('T', ' ').replace(/\..*$/, ' UTC');
  const md = [
    '# Bench results',
    '',
    `- date: ${when}`,
    `- machine: ${cpu}, nproc ${nproc}`,
    `- display: Xvfb ${process.env.DISPLAY ?? ''}; private D-Bus session with a throw-away keyring`,
    `- warm start-ups: ${
        CFG.runs} per program, interleaved (shell, floor, node server.mjs alone); ` +
        `bridge runs: ${CFG.reps} per program`,
    `- bench time: ${Math.round((Date.now() - began) / 1000)} s; load average before / after: ` +
        `${loadBefore.map((x) => x.toFixed(1)).join(' ')} / ` +
        `${os.loadavg().map((x) => x.toFixed(1)).join(' ')}`,
    `- raw figures: ${path.join(CFG.work, 'raw.json')}`,
    '',
    'Ratios are shell / floor, measured side by side in the same run. The floor is the smallest',
    'GTK 3 + WebKitGTK 4.1 program (../shared/bench-floor) loading the same demo UI from a demo',
    'server that is already running, in a window of the shell\'s size (ANCHOR_SIZE=1200x800).',
    'The start-up road comes from the shell\'s own phase stamps (MIREVO_BENCH_TRACE=1), the demo',
    'server\'s timing log and the window-map watcher, all on CLOCK_MONOTONIC since exec.',
    'The relay runs end with the host page\'s acknowledgement of the last envelope; every',
    'envelope is checked to have arrived, in order.',
    '',
    table,
    '',
    ...(problems.length ? ['Problems:', '', ...problems.map((p) => `- ${p}`), ''] : []),
  ].join('\n');
  fs.writeFileSync(CFG.results, md);
  process.stdout.write(`${table}\n\n`);
  if (problems.length) process.stdout.write(`problems:\n${problems.join('\n')}\n`);
  note(`written ${CFG.results} (raw figures in ${path.join(CFG.work, 'raw.json')})`);
  return problems.length ? 1 : 0;
}

process.on('SIGINT', () => {
  stopAll();
  process.exit(130);
});
process.on('SIGTERM', () => {
  stopAll();
  process.exit(143);
});

main().then((code) => process.exit(code), (error) => {
  process.stderr.write(`[bench] ${error.stack ?? error}\n`);
  stopAll();
  process.exit(1);
});
