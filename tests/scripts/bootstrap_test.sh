#!/usr/bin/env bash
# scripts/bootstrap's purposes: what each one asks apt and npm for on a machine that has nothing
# installed, and that what run installs pulls in, through its Debian dependencies, no package
# that only the tests need.
#   bootstrap_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

list() { "$src/scripts/bootstrap" --list "$1"; }
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u; }

# Packages the tests need and run does not list.
list test | sort -u >"$work/test.list"
list run | sort -u >"$work/run.list"
comm -23 "$work/test.list" "$work/run.list" >"$work/test-only.list"
[ -s "$work/run.list" ] || fail "run lists no package"
[ -s "$work/test-only.list" ] || fail "test lists nothing beyond run"

# What run's packages bring with them, as apt resolves a plain install (no recommends).
# shellcheck disable=SC2046
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
  --no-replaces --no-enhances $(cat "$work/run.list") >"$work/depends" 2>"$work/depends.err" ||
  { cat "$work/depends.err" >&2; fail "apt-cache knows not every package of run"; }
grep -v '^ ' "$work/depends" | sort -u >"$work/run.closure"
pulled=$(comm -12 "$work/run.closure" "$work/test-only.list" | tr '\n' ' ')
[ -z "$pulled" ] || fail "run pulls in packages only the tests need: $pulled"

# A copy of the script in a tree whose npm suites were never installed, on a PATH where dpkg
# knows no package and apt-get, sudo and npm only record what they are asked.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/release" "$tree/tests/mcp" "$work/bin"
cp "$src/scripts/bootstrap" "$tree/scripts/"
for suite in release mcp; do
  cp "$src/tests/$suite/package.json" "$src/tests/$suite/package-lock.json" "$tree/tests/$suite/"
done
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "$*" >>"$LOG_DIR/apt"
SH
cat >"$work/bin/npm" <<'SH'
#!/bin/sh
echo "$(basename "$PWD") $*" >>"$LOG_DIR/npm"
SH
cat >"$work/bin/sudo" <<'SH'
#!/bin/sh
exec "$@"
SH
chmod +x "$work/bin/"*

# purpose | packages it installs | the suites it runs npm ci in
cases=(
  "run|$(list run | tr '\n' ' ')|"
  "build|$(list run | tr '\n' ' ') libgtest-dev libgmock-dev nodejs|"
  "test|$(list test | grep -vx npm | tr '\n' ' ')|mcp release"
  "|$(list test | grep -vx npm | tr '\n' ' ')|mcp release"
)
for c in "${cases[@]}"; do
  IFS='|' read -r purpose want_apt want_npm <<<"$c"
  logs=$work/logs-${purpose:-default}
  mkdir -p "$logs"
  rm -rf "$tree/tests/release/node_modules" "$tree/tests/mcp/node_modules"
  # shellcheck disable=SC2086
  LOG_DIR=$logs PATH="$work/bin:$PATH" "$tree/scripts/bootstrap" $purpose 2>"$logs/stderr" ||
    { cat "$logs/stderr" >&2; fail "bootstrap ${purpose:-(no purpose)} failed"; }
  got_apt=$(sed -n 's/^install -y -qq --no-install-recommends //p' "$logs/apt" | sorted)
  [ "$got_apt" = "$(sorted <<<"$want_apt")" ] ||
    fail "bootstrap ${purpose:-(no purpose)} installs: $(tr '\n' ' ' <<<"$got_apt")"
  touch "$logs/npm"
  got_npm=$(sed -n 's/^\([a-z]*\) ci .*/\1/p' "$logs/npm" | sorted | tr '\n' ' ')
  [ "$got_npm" = "$(sorted <<<"$want_npm" | tr '\n' ' ')" ] ||
    fail "bootstrap ${purpose:-(no purpose)} runs npm ci in: ${got_npm:-nothing}"
done

# A machine that has everything asks apt for nothing.
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
printf 'install ok installed'
SH
mkdir -p "$work/logs-full"
LOG_DIR=$work/logs-full PATH="$work/bin:$PATH" "$tree/scripts/bootstrap" test 2>/dev/null ||
  fail "bootstrap test failed with everything installed"
[ ! -e "$work/logs-full/apt" ] || fail "bootstrap asked apt for: $(cat "$work/logs-full/apt")"

if "$src/scripts/bootstrap" lint 2>/dev/null; then
  fail "an unknown purpose was accepted"
fi
echo "ok"
