#!/usr/bin/env bash
# Builds the release files of kv2html into OUTDIR:
#   kv2html-VERSION.tar.gz
#       the sources: a folder kv2html-VERSION/ with the files tracked by git;
#   kv2html-VERSION-x86_64-linux.tar.gz, kv2html-VERSION-aarch64-linux.tar.gz
#       a folder kv2html-VERSION-ARCH-linux/ with the programs kv2html and kv2html-site
#       (static-pie, hardened and stripped), their manuals kv2html.1 and kv2html-site.1,
#       a README.md on using them (dist/README-binary.md), the example demo.kv, LICENSE,
#       changelog, the bash completion kv2html.bash and the make recipe tree.mk;
#   kv2html_VERSION_amd64.deb, kv2html_VERSION_arm64.deb   (made by CPack from the
#       install rules of CMakeLists.txt), which hold both programs and their manuals, the
#       changelog and, in /usr/share/doc/kv2html/examples/, tree.mk;
#   kv2html-VERSION-x86_64-windows.zip
#       a folder kv2html-VERSION-x86_64-windows/ with kv2html.exe and kv2html-site.exe
#       (linked statically, stripped), the Windows manual of both as kv2html.html (made by
#       docs/make_windows_manual.sh), the Windows README as README.txt, LICENSE.txt,
#       changelog.txt and the example demo.kv;
#   kv2html-web.html
#       the browser's kv2html in one file, built with emscripten, with the zip library that
#       web/package-lock.json pins (fetched by npm ci) and its licence inside;
#   SHA256SUMS over all of them.
# The files tracked by git are copied to a temporary folder and built there, natively
# for x86_64 and with cmake/toolchains/aarch64-linux-gnu.cmake for aarch64, so neither
# the user's build folders nor untracked files play a part. File times inside the
# archives are those of the last commit (SOURCE_DATE_EPOCH), so that two releases of one
# commit hold the same files.
#   usage: dist/release.sh OUTDIR
# Runs on x86_64 Debian (or the like) in a git checkout; the packages it needs are checked
# first and named when missing.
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

# Each command the release runs, with the Debian package that has it.
needs=(cmake:cmake ninja:ninja-build g++:g++ aarch64-linux-gnu-g++:g++-aarch64-linux-gnu
       git:git dpkg-deb:dpkg readelf:binutils gzip:gzip
       x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix mandoc:mandoc zip:zip
       emcc:emscripten npm:npm node:nodejs)
missing=()
for need in "${needs[@]}"; do
    command -v "${need%%:*}" >/dev/null || missing+=("${need#*:}")
done
[ ${#missing[@]} -eq 0 ] || fail "needs the packages ${missing[*]}: apt-get install ${missing[*]}"
git -C "$top" rev-parse --git-dir >/dev/null 2>&1 ||
    fail "$top is not a git checkout: the release is made of the files git tracks"

version=$(sed -n 's/^project(kv2html VERSION \([0-9.]*\) .*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
# The manuals and the changelog name the version too; a release must not ship them stale.
grep -q "^\.TH KV2HTML 1 [0-9-]* \"kv2html $version\"" "$top/docs/kv2html.1" ||
    fail "docs/kv2html.1 does not name kv2html $version in its .TH line"
grep -q "^\.TH KV2HTML-SITE 1 [0-9-]* \"kv2html-site $version\"" "$top/docs/kv2html-site.1" ||
    fail "docs/kv2html-site.1 does not name kv2html-site $version in its .TH line"
grep -q "^\.TH KV2HTML 1 [0-9-]* \"kv2html $version\"" "$top/docs/windows_manual.man" ||
    fail "docs/windows_manual.man does not name kv2html $version in its .TH line"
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
# archive NAME: the folder $work/NAME as NAME.tar.gz in OUTDIR, the same bytes from the
# same files in any checkout: names sorted, every time the commit's, owner root, modes
# without the builder's umask.
archive() {
    tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
        --numeric-owner --mode=u+rwX,go=rX --format=gnu -C "$work" -cf - "$1" |
        gzip -9n >"$out/$1.tar.gz"
    files+=("$1.tar.gz")
}

# The sources as git tracks them, which build with the README's commands.
cp -a "$work/src" "$work/kv2html-$version"
archive "kv2html-$version"

# hardened ELF_BINARY UNSTRIPPED_BINARY OBJDUMP: the program loads at a random address
# (position-independent, no interpreter) with its relocated data read-only, and its own
# code checks its stack and calls the checked variants of the C library's functions.
hardened() {
    local binary=$1 unstripped=$2 objdump=$3 headers dynamic calls
    headers=$(readelf -lW "$binary")
    dynamic=$(readelf -dW "$binary")
    [[ $headers == *"file type is DYN"* && $headers == *GNU_RELRO* && $dynamic == *"FLAGS_1)"*PIE* &&
        $dynamic == *BIND_NOW* ]] || fail "$binary is not static-pie with full RELRO"
    calls=$("$objdump" -d --no-show-raw-insn "$unstripped" |
        awk '/^[0-9a-f]+ <.*>:$/ { function_name = $2 } /<__[a-z_]*chk[a-z_]*>/ { print function_name, $NF }')
    grep -q 'kv2html.*<__stack_chk_fail>$' <<<"$calls" || fail "$binary: no stack protector in kv2html's code"
    grep -q 'kv2html.*<__[a-z_]*_chk>$' <<<"$calls" || fail "$binary: no _FORTIFY_SOURCE in kv2html's code"
}
# build ARCH DEBIAN_ARCH ELF_MACHINE [CMAKE_ARGUMENTS...]
build() {
    local arch=$1 debian_arch=$2 machine=$3
    shift 3
    local build=$work/build-$arch
    local name=kv2html-$version-$arch-linux
    echo "== $name"
    cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DKV2HTML_STATIC=ON -DKV2HTML_HARDEN=ON -DKV2HTML_DEBIAN_FILES=ON "$@" >/dev/null
    cmake --build "$build" --target kv2html kv2html-site kv2html_debian_files
    cmake --install "$build" --prefix "$work/stage-$arch" --strip >/dev/null

    mkdir "$work/$name"
    local program binary objdump
    objdump=$(sed -n 's/^CMAKE_OBJDUMP:FILEPATH=//p' "$build/CMakeCache.txt")
    for program in kv2html kv2html-site; do
        binary=$work/stage-$arch/bin/$program
        [ -f "$binary" ] || fail "cmake --install puts no bin/$program"
        # What readelf says is read whole: a grep that stops early would fail the pipe.
        [[ $(readelf -h "$binary") == *"Machine:"*"$machine"* ]] || fail "$binary is not built for $arch"
        [[ $(readelf -l "$binary") != *INTERP* && $(readelf -d "$binary") != *NEEDED* ]] ||
            fail "$binary is not linked statically"
        [[ $(readelf -S "$binary") != *.symtab* ]] || fail "$binary is not stripped"
        hardened "$binary" "$build/$program" "$objdump"
        cp "$binary" "$work/$name/$program"
        chmod 755 "$work/$name/$program"
    done
    cp "$work/src/docs/kv2html.1" "$work/src/docs/kv2html-site.1" "$work/$name/"
    cp "$work/src/LICENSE" "$work/src/examples/demo.kv" "$work/$name/"
    cp "$work/src/dist/kv2html.bash" "$work/src/dist/changelog" "$work/src/docs/tree.mk" "$work/$name/"
    sed -e "s/@VERSION@/$version/g" -e "s/@ARCH@/$arch/g" "$work/src/dist/README-binary.md" >"$work/$name/README.md"
    chmod 755 "$work/$name"
    archive "$name"

    (cd "$build" && cpack -G DEB -B "$work/package-$arch" >/dev/null)
    local deb=kv2html_${version}_$debian_arch.deb
    [ -f "$work/package-$arch/$deb" ] || fail "CPack made no $deb"
    # The package follows the install rules: both programs and both manuals must be in it.
    local contents path
    contents=$(dpkg-deb -c "$work/package-$arch/$deb")
    for path in usr/bin/kv2html usr/bin/kv2html-site usr/share/man/man1/kv2html.1.gz \
        usr/share/man/man1/kv2html-site.1.gz usr/share/doc/kv2html/examples/tree.mk; do
        [[ $contents == *" ./$path"$'\n'* || $contents == *" ./$path" ]] || fail "$deb holds no /$path"
    done
    mv "$work/package-$arch/$deb" "$out/$deb"
    files+=("$deb")
}
build x86_64 amd64 'X86-64'
build aarch64 arm64 'AArch64' -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/toolchains/aarch64-linux-gnu.cmake"

# Windows: the program cross-built with mingw-w64, linked statically so that it needs no DLL
# but the system's, and without the link time the linker would write into it.
windows() {
    local name=kv2html-$version-x86_64-windows build=$work/build-windows
    echo "== $name"
    cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$work/src/cmake/toolchains/x86_64-w64-mingw32.cmake" \
        -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp >/dev/null
    cmake --build "$build" --target kv2html kv2html-site
    mkdir "$work/$name"
    local program binary headers
    for program in kv2html kv2html-site; do
        binary=$work/$name/$program.exe
        x86_64-w64-mingw32-strip -o "$binary" "$build/$program.exe"
        headers=$(x86_64-w64-mingw32-objdump -p "$binary")
        [[ $headers == *"file format pei-x86-64"* ]] || fail "$binary is not built for x86_64 Windows"
        [[ $(grep 'DLL Name:' <<<"$headers" | grep -viE 'DLL Name: (kernel32|msvcrt|advapi32|ntdll)\.dll$' || true) == "" ]] ||
            fail "$binary needs DLLs beyond the system's: $(grep 'DLL Name:' <<<"$headers" | tr -s ' \n' ' ')"
        [[ $headers != *"[.symtab]"* && $(x86_64-w64-mingw32-objdump -h "$binary") != *.debug_* ]] ||
            fail "$binary is not stripped"
    done
    # The Windows manual, not the Linux one: cmd and PowerShell, no make or /dev/stdout.
    "$work/src/docs/make_windows_manual.sh" | mandoc -T html >"$work/$name/kv2html.html"
    # Text files with CR LF and a name Windows opens, as every Windows editor shows them;
    # the example as it is.
    sed 's/$/\r/' "$work/src/dist/README-windows.txt" >"$work/$name/README.txt"
    sed 's/$/\r/' "$work/src/LICENSE" >"$work/$name/LICENSE.txt"
    sed 's/$/\r/' "$work/src/dist/changelog" >"$work/$name/changelog.txt"
    cp "$work/src/examples/demo.kv" "$work/$name/"
    find "$work/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
    # Names in order and no extra fields (owner, times beyond the DOS one), so that the same
    # files make the same bytes.
    (cd "$work" && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -9 -@ "$out/$name.zip")
    files+=("$name.zip")
}
windows

# The browser's page, named without a version as users link to it; the page holds nothing that
# changes from one build to the next.
web() {
    echo "== kv2html-web.html"
    npm ci --prefix "$work/src/web" --omit=dev --no-audit --no-fund >/dev/null
    cmake -S "$work/src" -B "$work/build-web" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_TOOLCHAIN_FILE=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake >/dev/null
    cmake --build "$work/build-web"
    cp "$work/build-web/kv2html-web.html" "$out/kv2html-web.html"
    files+=(kv2html-web.html)
}
web

(cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)
echo "== in $out"
(cd "$out" && ls -l SHA256SUMS "${files[@]}")
