#!/usr/bin/env bash
# Makes a bare Debian root in DIR (default build/bare-root) to install the wheel into, as a user
# of a machine that has only Python would: debootstrap's minbase variant (no compiler, no
# development packages, no libcurl, ICU, RE2 or OpenSSL, no CA bundle), plus this machine's
# CPython 3.12 in /usr/local with the shared libraries its own extension modules need.
# OpenSSL's are not copied and the interpreter's ssl and hashlib modules are left out, so that
# nothing in the root could lend the module a TLS library or trust anchors.
# A root completed before is reused as it is; BRASSWICK_FRESH_ROOT=1 makes a new one.
# Needs root (debootstrap, chroot) and the Debian archive.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

root=$(realpath -m "${1:-build/bare-root}")
if [ -f "$root/.complete" ] && [ "${BRASSWICK_FRESH_ROOT:-0}" != 1 ]; then
  echo "$root"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "making a Debian root needs root" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is not installed" >&2; exit 1; }

rm -rf "$root"
mkdir -p "$(dirname "$root")"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
echo "Making a minimal Debian $codename root in $root" >&2
debootstrap --variant=minbase "$codename" "$root" http://deb.debian.org/debian >"$root.log" 2>&1 ||
  { tail -20 "$root.log" >&2; exit 1; }

py=$(find_python) || { echo "CPython 3.12 not found" >&2; exit 1; }
prefix=$("$py" -c 'import sys; print(sys.base_prefix)')
echo "Copying CPython $("$py" -c 'import platform; print(platform.python_version())') from $prefix" >&2
# The interpreter and its standard library, without its tests, its installed packages (pip
# comes from ensurepip) and the modules left out.
tar -C "$prefix" --exclude='__pycache__' --exclude='lib/python3.12/test' \
  --exclude='lib/python3.12/site-packages/*' --exclude='lib/python3.12/idlelib' \
  --exclude='lib/python3.12/tkinter' --exclude='lib/python3.12/lib-dynload/_ssl.*' \
  --exclude='lib/python3.12/lib-dynload/_hashlib.*' --exclude='lib/python3.12/lib-dynload/_tkinter.*' \
  -cf - bin lib include | tar -C "$root/usr/local" -xf -
chroot "$root" ldconfig

# The shared libraries that the interpreter and its extension modules need and the root lacks
# (with theirs in turn), taken from this machine.
missing_libraries() {
  local object
  for object in "$root"/usr/local/bin/python3.12 "$root"/usr/local/lib/libpython3.12.so* \
                "$root"/usr/local/lib/python3.12/lib-dynload/*.so; do
    chroot "$root" ldd "${object#"$root"}" | awk '/=> not found/ {print $1}'
  done | sort -u
}
# Read the cache once: awk leaving a pipe early would kill ldconfig with SIGPIPE, which
# pipefail turns into a failed run.
host_libraries=$(ldconfig -p)
for _ in 1 2 3 4 5; do
  libs=$(missing_libraries)
  [ -n "$libs" ] || break
  for lib in $libs; do
    host=$(awk -v l="$lib" '$1 == l && /x86-64/ && !found {print $NF; found = 1}' <<<"$host_libraries")
    [ -n "$host" ] || { echo "$lib, which CPython needs, is not on this machine" >&2; exit 1; }
    cp -L "$host" "$root/usr/lib/x86_64-linux-gnu/$lib"
    echo "  with $lib" >&2
  done
  chroot "$root" ldconfig
done
[ -z "$(missing_libraries)" ] || { echo "CPython still lacks $(missing_libraries)" >&2; exit 1; }

for unwanted in /usr/bin/gcc /usr/bin/cc /usr/bin/c++ /usr/bin/openssl; do
  [ ! -e "$root$unwanted" ] || { echo "the root has $unwanted" >&2; exit 1; }
done
if ls "$root"/usr/lib/x86_64-linux-gnu/lib{curl,icu,re2,ssl,crypto}* >/dev/null 2>&1; then
  echo "the root has one of the libraries the wheel must carry itself" >&2
  exit 1
fi
touch "$root/.complete"
echo "$root"
