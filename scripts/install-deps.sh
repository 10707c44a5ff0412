#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the screenshot need and
# this machine lacks. Safe to run again: apt is only called when something is missing.
source "$(dirname "$0")/common.sh"

packages=(
  cmake g++ pkg-config
  qt6-base-dev qt6-qpa-plugins    # widgets, plus the xcb and offscreen platform plugins
  portaudio19-dev libasound2-dev  # audio output, and ALSA's error hook to keep start-up quiet
  libsamplerate0-dev              # the mix converted to a PipeWire graph's rate where it is not 44100
  libgtest-dev
  pulseaudio pulseaudio-utils     # the private sound servers the audio tests play through:
  pipewire pipewire-bin wireplumber dbus libpipewire-0.3-dev  # PulseAudio, and PipeWire beside it
  pipewire-jack                   # PipeWire's JACK library: the program plays inside PipeWire's graph
  jackd2                          # a test plays as the client of a private JACK server
  xvfb xauth x11-utils imagemagick  # the screenshot script, and the real window in tests
  xdotool libxcb1-dev             # tests find, press and close the real program's window
  weston qt6-wayland              # a test maps the real window natively on a private Wayland compositor
  fonts-dejavu-core               # the labels need a font; a bare system may have none
  dpkg-dev desktop-file-utils debootstrap  # the .deb, its menu entry, and a clean system to try it on
  lintian appstream               # the .deb and its AppStream metadata checked as a distribution would
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  # Without root or sudo, the user is told what to run.
  if [[ $(id -u) -ne 0 ]] && ! command -v sudo >/dev/null; then
    echo "install-deps: missing packages; as root, run:" >&2
    echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# PipeWire's ALSA plugin, for the tests' private PipeWire server. The pipewire-alsa package
# conflicts with pulseaudio and would send the whole machine's ALSA default to PipeWire, so its
# plugin is taken out into .cache/ instead (the version matching the installed PipeWire); the
# tests route only their own processes through it. A machine with the package uses its own.
plugin_root="$PWD/.cache/pipewire-alsa"
if ! dpkg-query -W -f='${Status}' pipewire-alsa 2>/dev/null | grep -q 'install ok installed' &&
   ! compgen -G "$plugin_root/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so" >/dev/null; then
  version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0)
  download=$(mktemp -d)
  chown _apt "$download" 2>/dev/null || true  # apt fetches as its own user where it can
  (cd "$download" && apt-get download -q "pipewire-alsa=$version")
  mkdir -p "$plugin_root"
  dpkg -x "$download"/pipewire-alsa_*.deb "$plugin_root"
  rm -rf "$download"
fi
