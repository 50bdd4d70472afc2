// The URL host row: one 100 KB international host ("a" and pairs of marks of different
// combining classes) parsed by our parser (mirevo-bench-idn-host) and by this Node's own
// `new URL`, in the same run, with both hostnames compared. Prints a small markdown section
// and appends it to MIREVO_BENCH_RESULTS when that is set (bench/run.sh does, after the main
// table). Needs no display:
//
//   MIREVO_BENCH_BIN=build-bench/bench node bench/idn-host.mjs
//
// MIREVO_BENCH_BIN: where mirevo-bench-idn-host is (default build-bench/bench beside bench/).

import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const BIN = process.env.MIREVO_BENCH_BIN ?? path.join(HERE, '..', 'build-bench', 'bench');
const PROGRAM = path.join(BIN, 'mirevo-bench-idn-host');
const BYTES = 100000;
const RUNS = 9;

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

const fmt = (value) => (value >= 100 ? value.toFixed(0) : value >= 1 ? value.toFixed(1) : value.toFixed(3));
const cell = (runs) => `${fmt(median(runs))} ms (${fmt(Math.min(...runs))}–${fmt(Math.max(...runs))})`;

// The same host as the program builds: "a" and whole pairs, four bytes of UTF-8 each.
const host = 'a' + '\u0301\u0316'.repeat(Math.floor((BYTES - 1) / 4));
const input = `http://${host}/`;

if (!fs.existsSync(PROGRAM)) {
  process.stderr.write(`[bench] ${PROGRAM} is missing: build the target mirevo-bench-idn-host ` +
                       '(configure with -DMIREVO_BENCH=ON) or set MIREVO_BENCH_BIN\n');
  process.exit(2);
}
const ours = JSON.parse(execFileSync(PROGRAM, ['--bytes', String(BYTES), '--runs', String(RUNS)],
                                     {encoding: 'utf8', maxBuffer: 64 << 20}));
if (ours.bytes !== Buffer.byteLength(host)) {
  throw new Error(`the program parsed ${ours.bytes} bytes of host, this script ${Buffer.byteLength(host)}`);
}

const nodeRuns = [];
let nodeHostname = null;
let nodeError = null;
for (let k = 0; k < RUNS; k++) {
  const started = process.hrtime.bigint();
  try {
    nodeHostname = new URL(input).hostname;
  } catch (error) {
    nodeError = String(error.message ?? error);
  }
  nodeRuns.push(Number(process.hrtime.bigint() - started) / 1e6);
}

const ratio = median(ours.runs_ms) / median(nodeRuns);
const same = nodeError ? `Node refuses the host (${nodeError})` :
    nodeHostname === ours.hostname ? 'both give the same hostname' :
    'the hostnames DIFFER';
const section = [
  '',
  '## URL host parse',
  '',
  `The host is "a" and ${(ours.bytes - 1) / 4} pairs U+0301 U+0316 (${ours.bytes} bytes of UTF-8), ` +
      `parsed as "http://{host}/"; median of ${RUNS} runs (range); ${same} ` +
      `(${ours.hostname.length} characters). Node ${process.version}.`,
  '',
  '| metric | ours | Node new URL | ratio |',
  '|---|---|---|---|',
  `| 100 KB IDN host parse: ours vs Node's new URL | ${cell(ours.runs_ms)} | ${cell(nodeRuns)} | ` +
      `${ratio.toFixed(2)}× |`,
  '',
].join('\n');
process.stdout.write(`${section}\n`);
if (process.env.MIREVO_BENCH_RESULTS) fs.appendFileSync(process.env.MIREVO_BENCH_RESULTS, section);
