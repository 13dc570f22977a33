#!/usr/bin/env bash
# Builds a self-contained wheel of brasswick into dist/ (BRASSWICK_WHEEL_DIR): libcurl (HTTP and
# HTTPS only), OpenSSL, nghttp2, ICU's code with only the data the module loads, RE2, simdjson,
# fmt and hiredis are linked into the module, and auditwheel gives it a manylinux tag. The wheel
# installs with pip alone, with no compiler and no system libraries beyond the C and C++
# runtimes and zlib.
# It prints the wheel's file name, size, platform tag and what it carries.
#
# The prepared dependencies are kept in build/vendored (BRASSWICK_VENDOR_DIR) and the module's
# build tree in build/wheel, so a rerun only rebuilds what changed. Source packages come from the
# Debian archive through a private apt state (no change to the machine's apt configuration).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

vendor=${BRASSWICK_VENDOR_DIR:-$PWD/build/vendored}
dist=${BRASSWICK_WHEEL_DIR:-$PWD/dist}
venv=$PWD/build/wheel-venv
mkdir -p "$vendor" "$dist"

# The items of ICU's data the module loads: the root locale's sentence rules. Case mapping and
# the character properties (White_Space, general categories) are compiled into ICU's code.
ICU_DATA_ITEMS=(brkitr/root.res brkitr/sent.brk)

# libcurl's build: HTTP and HTTPS through OpenSSL, HTTP/2, proxies (HTTPS proxies too), gzip,
# the threaded resolver. No other protocol, no IDN, PSL, SSH, GSS-API, brotli or zstd. No CA
# paths are compiled in: the transport finds the system's roots where it runs. Debian's
# hardening flags, as for the libraries compiled with the module (cmake/vendored.cmake).
CURL_OPTIONS=(-DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON -DENABLE_THREADED_RESOLVER=ON
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  "-DCMAKE_C_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2")

launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# apt_private ARG...: apt-get with a state of its own under $vendor/apt that knows only the
# Debian archive's source packages of this release.
apt_private() {
  local dir=$vendor/apt
  apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache" \
    -o APT::Sandbox::User="$(id -un)" "$@"
}

# fetch_sources DEV_PACKAGE...: unpacks the source of each installed development package, of
# the very version installed (the module is compiled with its headers), into
# $vendor/src/SOURCE_PACKAGE.
fetch_sources() {
  local dir=$vendor/apt codename wanted=() p src version
  for p in "$@"; do
    src=$(dpkg-query -W -f='${source:Package}' "$p")
    version=$(dpkg-query -W -f='${source:Version}' "$p")
    [ "$(cat "$vendor/src/$src/.version" 2>/dev/null)" = "$version" ] || wanted+=("$src=$version")
  done
  [ ${#wanted[@]} -gt 0 ] || return 0
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$vendor/src"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat > "$dir/sources.list" <<EOF
deb-src [signed-by=$key] http://deb.debian.org/debian $codename main
deb-src [signed-by=$key] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=$key] http://deb.debian.org/debian-security $codename-security main
EOF
  echo "Fetching ${wanted[*]} from the Debian archive"
  apt_private update -qq
  local work
  work=$(mktemp -d "$vendor/src/fetch.XXXXXX")
  (cd "$work" && apt_private source -qq --download-only "${wanted[@]}" >/dev/null)
  # apt checked the files against the archive's signed index; dpkg-source cannot check the
  # uploaders' signatures without Debian's keyring, which the machine need not have.
  for p in "${wanted[@]}"; do
    src=${p%%=*}
    dpkg-source -q --no-check -x "$(ls "$work/${src}_"*.dsc)" "$work/$src" >/dev/null
    echo "${p#*=}" > "$work/$src/.version"
    rm -rf "${vendor:?}/src/$src"
    mv "$work/$src" "$vendor/src/$src"
  done
  rm -rf "$work"
}

build_curl() {
  local stamp=$vendor/curl/.options want
  want="$(head -1 "$vendor/src/curl/debian/changelog") ${CURL_OPTIONS[*]}"
  if [ -f "$vendor/curl/lib/libcurl.a" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  echo "Building a static libcurl"
  rm -rf "$vendor/curl" "$vendor/curl-build"
  cmake -S "$vendor/src/curl" -B "$vendor/curl-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$vendor/curl" -DCMAKE_INSTALL_LIBDIR=lib "${launchers[@]}" \
    "${CURL_OPTIONS[@]}" >"$vendor/curl-build.log" 2>&1 ||
    { tail -30 "$vendor/curl-build.log" >&2; return 1; }
  ninja -C "$vendor/curl-build" install >>"$vendor/curl-build.log" 2>&1 ||
    { tail -30 "$vendor/curl-build.log" >&2; return 1; }
  echo "$want" > "$stamp"
}

# The sources the module's build compiles: simdjson and fmt have no static library in the
# distribution, and the static libraries of nghttp2, RE2 and ICU cannot go into a shared object
# (they are not position-independent). The module includes the system's headers of the same
# versions, so its own objects are the same as in the normal build (and come from ccache).
copy_sources() {
  mkdir -p "$vendor/simdjson" "$vendor/fmt" "$vendor/re2" "$vendor/icu" "$vendor/nghttp2"
  cp -u "$vendor/src/simdjson/singleheader/simdjson.cpp" "$vendor/simdjson/"
  cp -u "$vendor/src/fmtlib/src/format.cc" "$vendor/fmt/"
  cp -ru "$vendor/src/re2/re2" "$vendor/src/re2/util" "$vendor/re2/"
  # Debian's source leaves out RE2's generated Unicode tables (its build makes them from the
  # Unicode data package): those of the distribution's own library are taken as they are.
  (cd "$vendor/re2" && ar x "$(pkg-config --variable=libdir re2)/libre2.a" \
    perl_groups.o unicode_casefold.o unicode_groups.o)
  cp -ru "$vendor/src/icu/source/common" "$vendor/icu/"
  cp -u "$vendor/src/nghttp2/lib/"*.[ch] "$vendor/nghttp2/"
}

# The trimmed ICU data package, cut out of the distribution's full one (the object inside
# libicudata.a holds the package file byte for byte).
make_icu_data() {
  local major name out work
  major=$(pkg-config --modversion icu-uc | cut -d. -f1)
  name=icudt${major}l
  out=$vendor/icu/$name.dat
  [ -f "$out" ] && [ "$(cat "$vendor/icu/.items" 2>/dev/null)" = "${ICU_DATA_ITEMS[*]}" ] &&
    return 0
  echo "Cutting ICU's data down to ${ICU_DATA_ITEMS[*]}"
  work=$(mktemp -d)
  (cd "$work" && ar x "$(pkg-config --variable=libdir icu-uc)/libicudata.a")
  objcopy -O binary -j .rodata "$work/${name}_dat.o" "$work/$name.dat"
  printf '%s\n' "${ICU_DATA_ITEMS[@]}" > "$work/items.txt"
  mkdir -p "$work/items" "$vendor/icu"
  icupkg -x "$work/items.txt" -d "$work/items" "$work/$name.dat"
  # root.res names the other break rules too; the module never asks for them.
  icupkg --ignore-deps -a "$work/items.txt" -s "$work/items" new "$out" 2>/dev/null
  printf '%s' "${ICU_DATA_ITEMS[*]}" > "$vendor/icu/.items"
  rm -rf "$work"
}

install_debian_packages
if [ ! -x "$venv/bin/python" ]; then
  py=$(find_python) || { echo "CPython 3.12 not found" >&2; exit 1; }
  "$py" -m venv "$venv"
fi
quiet_pip "$venv/bin/python" -m pip install -q --disable-pip-version-check "${WHEEL_TOOLS[@]}"

fetch_sources libcurl4-openssl-dev libnghttp2-dev libsimdjson-dev libfmt-dev libre2-dev libicu-dev
build_curl
copy_sources
make_icu_data

echo "Building the wheel"
raw=$PWD/build/wheel-raw
rm -rf "$raw"
quiet_pip "$venv/bin/python" -m pip wheel -q --disable-pip-version-check --no-build-isolation \
  --no-deps -w "$raw" -C cmake.define.BRASSWICK_VENDORED=ON \
  -C cmake.define.BRASSWICK_VENDOR_DIR="$vendor" -C build-dir=build/wheel .
# A shared object may leave symbols undefined for the process to provide. The module's must be
# the interpreter's or those of the system libraries it names; anything else is a dependency
# missing from the link, which would only show when the module is imported.
module=$(ls build/wheel/python/brasswick*.so)
strays=$(comm -23 \
  <(nm -D --undefined-only "$module" | awk '$1 == "U" {sub(/@.*/, "", $2); print $2}' |
    grep -v '^_\?Py' | sort -u) \
  <(ldd "$module" | awk '/=> \// {print $3} $1 ~ /^\// {print $1}' | xargs nm -D --defined-only |
    awk '{sub(/@.*/, "", $NF); print $NF}' | sort -u))
if [ -n "$strays" ]; then
  echo "$module leaves these symbols undefined:" $strays >&2
  exit 1
fi
rm -f "$dist"/brasswick-*.whl
PATH="$venv/bin:$PATH" "$venv/bin/auditwheel" repair --only-plat -w "$dist" "$raw"/brasswick-*.whl >"$raw/repair.log" 2>&1 ||
  { cat "$raw/repair.log" >&2; exit 1; }

wheel=$(ls "$dist"/brasswick-*.whl)
"$venv/bin/python" - "$wheel" "$vendor" <<'EOF'
import re
import subprocess
import sys
import zipfile
from pathlib import Path

wheel, vendor = Path(sys.argv[1]), Path(sys.argv[2])


def deb_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                          capture_output=True, text=True).stdout or "?"


with zipfile.ZipFile(wheel) as z:
    tags = re.findall(r"^Tag: (.*)$", z.read(next(n for n in z.namelist()
                                                    if n.endswith(".dist-info/WHEEL"))).decode(),
                      re.M)
    files = [(i.filename, i.file_size, i.compress_size) for i in z.infolist()]
curl = re.search(r'LIBCURL_VERSION "([^"]+)"',
                 (vendor / "curl/include/curl/curlver.h").read_text()).group(1)
icu_data = next((vendor / "icu").glob("*.dat"))
print(f"wheel:    {wheel.name}")
print(f"size:     {wheel.stat().st_size} bytes ({wheel.stat().st_size / 2**20:.2f} MiB)")
print(f"platform: {', '.join(t.split('-', 2)[2] for t in tags)}")
print("files:")
for name, size, packed in files:
    print(f"  {name:58} {size:>10} bytes ({packed} packed)")
print("linked in: libcurl %s (HTTP, HTTPS, HTTP/2, proxies; OpenSSL), OpenSSL %s, nghttp2 %s,"
      % (curl, deb_version("libssl-dev"), deb_version("libnghttp2-dev")))
print("           ICU %s (data: %s, %d bytes), RE2 %s, simdjson %s, fmt %s, hiredis %s"
      % (deb_version("libicu-dev"), (vendor / "icu/.items").read_text(),
         icu_data.stat().st_size, deb_version("libre2-dev"), deb_version("libsimdjson-dev"),
         deb_version("libfmt-dev"), deb_version("libhiredis-dev")))
EOF
