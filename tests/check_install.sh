#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and checks that the result is a working
# application: executable and process guard, resources, menu entry and icon.
set -euo pipefail
build=$1
version=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$prefix/install.log" || { cat "$prefix/install.log"; fail "install failed"; }

for program in hushnote hushnote-process-guard hushnote-model hushnote-transcribe hushnote-pack; do
    [[ -x $prefix/bin/$program ]] || fail "bin/$program is not installed"
done
share=$prefix/share/hushnote
python3 - "$share/Info.json" "$version" <<'PY' || fail "Info.json"
import json, sys
info = json.load(open(sys.argv[1]))
assert info["CFBundleShortVersionString"] == sys.argv[2], info
assert info["CFBundleVersion"], info
assert "HushnoteAssetManifestURL" in info, info
assert info["CFBundleIdentifier"], info
PY
ls "$share"/help/*.html > /dev/null || fail "help pages"
[[ -s $share/icons/hushnote.svg ]] || fail "resource icon"
[[ -s $prefix/share/icons/hicolor/scalable/apps/hushnote.svg ]] || fail "theme icon"
entry=$prefix/share/applications/hushnote.desktop
[[ -f $entry ]] || fail "menu entry"
grep -qx "Exec=$prefix/bin/hushnote" "$entry" || fail "menu entry runs $(grep ^Exec= "$entry")"
grep -qx "Icon=hushnote" "$entry" || fail "menu entry icon"
grep -qx "Type=Application" "$entry" || fail "menu entry type"

# The installed executable finds its resources relative to itself.
[[ $("$prefix/bin/hushnote" --version) == "Hushnote $version" ]] || fail "--version: $("$prefix/bin/hushnote" --version)"
echo "installed and checked under $prefix"
