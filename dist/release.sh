#!/usr/bin/env bash
# Builds the release files of kv2html into OUTDIR:
#   kv2html-VERSION-x86_64-linux.tar.gz, kv2html-VERSION-aarch64-linux.tar.gz
#       a folder kv2html-VERSION-ARCH-linux/ with the program (statically linked and
#       stripped), its manual, README.md, LICENSE and the bash completion kv2html.bash;
#   kv2html_VERSION_amd64.deb, kv2html_VERSION_arm64.deb   (made by CPack);
#   SHA256SUMS over the four.
# The files tracked by git are copied to a temporary folder and built there, natively
# for x86_64 and with cmake/toolchains/aarch64-linux-gnu.cmake for aarch64, so neither
# the user's build folders nor untracked files play a part. File times inside the
# archives are those of the last commit (SOURCE_DATE_EPOCH), so that two releases of one
# commit hold the same files.
#   usage: dist/release.sh OUTDIR
# Needs cmake, ninja-build, g++, g++-aarch64-linux-gnu, git and dpkg (for CPack).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
top=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
fail() {
    echo "$0: $*" >&2
    exit 1
}

version=$(sed -n 's/^project(kv2html VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
# The manual and the changelog name the version too; a release must not ship them stale.
grep -q "^\.TH KV2HTML 1 [0-9-]* \"kv2html $version\"" "$top/docs/kv2html.1" ||
    fail "docs/kv2html.1 does not name kv2html $version in its .TH line"
head -n 1 "$top/dist/changelog" | grep -q "^kv2html ($version) " ||
    fail "dist/changelog does not begin with version $version"
[ "$(uname -m)" = x86_64 ] || fail "the native build must be x86_64, not $(uname -m)"

if [ -z "${SOURCE_DATE_EPOCH-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no)" ]; then
    echo "$0: warning: the tree has uncommitted changes, which this release holds" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
(cd "$top" && git ls-files -z | tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$work/src"

umask 022
files=()
# build ARCH DEBIAN_ARCH ELF_MACHINE [CMAKE_ARGUMENTS...]
build() {
    local arch=$1 debian_arch=$2 machine=$3
    shift 3
    local build=$work/build-$arch
    local name=kv2html-$version-$arch-linux
    echo "== $name"
    cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKV2HTML_STATIC=ON -DKV2HTML_DEBIAN_FILES=ON "$@" >/dev/null
    cmake --build "$build" --target kv2html kv2html_debian_files
    cmake --install "$build" --prefix "$work/stage-$arch" --strip >/dev/null

    local binary=$work/stage-$arch/bin/kv2html
    # What readelf says is read whole: a grep that stops early would fail the pipe.
    [[ $(readelf -h "$binary") == *"Machine:"*"$machine"* ]] || fail "$binary is not built for $arch"
    [[ $(readelf -l "$binary") != *INTERP* && $(readelf -d "$binary") != *NEEDED* ]] ||
        fail "$binary is not linked statically"
    [[ $(readelf -S "$binary") != *.symtab* ]] || fail "$binary is not stripped"

    mkdir "$work/$name"
    cp "$binary" "$work/$name/kv2html"
    cp "$work/src/docs/kv2html.1" "$work/src/README.md" "$work/src/LICENSE" "$work/$name/"
    cp "$work/src/dist/kv2html.bash" "$work/$name/kv2html.bash"
    chmod 755 "$work/$name" "$work/$name/kv2html"
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime --owner=0 --group=0 \
        --numeric-owner --format=gnu -C "$work" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
    files+=("$name.tar.gz")

    (cd "$build" && cpack -G DEB -B "$work/package-$arch" >/dev/null)
    local deb=kv2html_${version}_$debian_arch.deb
    [ -f "$work/package-$arch/$deb" ] || fail "CPack made no $deb"
    mv "$work/package-$arch/$deb" "$out/$deb"
    files+=("$deb")
}
build x86_64 amd64 'X86-64'
build aarch64 arm64 'AArch64' -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/toolchains/aarch64-linux-gnu.cmake"

(cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)
echo "== in $out"
(cd "$out" && ls -l SHA256SUMS "${files[@]}")
