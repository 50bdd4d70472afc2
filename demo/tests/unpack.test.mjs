import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {describe, test} from 'node:test';
import zlib from 'node:zlib';

import {archiveDigest as packDigest, buildArchive, compressArchive} from '../payload/pack.mjs';
import {archiveDigest, classifyWriteError, LOCK_NAME, MARKER_NAME, readPayload} from '../payload/unpack.mjs';

import {cleanEnv, deadPid, makePayload, runNode, RUNTIME_SRC, runUnpacker, tempDir} from './helpers.mjs';

function assertOneJsonLine(result) {
  const lines = result.stdout.split('\n').filter((l) => l.trim() !== '');
  assert.equal(lines.length, 1, `stdout should be one JSON line:\n${result.stdout}`);
  assert.ok(result.answer, `stdout is not JSON:\n${result.stdout}`);
}

function assertOk(result) {
  assertOneJsonLine(result);
  assert.equal(result.answer.ok, true, `unpack failed: ${result.stdout}\n${result.stderr}`);
  assert.equal(result.code, 0);
}

function assertFailure(result, code) {
  assertOneJsonLine(result);
  assert.equal(result.answer.ok, false);
  assert.equal(result.answer.code, code, result.answer.message);
  assert.equal(typeof result.answer.message, 'string');
  assert.equal(result.code, 1);
}

function sourceFiles(dir, rel = '') {
  const out = [];
  for (const e of fs.readdirSync(path.join(dir, rel), {withFileTypes: true})) {
    const r = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory())
      out.push(...sourceFiles(dir, r));
    else
      out.push(r);
  }
  return out;
}

describe('unpack', () => {
  test('first run unpacks, second run reuses', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');

    const first = await runUnpacker(payload, root);
    assertOk(first);
    const a = first.answer;
    assert.equal(a.unpacked, true);
    assert.equal(a.runtimeRoot, root);
    assert.equal(path.dirname(a.runtimeDir), root);
    assert.match(path.basename(a.runtimeDir), /^[0-9a-f]{16}$/);
    assert.equal(a.serverJs, path.join(a.runtimeDir, 'server.mjs'));
    assert.ok(fs.statSync(a.serverJs).isFile());
    assert.ok(fs.existsSync(path.join(a.runtimeDir, MARKER_NAME)));
    for (const f of sourceFiles(RUNTIME_SRC)) {
      assert.deepEqual(
          fs.readFileSync(path.join(a.runtimeDir, f)), fs.readFileSync(path.join(RUNTIME_SRC, f)),
          f);
    }
    // Neither the lock nor scratch folders are left behind.
    assert.deepEqual(fs.readdirSync(root), [path.basename(a.runtimeDir)]);

    const second = await runUnpacker(payload, root);
    assertOk(second);
    assert.deepEqual(second.answer, {...a, unpacked: false});
  });

  test('the runtime root defaults to the XDG cache, then to ~/.cache', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const cases = [
      {
        env: {XDG_CACHE_HOME: path.join(dir, 'xdg'), HOME: path.join(dir, 'home')},
        root: path.join(dir, 'xdg', 'mirevo-web', 'runtime')
      },
      {
        env: {XDG_CACHE_HOME: '', HOME: path.join(dir, 'home')},
        root: path.join(dir, 'home', '.cache', 'mirevo-web', 'runtime')
      },
      {
        env: {XDG_CACHE_HOME: 'relative/ignored', HOME: path.join(dir, 'home2')},
        root: path.join(dir, 'home2', '.cache', 'mirevo-web', 'runtime')
      },
      {
        env: {MIREVO_WEB_RUNTIME_ROOT: '   ', XDG_CACHE_HOME: path.join(dir, 'xdg2')},
        root: path.join(dir, 'xdg2', 'mirevo-web', 'runtime')
      },
    ];
    for (const c of cases) {
      const env = cleanEnv(c.env);
      const r = await runNode(
          [path.join(payload, 'unpack.mjs'), '--payload-dir', payload, '--json'], {env});
      assertOk(r);
      assert.equal(r.answer.runtimeRoot, c.root, JSON.stringify(c.env));
      assert.ok(fs.existsSync(r.answer.serverJs));
    }
  });

  test('the payload folder defaults to the script\'s own folder', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const r = await runUnpacker(payload, path.join(dir, 'root'), {args: ['--json']});
    assertOk(r);
    assert.equal(r.answer.unpacked, true);
  });

  test('concurrent unpackers agree and only one unpacks', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');
    const results = await Promise.all([1, 2, 3, 4].map(() => runUnpacker(payload, root)));
    for (const r of results) assertOk(r);
    const dirs = new Set(results.map((r) => r.answer.runtimeDir));
    assert.equal(dirs.size, 1);
    assert.equal(results.filter((r) => r.answer.unpacked === true).length, 1);
    assert.deepEqual(fs.readdirSync(root), [path.basename([...dirs][0])]);
  });

  test('a lock that is no longer held is taken over', async (t) => {
    const cases = [
      {name: 'dead pid', content: () => `${deadPid()}\n`, ageMs: 0},
      {name: 'no pid, old', content: () => '', ageMs: 60000},
      {name: 'garbage, old', content: () => 'not a pid', ageMs: 60000},
      {name: 'live pid, abandoned long ago', content: () => `${process.pid}\n`, ageMs: 600000},
    ];
    for (const c of cases) {
      const dir = tempDir(t);
      const payload = makePayload(dir);
      const root = path.join(dir, 'root');
      fs.mkdirSync(root);
      const lock = path.join(root, LOCK_NAME);
      fs.writeFileSync(lock, c.content());
      const when = (Date.now() - c.ageMs) / 1000;
      fs.utimesSync(lock, when, when);
      const r =
          await runUnpacker(payload, root, {extraEnv: {MIREVO_WEB_UNPACK_LOCK_WAIT_MS: '2000'}});
      assertOk(r);
      assert.equal(r.answer.unpacked, true, c.name);
      assert.ok(!fs.existsSync(lock), `${c.name}: lock left behind`);
    }
  });

  test('a lock held by a live process times out', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');
    fs.mkdirSync(root);
    const lock = path.join(root, LOCK_NAME);
    fs.writeFileSync(lock, `${process.pid}\n`);
    const started = Date.now();
    const r = await runUnpacker(payload, root, {extraEnv: {MIREVO_WEB_UNPACK_LOCK_WAIT_MS: '300'}});
    assertFailure(r, 'lock-timeout');
    assert.ok(Date.now() - started >= 300);
    // Someone else's lock is never removed.
    assert.equal(fs.readFileSync(lock, 'utf8'), `${process.pid}\n`);
    assert.deepEqual(fs.readdirSync(root), [LOCK_NAME]);
  });

  test('a waiting unpacker goes on once the lock is released', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');
    fs.mkdirSync(root);
    const lock = path.join(root, LOCK_NAME);
    fs.writeFileSync(lock, `${process.pid}\n`);
    setTimeout(() => fs.rmSync(lock), 400);
    const r =
        await runUnpacker(payload, root, {extraEnv: {MIREVO_WEB_UNPACK_LOCK_WAIT_MS: '5000'}});
    assertOk(r);
    assert.equal(r.answer.unpacked, true);
  });

  test('a damaged payload is payload-corrupt', async (t) => {
    const {header, archive} = buildArchive(RUNTIME_SRC);
    const good = compressArchive(archive);
    const newline = archive.indexOf(0x0a);
    const data = archive.subarray(newline + 1);
    const withHeader = (h, d = data) =>
        compressArchive(Buffer.concat([Buffer.from(`${JSON.stringify(h)}\n`), d]));
    const flipped = Buffer.from(data);
    flipped[0] ^= 0xff;
    const evilFiles = [{path: '../escape.mjs', size: data.length, mode: 0o644}];
    const nested =
        [{path: 'a', size: 0, mode: 0o644}, {path: 'a/b', size: data.length, mode: 0o644}];
    const marker = [{path: MARKER_NAME, size: data.length, mode: 0o644}];
    const signed = (files, entry) =>
        withHeader({...header, files, entry, sha256: archiveDigest(files, data)});
    const cases = [
      {name: 'file and folder', bytes: signed(nested, 'a/b')},
      {name: 'marker inside', bytes: signed(marker, MARKER_NAME)},
      {name: 'missing', bytes: null},
      {name: 'empty', bytes: Buffer.alloc(0)},
      {name: 'not brotli', bytes: Buffer.from('definitely not brotli\n')},
      {name: 'truncated', bytes: good.subarray(0, Math.floor(good.length / 2))},
      {name: 'brotli of garbage', bytes: zlib.brotliCompressSync(Buffer.from('garbage'))},
      {name: 'bad header JSON', bytes: compressArchive(Buffer.from('{"format":\n'))},
      {name: 'other format', bytes: withHeader({...header, format: 'zip'})},
      {name: 'content changed', bytes: withHeader(header, flipped)},
      {name: 'content cut short', bytes: withHeader(header, data.subarray(1))},
      {name: 'no entry', bytes: withHeader({...header, entry: 'missing.mjs'})},
      {
        name: 'path outside',
        bytes: withHeader({
          ...header,
          files: evilFiles,
          entry: evilFiles[0].path,
          sha256: archiveDigest(evilFiles, data)
        })
      },
    ];
    for (const c of cases) {
      const dir = tempDir(t);
      const payload = makePayload(dir);
      const bin = path.join(payload, 'runtime.bin');
      if (c.bytes === null)
        fs.rmSync(bin);
      else
        fs.writeFileSync(bin, c.bytes);
      const root = path.join(dir, 'root');
      const r = await runUnpacker(payload, root);
      assertFailure(r, 'payload-corrupt');
      assert.ok(!fs.existsSync(path.join(dir, 'escape.mjs')), c.name);
      assert.ok(!fs.existsSync(root) || fs.readdirSync(root).length === 0, c.name);
    }
  });

  test('a root that cannot be written is runtime-root-unwritable', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const file = path.join(dir, 'a-file');
    fs.writeFileSync(file, 'x');
    for (const root of [path.join(file, 'root'), file, path.join(file, 'a', 'b')]) {
      const r = await runUnpacker(payload, root);
      assertFailure(r, 'runtime-root-unwritable');
    }
  });

  test(
      'a read-only root is runtime-root-unwritable',
      {skip: process.getuid?.() === 0 ? 'root ignores folder permissions' : false}, async (t) => {
        const dir = tempDir(t);
        const payload = makePayload(dir);
        const ro = path.join(dir, 'ro');
        fs.mkdirSync(ro, {mode: 0o555});
        t.after(() => fs.chmodSync(ro, 0o755));
        for (const root of [ro, path.join(ro, 'root')]) {
          assertFailure(await runUnpacker(payload, root), 'runtime-root-unwritable');
        }
      });

  test('a damaged unpacked runtime is replaced', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');
    const first = (await runUnpacker(payload, root)).answer;
    const damage = [
      (d) => fs.rmSync(path.join(d, 'index.html')),
      (d) => fs.writeFileSync(path.join(d, 'server.mjs'), 'truncated'),
      (d) => fs.rmSync(path.join(d, MARKER_NAME)),
      (d) => fs.writeFileSync(path.join(d, MARKER_NAME), '{"format":"mirevo-web-runtime"}'),
    ];
    for (const hurt of damage) {
      hurt(first.runtimeDir);
      const r = await runUnpacker(payload, root);
      assertOk(r);
      assert.equal(r.answer.unpacked, true);
      assert.deepEqual(
          fs.readFileSync(first.serverJs), fs.readFileSync(path.join(RUNTIME_SRC, 'server.mjs')));
      assert.deepEqual(fs.readdirSync(root), [path.basename(first.runtimeDir)]);
    }
  });

  test('bad arguments give one failure line', async (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    for (const args of [['--bogus'], ['--payload-dir']]) {
      assertFailure(await runUnpacker(payload, path.join(dir, 'root'), {args}), 'usage');
    }
  });

  test('file-system errors map to answer codes', () => {
    const table = [
      ['ENOSPC', 'disk-full'],
      ['EDQUOT', 'disk-full'],
      ['EACCES', 'runtime-root-unwritable'],
      ['EPERM', 'runtime-root-unwritable'],
      ['EROFS', 'runtime-root-unwritable'],
      ['ENOTDIR', 'runtime-root-unwritable'],
      ['EIO', 'extract-failed'],
      [undefined, 'extract-failed'],
    ];
    for (const [code, want] of table) {
      assert.equal(classifyWriteError(Object.assign(new Error('x'), {code})), want, String(code));
    }
  });

  test('packer and unpacker agree on the archive', (t) => {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const {header, data, id} = readPayload(payload);
    assert.equal(id, header.sha256.slice(0, 16));
    assert.equal(packDigest(header.files, data), archiveDigest(header.files, data));
    // Packing is deterministic, so an unchanged runtime keeps its folder.
    const again = buildArchive(RUNTIME_SRC).header;
    assert.equal(again.sha256, header.sha256);
  });

  test('the staged payload unpacks with the staged node', async (t) => {
    const stage = process.env.MIREVO_STAGE_DIR;
    const payload = stage && path.join(stage, 'lib', 'mirevo-web', 'payload');
    if (!payload || !fs.existsSync(path.join(payload, 'runtime.bin'))) {
      t.skip('no staged payload (build mirevo_demo_payload first)');
      return;
    }
    const node = path.join(stage, 'bin', 'node');
    const dir = tempDir(t);
    const env = cleanEnv({MIREVO_WEB_RUNTIME_ROOT: path.join(dir, 'root')});
    const r = await runNode(
        [path.join(payload, 'unpack.mjs'), '--payload-dir', payload, '--json'], {env, node});
    assertOk(r);
    assert.ok(fs.existsSync(r.answer.serverJs));
  });
});

describe('gc', () => {
  async function unpackedRoot(t) {
    const dir = tempDir(t);
    const payload = makePayload(dir);
    const root = path.join(dir, 'root');
    const {answer} = await runUnpacker(payload, root);
    return {dir, payload, root, keep: answer.runtimeDir};
  }

  function ourRuntime(root, id) {
    const d = path.join(root, id);
    fs.mkdirSync(d, {recursive: true});
    fs.writeFileSync(path.join(d, 'server.mjs'), '');
    fs.writeFileSync(path.join(d, MARKER_NAME), JSON.stringify({format: 'mirevo-web-runtime'}));
    return d;
  }

  test('removes our other runtimes and dead leftovers, keeps the rest', async (t) => {
    const {payload, root, keep} = await unpackedRoot(t);
    const dead = deadPid();
    const removed = [
      ourRuntime(root, '0123456789abcdef'),
      ourRuntime(root, 'fedcba9876543210'),
      path.join(root, `.0123456789abcdef.tmp-${dead}-0a0b`),
      path.join(root, `.0123456789abcdef.trash-${dead}-0c0d`),
    ];
    const kept = [
      keep, path.join(root, 'aaaaaaaaaaaaaaaa'),  // hex name but no marker: not known to be ours
      path.join(root, 'notes'),
      path.join(root, `.0123456789abcdef.tmp-${process.pid}-0e0f`),  // a live unpacker's
    ];
    for (const d of [...removed, ...kept]) fs.mkdirSync(d, {recursive: true});
    fs.writeFileSync(path.join(root, 'readme.txt'), 'x');
    kept.push(path.join(root, 'readme.txt'));

    const r =
        await runUnpacker(payload, root, {args: ['--gc', '--runtime-root', root, '--keep', keep]});
    assert.equal(r.code, 0, r.stderr);
    for (const d of removed) assert.ok(!fs.existsSync(d), `${d} should be gone`);
    for (const d of kept) assert.ok(fs.existsSync(d), `${d} should stay`);
    assert.ok(fs.existsSync(path.join(keep, 'server.mjs')));
    assert.ok(!fs.existsSync(path.join(root, LOCK_NAME)));
  });

  test('keeps the runtime named in another spelling or through a link', async (t) => {
    const {dir, payload, root, keep} = await unpackedRoot(t);
    const link = path.join(dir, 'link');
    fs.symlinkSync(keep, link);
    for (const spelling of [`${keep}/`, path.join(root, '.', path.basename(keep)), link]) {
      const r = await runUnpacker(
          payload, root, {args: ['--gc', '--runtime-root', root, '--keep', spelling]});
      assert.equal(r.code, 0);
      assert.ok(fs.existsSync(path.join(keep, 'server.mjs')), spelling);
    }
  });

  test('never fails loudly', async (t) => {
    const {dir, payload, root, keep} = await unpackedRoot(t);
    const other = ourRuntime(root, '0123456789abcdef');
    const cases = [
      ['--gc', '--runtime-root', path.join(dir, 'missing'), '--keep', keep],
      ['--gc', '--runtime-root', root],  // no --keep: nothing is removed
      ['--gc', '--keep', keep],
      ['--gc', '--runtime-root'],
      ['--gc', '--bogus'],
    ];
    for (const args of cases) {
      const r = await runUnpacker(payload, root, {args});
      assert.equal(r.code, 0, args.join(' '));
      assert.equal(r.stdout, '', args.join(' '));
    }
    assert.ok(fs.existsSync(other));
    assert.ok(fs.existsSync(keep));
  });

  test('waits for an unpacker that holds the lock, then gives up quietly', async (t) => {
    const {payload, root, keep} = await unpackedRoot(t);
    const other = ourRuntime(root, '0123456789abcdef');
    fs.writeFileSync(path.join(root, LOCK_NAME), `${process.pid}\n`);
    const r = await runUnpacker(payload, root, {
      args: ['--gc', '--runtime-root', root, '--keep', keep],
      extraEnv: {MIREVO_WEB_UNPACK_LOCK_WAIT_MS: '200'},
    });
    assert.equal(r.code, 0);
    assert.ok(fs.existsSync(other));
  });
});
