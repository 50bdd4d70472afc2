// Packs the product's runtime folder into runtime.bin for the payload directory.
//
// runtime.bin is Brotli over: one JSON header line, "\n", then the files' bytes back to back
// in header order. The header carries the SHA-256 that names the unpacked directory and lets
// the unpacker refuse a damaged payload.
//
//   node pack.mjs <runtime-src-dir> <out runtime.bin>

import {createHash} from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';
import zlib from 'node:zlib';

export const ARCHIVE_FORMAT = 'mirevo-web-runtime';
export const ARCHIVE_VERSION = 1;
export const DEFAULT_ENTRY = 'server.mjs';

// The digest covers the file list as well as the bytes, so a rename or a mode change
// yields a different runtime directory.
export function archiveDigest(files, data) {
  return createHash('sha256').update(JSON.stringify(files)).update('\n').update(data).digest('hex');
}

function listFiles(root, rel = '') {
  const out = [];
  const dir = path.join(root, rel);
  const entries = fs.readdirSync(dir, {withFileTypes: true});
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    const relPath = rel ? `${rel}/${entry.name}` : entry.name;
    if (entry.isDirectory()) {
      out.push(...listFiles(root, relPath));
    } else if (entry.isFile()) {
      out.push(relPath);
    } else {
      throw new Error(`unsupported entry (not a regular file or folder): ${relPath}`);
    }
  }
  return out;
}

// Builds the uncompressed archive; deterministic for the same input tree.
export function buildArchive(srcDir, {entry = DEFAULT_ENTRY} = {}) {
  const names = listFiles(srcDir);
  if (!names.includes(entry)) throw new Error(`entry script ${entry} is missing in ${srcDir}`);
  // The unpacker writes its completion marker under this name.
  if (names.includes('.mirevo-runtime.json')) {
    throw new Error('.mirevo-runtime.json is reserved for the unpacker');
  }
  const files = [];
  const chunks = [];
  for (const name of names) {
    const full = path.join(srcDir, ...name.split('/'));
    const data = fs.readFileSync(full);
    const mode = fs.statSync(full).mode & 0o111 ? 0o755 : 0o644;
    files.push({path: name, size: data.length, mode});
    chunks.push(data);
  }
  const data = Buffer.concat(chunks);
  const header = {
    format: ARCHIVE_FORMAT,
    version: ARCHIVE_VERSION,
    entry,
    files,
    sha256: archiveDigest(files, data),
  };
  return {header, archive: Buffer.concat([Buffer.from(`${JSON.stringify(header)}\n`), data])};
}

export function compressArchive(archive) {
  return zlib.brotliCompressSync(archive, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: archive.length,
    },
  });
}

export function packRuntime(srcDir, outFile) {
  const {header, archive} = buildArchive(srcDir);
  const packed = compressArchive(archive);
  fs.mkdirSync(path.dirname(outFile), {recursive: true});
  // Write beside and rename, so a failed build never leaves a truncated payload behind.
  const tmp = `${outFile}.tmp-${process.pid}`;
  try {
    fs.writeFileSync(tmp, packed);
    fs.renameSync(tmp, outFile);
  } catch (err) {
    fs.rmSync(tmp, {force: true});
    throw err;
  }
  return {header, compressedSize: packed.length, size: archive.length};
}

function main(argv) {
  if (argv.length !== 2) {
    process.stderr.write('usage: node pack.mjs <runtime-src-dir> <out runtime.bin>\n');
    return 2;
  }
  const [src, out] = argv.map((p) => path.resolve(p));
  try {
    const {header, compressedSize, size} = packRuntime(src, out);
    process.stdout.write(
        `packed ${header.files.length} files (${size} -> ${compressedSize} bytes, ` +
        `sha256 ${header.sha256.slice(0, 16)}) into ${out}\n`);
    return 0;
  } catch (err) {
    process.stderr.write(`pack failed: ${err.message}\n`);
    return 1;
  }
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
