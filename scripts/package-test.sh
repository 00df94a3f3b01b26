#!/usr/bin/env bash
# The Debian package as a player gets it: builds the release preset (Release, warnings as errors),
# makes the .deb, checks it (lintian, appstreamcli, desktop-file-validate, stripped and hardened
# binaries, computed dependencies, no maintainer scripts), unpacks it into a throwaway root and
# starts the installed launcher as a normal user under Xvfb: its page writes a file, downloads a
# patch archive and applies it in that user's own game folder.
#
# Usage: scripts/package-test.sh [--no-build]
#   --no-build: instead of configuring and building the release preset, bring the build folder
#   LAUNCHER_PACKAGE_BUILD up to date and package it (a build configured with
#   LAUNCHER_SYSTEM_INSTALL=ON and CMAKE_INSTALL_PREFIX=/opt/launcher).
# Run as root (CI), it makes a throwaway user for the run; otherwise it runs as the caller, with
# the unpacked launcher folder made read-only.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

build=${LAUNCHER_PACKAGE_BUILD:-build-release}
if [ "${1:-}" != "--no-build" ]; then
  bash scripts/build.sh release
else
  cmake --build "$build" >/dev/null
fi
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/packages/qv-launcher_*.deb)
dbgsym=$(ls "$build"/packages/qv-launcher-dbgsym_*.ddeb 2>/dev/null || true)

fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
step() { echo "package-test: $*" >&2; }

work=$(mktemp -d /tmp/launcher-package.XXXXXX)
user=""
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
  if [ -n "$user" ]; then
    # xvfb-run's X server and the engine's processes may outlive the launcher by a moment: end
    # them before the next test run picks the same display number.
    pkill -TERM -u "$user" 2>/dev/null || true
    for _ in $(seq 100); do pgrep -u "$user" >/dev/null || break; sleep 0.1; done
    pkill -KILL -u "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# --- the package's own checks --------------------------------------------------------------
step "lintian"
lintian --fail-on error --suppress-tags dir-or-file-in-opt "$deb" | tee "$work/lintian.txt" >&2 ||
  fail "lintian reports errors"

step "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libstdc++6 libwebkit2gtk-4.1-0 libtorrent-rasterbar2.0 libdivsufsort3; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
dpkg-deb -f "$deb" Maintainer | grep -vq "localhost" || fail "bogus maintainer"
[ "$(dpkg-deb -f "$deb" Description | wc -l)" -ge 2 ] || fail "no extended description"
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm; do
  [ ! -e "$work/control/$script" ] || fail "maintainer script $script"
done
[ -n "$dbgsym" ] || fail "no -dbgsym package"

step "unpacking into $work/root"
mkdir "$work/root"
dpkg -x "$deb" "$work/root"
root=$work/root
app=$root/opt/launcher/bin
entry=$root/usr/share/applications/net.qv.Launcher.desktop
metainfo=$root/usr/share/metainfo/net.qv.Launcher.metainfo.xml
[ -f "$entry" ] || fail "no menu entry"
desktop-file-validate "$entry" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
grep -qx "Exec=/opt/launcher/bin/launcher" "$entry" || fail "Exec line"
grep -qx "StartupWMClass=net.qv.Launcher" "$entry" || fail "StartupWMClass line"
for size in 48x48 64x64 128x128 256x256; do
  icon=$root/usr/share/icons/hicolor/$size/apps/net.qv.Launcher.png
  info=$(file "$icon")
  grep -q "${size/x/ x }, 8-bit/color RGBA" <<<"$info" || fail "icon $size: $info"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/net.qv.Launcher.svg" ] || fail "no scalable icon"
[ -f "$root/usr/share/doc/qv-launcher/copyright" ] || fail "no copyright file"

step "binaries: stripped, hardened"
# (Outputs are read whole before grep: grep -q on a pipe ends early and pipefail would fail it.)
for bin in "$app/launcher" "$app/libzun.so" "$app/liblauncher-net.so" "$app/liblauncher-torrent.so" \
  "$app/webext/launcher-webext.so" "$app/mkpatch"; do
  info=$(file "$bin")
  grep -q ", stripped" <<<"$info" || fail "$bin is not stripped"
  dynamic=$(readelf -d "$bin")
  grep -q "BIND_NOW\|FLAGS.*NOW" <<<"$dynamic" || fail "$bin lacks bindnow"
  segments=$(readelf -lW "$bin")
  grep -q "GNU_RELRO" <<<"$segments" || fail "$bin lacks relro"
done
# The HTTP client and the torrent client are modules of their own, loaded at the first transfer
# and the first torrent session: a start needs neither libcurl nor libtorrent.
dynamic=$(readelf -d "$app/launcher")
! grep -q "libcurl" <<<"$dynamic" || fail "launcher links libcurl"
! grep -q "libtorrent" <<<"$dynamic" || fail "launcher links libtorrent"
dynamic=$(readelf -d "$app/liblauncher-torrent.so")
grep -q "libtorrent-rasterbar" <<<"$dynamic" || fail "the torrent module does not link libtorrent"
# The module binds to the launcher's own common and net code, which the launcher exports.
undefined=$(nm -D --undefined-only "$app/liblauncher-torrent.so")
exported=$(nm -D --defined-only "$app/launcher")
needed=$(grep -o "_ZNK\?\(6common\|3net\)[^ @]*" <<<"$undefined" || true)
[ -n "$needed" ] || fail "the torrent module holds a copy of common and net of its own"
for symbol in $needed; do
  grep -q " $symbol\$" <<<"$exported" || fail "the launcher does not export $symbol"
done
header=$(readelf -h "$app/launcher")
grep -q "DYN (Position-Independent Executable\|DYN (Shared" <<<"$header" || fail "launcher is not PIE"
symbols=$(readelf --dyn-syms -W "$app/launcher")
grep -q "__stack_chk_fail" <<<"$symbols" || fail "no stack protector"
grep -q "__[a-z]*_chk@" <<<"$symbols" || fail "no fortified calls"

# --- the installed launcher, run by a player -------------------------------------------------
version=$("$app/launcher" --version)
grep -q "^launcher [0-9]" <<<"$version" || fail "--version: $version"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$app/launcher" --help)
grep -q -- "--game-root" <<<"$help" || fail "--help"

chmod 755 "$work"
mkdir -p "$work/home" "$work/site"
run_as=()
if [ "$(id -u)" -eq 0 ]; then
  user=lpkgtest$$
  useradd --no-create-home --home-dir "$work/home" --shell /bin/sh "$user"
  chown "$user:" "$work/home"
  run_as=(runuser -u "$user" --)
else
  chmod -R a-w "$root"  # the launcher folder as a package leaves it: not the player's to write
fi

# The site: the page and a patch made by the installed mkpatch (old -> new game folder).
cp "$src/tests/package/page.html" "$work/site/index.html"
mkdir -p "$work/old/data" "$work/new/data"
printf 'the old text of this game file' >"$work/old/data/old.txt"
printf 'the new text, patched' >"$work/new/data/old.txt"
printf 'a file the patch adds\n' >"$work/new/data/added.txt"
"$app/mkpatch" "$work/old" "$work/new" -o "$work/site/update.zip" >/dev/null
python3 "$src/tests/package/serve.py" "$work/site" "$work/port" 2>/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || fail "page server did not start"
url="http://127.0.0.1:$(cat "$work/port")/index.html"

step "starting the installed launcher as $(${run_as[@]+"${run_as[@]}"} id -un)"
home=$work/home
game=$home/.local/share/launcher/game
record=$home/record.txt
${run_as[@]+"${run_as[@]}"} env -i PATH=/usr/bin:/bin HOME="$home" LANG=C.UTF-8 \
  XDG_RUNTIME_DIR= DBUS_SESSION_BUS_ADDRESS=disabled: LAUNCHER_TEST_LOG="$record" \
  sh -c 'mkdir -p "$HOME/rt" && chmod 700 "$HOME/rt" && export XDG_RUNTIME_DIR="$HOME/rt" &&
         exec timeout -s TERM 240 xvfb-run -a -s "-screen 0 1280x800x24" \
           "$0" --url="$1" >"$HOME/out.txt" 2>&1' "$app/launcher" "$url" &
launcher=$!
# The page closes the launcher once it has reported; timeout ends a launcher that hangs.
wait "$launcher" || true
grep -q "^title	package-test " "$record" 2>/dev/null ||
  { cat "$home/out.txt" >&2 || true; fail "the page did not report"; }
title=$(grep "^title	package-test " "$record" | tail -1 | cut -f2)
[ "$title" = "package-test ok the new text, patched" ] || fail "page: $title"

step "the player's files"
[ "$(cat "$game/probe.txt")" = "written by the page" ] || fail "probe.txt"
[ "$(cat "$game/data/added.txt")" = "a file the patch adds" ] || fail "patched file"
[ ! -e "$app/probe.txt" ] && [ ! -e "$root/opt/launcher/probe.txt" ] || fail "wrote into /opt"
data=$home/.local/share/launcher
mode() { stat -c %a "$1"; }
[ "$(mode "$data")" = 700 ] || fail "data folder mode $(mode "$data")"
[ "$(mode "$data/cookies.sqlite")" = 600 ] || fail "cookies mode $(mode "$data/cookies.sqlite")"
[ "$(mode "$data/debug.log")" = 600 ] || fail "debug.log mode $(mode "$data/debug.log")"
[ -d "$home/.cache/launcher" ] || fail "no cache folder under XDG_CACHE_HOME"
[ "$(mode "$home/.cache/launcher")" = 700 ] || fail "cache folder mode"
step "passed"
