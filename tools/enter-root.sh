#!/usr/bin/env bash
# Runs a command inside the Debian unstable root that ./dev built, in a mount
# namespace of its own (./dev starts this script under "unshare -m").
#
# usage: enter-root.sh [--cwd DIR] [--show PATH]... ROOT CHECKOUT QPA COMMAND...
#
# Inside the root the checkout, /tmp and $HOME are the
# caller's own, bind-mounted at the same paths, so that nothing a command
# writes there lands hidden inside the root. --cwd DIR runs the command from
# DIR (default: the checkout); DIR and every --show PATH are shown at the same
# path too: a folder as it is, anything else through the folder that holds it
# (or would hold it), so that a script can write next to itself. A path whose
# folder would hide files of the environment's own cannot be shown: it is
# refused with one line and status 2.
set -euo pipefail

die() { echo "dev: $*" >&2; exit 2; }

workdir='' shows=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cwd) workdir="$2"; shift 2 ;;
    --show) shows+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
[[ $# -ge 4 ]] || die "enter-root.sh: usage: enter-root.sh [--cwd DIR] [--show PATH]... ROOT CHECKOUT QPA COMMAND..."
root="$1" here="$2" qpa="$3"
shift 3
workdir="${workdir:-$here}"

# Folders shown so far, whole: anything below one of them is visible already.
shown=()
is_shown() {
  local dir
  for dir in "${shown[@]}"; do
    [[ "$1" == "$dir" || "$1" == "$dir"/* ]] && return 0
  done
  return 1
}

# bind DIR: the caller's folder DIR at the same path inside the root. A mount
# point the root lacks is made (and left: an empty folder is harmless, and
# removing it could pull it from under a concurrent run).
bind() {
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  shown+=("$1")
}

# holds_files DIR: whether the root has anything but folders at or under DIR
# (folders alone are mount points left by earlier runs, or empty).
holds_files() {
  [[ -e "$root$1" ]] || return 1
  [[ -d "$root$1" ]] || return 0
  [[ -n "$(find "$root$1" -mindepth 1 -not -type d -print -quit)" ]]
}

# show PATH: shows the folder that holds PATH (PATH itself if a folder), or
# the widest folder above it that hides no file of the root, so that what a
# command writes beside it is seen too; or refuses PATH.
show() {
  local path dir
  path="$(realpath -m -- "$1")"
  dir="$path"
  [[ -d "$dir" ]] || dir="$(dirname "$dir")"
  while [[ ! -d "$dir" ]]; do dir="$(dirname "$dir")"; done
  is_shown "$dir" && return 0
  if [[ "$dir" == / ]] || holds_files "$dir"; then
    die "$1: cannot be shown inside the environment, which has files of its own in $dir; use another folder"
  fi
  while [[ "$(dirname "$dir")" != / ]] && ! holds_files "$(dirname "$dir")"; do dir="$(dirname "$dir")"; done
  bind "$dir"
}

mount -t proc proc "$root/proc"
mkdir -p "$root/dev/shm"
mount -t tmpfs tmpfs "$root/dev/shm"
# The caller's /tmp (which holds the X server's sockets too) and home, whose
# places in the root hold only scratch files and a shell's start-up files.
bind /tmp
home="${HOME:-/root}"
if [[ -d "$home" && "$home" != / ]] && ! is_shown "$home"; then bind "$home"; fi
is_shown "$here" || bind "$here"
show "$workdir"
for path in "${shows[@]}"; do show "$path"; done

# The X server's cookie, where the command looks for it when it is shown
# already; otherwise on a mount point of the root's own.
xauth=
if [[ -n "${XAUTHORITY:-}" && -f "$XAUTHORITY" ]]; then
  xauth="$(realpath -- "$XAUTHORITY")"
  if ! is_shown "$(dirname "$xauth")"; then
    xauth=/run/plot-language-xauth
    touch "$root$xauth"
    mount --bind "$XAUTHORITY" "$root$xauth"
  fi
fi
mkdir -p "$root/usr/local/bin"
ln -sf /usr/bin/python3 "$root/usr/local/bin/python"

exec chroot "$root" /usr/bin/env -i -C "$workdir" HOME="$home" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin DISPLAY="${DISPLAY:-}" XAUTHORITY="$xauth" \
  QT_QPA_PLATFORM="$qpa" PYTHONPATH="$here" \
  PLOT_LANGUAGE_PYTHON="${PLOT_LANGUAGE_PYTHON:-/usr/bin/python3}" \
  PLOT_LANGUAGE_PYTHON_VERSION="${PLOT_LANGUAGE_PYTHON_VERSION:-}" \
  CI="${CI:-}" PLOT_LANGUAGE_LONG="${PLOT_LANGUAGE_LONG:-}" "$@"
