#!/usr/bin/env bash
# Redraws the product icon set in icons/ (a white "m" on a rounded #3b5bdb square).
# The pictures are committed; run this only to change them. Needs ImageMagick and node.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

convert -size 1024x1024 xc:none \
  -fill '#3b5bdb' -draw "roundrectangle 64,64 959,959 200,200" \
  -fill none -stroke white -strokewidth 84 \
  -draw "stroke-linecap round stroke-linejoin round path 'M 300 700 L 300 380 M 300 440 C 300 300 512 300 512 440 L 512 700 M 512 440 C 512 300 724 300 724 440 L 724 700'" \
  "$work/master.png"

# Fixed PNG chunks so a redraw of the same picture gives the same bytes.
png() {
  convert "$work/master.png" -resize "$1x$1" -strip -define png:exclude-chunks=date,time "PNG32:$2"
}
png 32 "$out/32x32.png"
png 128 "$out/128x128.png"
png 256 "$out/128x128@2x.png"
for size in 16 24 48 64; do
  png "$size" "$work/$size.png"
done
convert "$work/16.png" "$work/24.png" "$out/32x32.png" "$work/48.png" "$work/64.png" \
  "$out/128x128@2x.png" "$out/icon.ico"

# ImageMagick writes no icns: build the container by hand, "icns" + total length, then one
# chunk per picture (type, length with header, PNG bytes): ic07 is 128x128, ic08 256x256.
node - "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.icns" <<'JS'
const fs = require("fs");
const [small, large, target] = process.argv.slice(2);
const chunk = (type, file) => {
  const data = fs.readFileSync(file);
  const head = Buffer.alloc(8);
  head.write(type, 0, "ascii");
  head.writeUInt32BE(data.length + 8, 4);
  return Buffer.concat([head, data]);
};
const body = Buffer.concat([chunk("ic07", small), chunk("ic08", large)]);
const head = Buffer.alloc(8);
head.write("icns", 0, "ascii");
head.writeUInt32BE(body.length + 8, 4);
fs.writeFileSync(target, Buffer.concat([head, body]));
JS
