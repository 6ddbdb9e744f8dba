#!/usr/bin/env bash
# The Debian package, made by CPack from the build tree: its dependencies, its files, lintian's
# verdict, and the program run from the unpacked package.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/vorlik_*.deb)
[ -f "$deb" ] || fail "no package in $(ls "$work/out")"

depends=$(dpkg-deb -f "$deb" Depends)
[[ ", $depends," == *", libcurl4,"* ]] || fail "Depends lacks libcurl4: $depends"
[[ ", $depends," == *", libarchive13,"* ]] || fail "Depends lacks libarchive13: $depends"
[[ $depends == *libc6* ]] || fail "Depends lacks the C library: $depends"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' ')
want="./usr/bin/vorlik ./usr/share/bash-completion/completions/vorlik \
./usr/share/doc/vorlik/changelog.gz ./usr/share/doc/vorlik/copyright \
./usr/share/fish/vendor_completions.d/vorlik.fish ./usr/share/man/man1/vorlik.1.gz \
./usr/share/zsh/site-functions/_vorlik "
[ "$files" = "$want" ] || fail "package files: $files"

# Errors fail (status 1; 2 when lintian itself broke); warnings are shown.
set +e
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
set -e
cat "$work/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian exit status $lintian_status"

dpkg-deb -x "$deb" "$work/root"
version=$(dpkg-deb -f "$deb" Version)
[ "$(VORLIK_SKIP_UPDATE_CHECK=1 "$work/root/usr/bin/vorlik" version)" = "vorlik $version" ] ||
  fail "unpacked program: $("$work/root/usr/bin/vorlik" version)"
echo "deb: $(basename "$deb"), Depends: $depends"
