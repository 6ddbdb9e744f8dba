#!/usr/bin/env bash
# The npm package vorlik-cli against a local registry: published, installed globally, run; then
# a newer release is published, the installed program refuses to run with the update check's
# text and upgrade command, and that very command upgrades it.
#   npm_package_test.sh BINARY NEXT_BINARY NEXT_VERSION
# BINARY is a release build; NEXT_BINARY the same program built as release NEXT_VERSION.
set -euo pipefail
binary=$1
next_binary=$2
next_version=$3
source "$(dirname "$0")/registry.sh"

version=$("$binary" version | cut -d ' ' -f 2)
start_registry
tgz=$(publish "$binary" "$version")

# What the package holds: the executable, the licence, the README, and no install-time script.
contents=$(tar -tzf "$tgz" | sort | tr '\n' ' ')
[ "$contents" = "package/LICENSE package/README.md package/bin/vorlik package/package.json " ] ||
  fail "package holds: $contents"
manifest=$(tar -xzOf "$tgz" package/package.json)
[ "$(jq -r .bin.vorlik <<<"$manifest")" = bin/vorlik ] || fail "bin: $manifest"
[ "$(jq -c .os <<<"$manifest")" = '["linux"]' ] || fail "os: $manifest"
[ "$(jq -c .cpu <<<"$manifest")" = '["x64"]' ] || [ "$(uname -m)" != x86_64 ] || fail "cpu: $manifest"
[ "$(jq -c '.scripts // {}' <<<"$manifest")" = '{}' ] || fail "install-time scripts: $manifest"

npm install -g vorlik-cli >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "npm install -g"; }
installed=$npm_config_prefix/bin/vorlik
[ "$("$installed" version)" = "vorlik $version" ] || fail "installed version: $("$installed" version)"
[[ $(readlink -f "$installed") == */node_modules/vorlik-cli/bin/vorlik ]] ||
  fail "installed at $(readlink -f "$installed")"

# The update check reads the registry's document for the latest release.
export VORLIK_REGISTRY_URL=$registry/vorlik-cli/latest
run_command() {
  set +e
  out=$("$installed" accounts list 2>"$work/stderr")
  status=$?
  set -e
  err=$(cat "$work/stderr")
}
run_command
[ "$status" -ne 6 ] && [[ $err != *"out of date"* ]] || fail "refused while current ($status): $err"

publish "$next_binary" "$next_version" >/dev/null
# The answer of a minute ago is remembered; a user would wait that long.
rm -f "$HOME/.vorlik/update-check.json"
run_command
[ "$status" -eq 6 ] || fail "exit status $status when out of date: $err"
want="vorlik $version is out of date — $next_version is available.

  npm install -g vorlik-cli@latest

An old CLI talks to a control plane that has moved on, and the errors it
reports are rarely the real problem. Update first, then run this again.

(VORLIK_SKIP_UPDATE_CHECK=1 runs anyway.)"
[ "$err" = "$want" ] || fail "refusal: $err"

# The command the refusal names, run as printed.
upgrade=$(sed -n 3p "$work/stderr" | sed 's/^  //')
$upgrade >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log" >&2; fail "$upgrade"; }
[ "$("$installed" version)" = "vorlik $next_version" ] || fail "after upgrade: $("$installed" version)"
run_command
[ "$status" -ne 6 ] && [[ $err != *"out of date"* ]] || fail "refused after upgrade ($status): $err"
echo "npm package: published, installed, refused when out of date, upgraded"
