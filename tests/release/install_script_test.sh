#!/usr/bin/env bash
# scripts/install.sh, run by dash against a local registry: installs the latest release, again
# without change, and refuses a tarball that does not match the registry's digest or cannot be
# downloaded, leaving nothing installed.
#   install_script_test.sh BINARY NEXT_BINARY NEXT_VERSION
set -euo pipefail
binary=$1
next_binary=$2
next_version=$3
source "$(dirname "$0")/registry.sh"
script=$here/../../scripts/install.sh

version=$("$binary" version | cut -d ' ' -f 2)
start_registry
publish "$binary" "$version" >/dev/null
export VORLIK_REGISTRY_URL=$registry/vorlik-cli/latest

# Runs the script with the install folder $1; sets $out and $status.
install_into() {
  set +e
  out=$(VORLIK_INSTALL_DIR=$1 dash "$script" 2>&1)
  status=$?
  set -e
}

bin=$work/bin
install_into "$bin"
[ "$status" -eq 0 ] || fail "install ($status): $out"
[ "$("$bin/vorlik" version)" = "vorlik $version" ] || fail "installed: $("$bin/vorlik" version)"
[[ $out == "vorlik $version installed to $bin/vorlik"* ]] || fail "message: $out"
# Not on PATH: the script says how to put it there.
[[ $out == *"export PATH=\"$bin:\$PATH\""* ]] || fail "no PATH advice: $out"
cmp -s "$bin/vorlik" <(tar -xzOf "$work/packs/vorlik-cli-$version.tgz" package/bin/vorlik) ||
  fail "installed file differs from the package's"

# Again, now on PATH: the same file, nothing left beside it, no PATH advice.
PATH=$bin:$PATH install_into "$bin"
[ "$status" -eq 0 ] || fail "second install ($status): $out"
[ "$out" = "vorlik $version installed to $bin/vorlik" ] || fail "second message: $out"
[ "$(ls -A "$bin")" = vorlik ] || fail "install folder holds: $(ls -A "$bin")"
[ "$("$bin/vorlik" version)" = "vorlik $version" ] || fail "after reinstall"

# A folder named vorlik where the program goes: refused, nothing put inside it.
mkdir -p "$work/taken/vorlik"
install_into "$work/taken"
[ "$status" -ne 0 ] || fail "installed into a folder named vorlik: $out"
[[ $out == *"$work/taken/vorlik is a folder; nothing installed"* ]] || fail "folder message: $out"
[ -z "$(ls -A "$work/taken/vorlik")" ] || fail "the folder holds: $(ls -A "$work/taken/vorlik")"

# An install folder with quotes and a dollar sign: the PATH advice, run by a shell, adds it.
odd="$work/it's \$HOME \"q\""
install_into "$odd"
[ "$status" -eq 0 ] || fail "install into $odd ($status): $out"
advice=$(printf '%s\n' "$out" | sed -n "s/^  echo \(.*\) >> ~\/.profile$/\1/p")
[ -n "$advice" ] || fail "no PATH advice: $out"
line=$(dash -c "printf '%s' $advice")
[ "$(env PATH=/x "$(command -v dash)" -c "$line; printf '%s' \"\$PATH\"")" = "$odd:/x" ] ||
  fail "the advice sets another PATH: $line"

# A newer release whose stored tarball no longer matches the digest the registry recorded:
# swapped for another valid package (only the digest tells), then damaged.
publish "$next_binary" "$next_version" >/dev/null
stored=$work/registry/storage/vorlik-cli/vorlik-cli-$next_version.tgz
[ -f "$stored" ] || fail "no $stored"
before=$(sha256sum "$bin/vorlik")
cp "$work/packs/vorlik-cli-$version.tgz" "$stored"
install_into "$bin"
[ "$status" -ne 0 ] || fail "swapped tarball accepted: $out"
[[ $out == *"does not match the registry's digest; nothing installed"* ]] || fail "swap message: $out"
[ "$(sha256sum "$bin/vorlik")" = "$before" ] || fail "old install changed by a refused one"
[ "$(ls -A "$bin")" = vorlik ] || fail "after refusal the folder holds: $(ls -A "$bin")"
install_into "$work/fresh"
[ "$status" -ne 0 ] && [ ! -e "$work/fresh" ] || fail "fresh folder after refusal ($status): $out"
printf 'X' | dd of="$stored" bs=1 seek=100 conv=notrunc status=none
install_into "$work/fresh"
[ "$status" -ne 0 ] && [ ! -e "$work/fresh" ] || fail "damaged tarball ($status): $out"
[[ $out == *"does not match the registry's digest"* ]] || fail "damage message: $out"

# The tarball gone from the registry: the download fails, nothing installed.
rm "$stored"
install_into "$work/fresh"
[ "$status" -ne 0 ] && [ ! -e "$work/fresh" ] || fail "failed download ($status): $out"
[[ $out == *"cannot download"* ]] || fail "download message: $out"
echo "install script: installed, reinstalled, refused a folder in the way, advised an odd folder," \
  "refused a corrupted and a missing tarball"
