#!/usr/bin/env bash
# Builds de_DE.UTF-8, a locale whose decimal point is a comma, into the folder given (a private
# LOCPATH: the system may have no such locale installed). Fails loudly when it cannot, so that
# the runs under it never pass by falling back to the C locale.
set -euo pipefail
dir=$1
decimal_point() { LOCPATH=$dir LC_ALL=de_DE.UTF-8 locale decimal_point 2>/dev/null; }
if [[ -f $dir/de_DE.UTF-8/LC_NUMERIC && $(decimal_point) == "," ]]; then
  exit 0
fi
if ! command -v localedef >/dev/null || [[ ! -f /usr/share/i18n/locales/de_DE ]]; then
  echo "cannot build de_DE.UTF-8: localedef and the locale sources (Debian's package" \
    "\"locales\") are needed" >&2
  exit 1
fi
mkdir -p "$(dirname "$dir")"
building=$(mktemp -d "$dir.XXXXXX")
trap 'rm -rf "$building"' EXIT
localedef -i de_DE -f UTF-8 "$building/de_DE.UTF-8"
rm -rf "$dir"
mv -T "$building" "$dir"
point=$(decimal_point || true)
if [[ $point != "," ]]; then
  echo "de_DE.UTF-8 in $dir has the decimal point '$point', not ','" >&2
  exit 1
fi
echo "de_DE.UTF-8 built in $dir"
