#!/usr/bin/env bash
# Builds the .deb, checks it as a distribution would (lintian; appstreamcli and
# desktop-file-validate on the metadata and menu entry it installs), and shows that it installs
# and starts on a clean Debian system: a minimal root made by debootstrap (kept in build-package/
# for the next run) from this machine's own Debian package source, the package installed there
# with apt, the program started from its installed path, and its files checked. Then the PipeWire
# sound tests run once on that system too, from this tree's build. Making the root, mounting in it
# and entering it take root: a normal user's steps go through sudo.
# Usage: scripts/check-package.sh [--make-root]   (--make-root: only make the clean root, if missing)
source "$(dirname "$0")/common.sh"
require_root

# The clean root, kept for the next run; debootstrap's downloads are kept in .cache/ for a root
# made again.
root=$PWD/build-package/root
make_root() {
  [[ -x $root/usr/bin/apt-get ]] && return
  local source_uri suite cache=$PWD/.cache/debootstrap
  source_uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [[ -n $source_uri ]] || source_uri=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  as_root rm -rf "$root.new"
  as_root mkdir -p "$cache" "$(dirname "$root")"
  as_root debootstrap --variant=minbase --cache-dir="$cache" "$suite" "$root.new" "$source_uri" >/dev/null
  as_root mv "$root.new" "$root"
}
if [[ ${1:-} == --make-root ]]; then
  make_root
  exit 0
fi

install_and_build keldravon icon keldravon_tests
(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/keldravon_*.deb)
echo "package: $deb"
echo "depends: $(dpkg-deb -f "$deb" Depends)"

# Errors and warnings fail; info and pedantic hints are shown for the packager to weigh.
lintian --display-info --pedantic --fail-on error,warning "$deb"
echo "lintian: no error or warning"
tree=build-package/tree
rm -rf "$tree" && mkdir -p "$tree"
dpkg-deb -x "$deb" "$tree"
desktop-file-validate "$tree"/usr/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$tree"/usr/share/metainfo/*.metainfo.xml
# The same, and also that the metadata's launchable names the menu entry in the package.
appstreamcli validate-tree --no-net "$tree"

make_root
as_root mount -t proc proc "$root/proc"
trap 'as_root umount "$root/proc"' EXIT
as_root cp "$deb" "$root/tmp/"
as_root chroot "$root" apt-get update -q >/dev/null
as_root chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/tmp/$(basename "$deb")" >/dev/null
for file in applications/org.example.keldravon.desktop icons/hicolor/scalable/apps/keldravon.svg \
  metainfo/org.example.keldravon.metainfo.xml man/man1/keldravon.1.gz doc/keldravon/copyright doc/keldravon/changelog.gz; do
  as_root chroot "$root" test -f "/usr/share/$file" || { echo "check-package: /usr/share/$file was not installed" >&2; exit 1; }
done
# No display and no sound server in there: the offscreen platform stands in for the display, and
# the program must start and keep running without any audio device.
set +e
as_root chroot "$root" install -d -m 700 /run/user/0
as_root chroot "$root" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/run/user/0 timeout 3 /usr/bin/keldravon
status=$?
set -e
if [[ $status -ne 124 ]]; then
  echo "check-package: the installed program ended with status $status instead of running" >&2
  exit 1
fi

# The PipeWire sound tests, on a copy of that system with only what they run added: the private
# session they start must come up where no systemd is (its absence made WirePlumber quit once).
# They run from this tree's build, mounted at its own path, with the package's dependencies
# already there. The copy goes afterwards, so that the root stays clean for the next run.
test_packages=(
  pipewire pipewire-bin wireplumber dbus pipewire-alsa  # the private server and what it is reached with
  pipewire-jack                                         # the graph route
  libqt6test6 xvfb xdotool                              # the tests of the real window
  cmake                                                 # ctest
)
test_root=$PWD/build-package/test-root
in_test_root() {  # command...: in the copy, with /proc, /sys, /dev and this tree mounted for it alone
  as_root unshare --mount --propagation private sh -c 'root=$1 tree=$2; shift 2
    mount -t proc proc "$root/proc" && mount -t sysfs sysfs "$root/sys" && mount --rbind /dev "$root/dev" &&
      mkdir -p "$root$tree" && mount --bind "$tree" "$root$tree" &&
      exec chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"' _ "$test_root" "$PWD" "$@"
}
as_root rm -rf "$test_root"
as_root cp -ax "$root" "$test_root"
trap 'as_root umount "$root/proc"; as_root rm -rf "$test_root"' EXIT
in_test_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${test_packages[@]}" >/dev/null
tests_log=build-package/pipewire-tests.log
set +e
in_test_root ctest --test-dir "$PWD/build" --output-on-failure -L sound -R /pipewire >"$tests_log" 2>&1
status=$?
set -e
# A test skipped for what the copy lacks ("no ... here", "... is not installed") would pass
# without having run: a gap in the list above. ctest keeps every test's output in LastTest.log.
if [[ $status -ne 0 ]] || grep -A1 ': Skipped$' build/Testing/Temporary/LastTest.log | grep -qE ' here|not installed'; then
  cat "$tests_log"
  echo "check-package: the PipeWire sound tests did not all pass on the clean root" >&2
  exit 1
fi
echo "check-package: $(grep -E '^[0-9]+% tests passed' "$tests_log") (PipeWire sound tests on the clean root)"

as_root chroot "$root" apt-get purge -y -q --autoremove keldravon >/dev/null 2>&1  # clean again for the next run
echo "check-package: installed on a clean $(. "$root/etc/os-release" && echo "$PRETTY_NAME") root and started"
