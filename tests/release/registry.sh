# Sourced by the release tests: a throwaway npm registry (Verdaccio from this folder's
# node_modules) on a free loopback port, with its own storage and an npm client set up to
# publish to it and install from it. Everything lives under $work, removed at exit.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
registry_pid=""

stop_registry() {
  if [ -n "$registry_pid" ]; then
    kill "$registry_pid" 2>/dev/null || true
    wait "$registry_pid" 2>/dev/null || true
    registry_pid=""
  fi
  rm -rf "$work"
}
trap stop_registry EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Starts the registry; sets $registry (its base URL) and points npm at it.
start_registry() {
  local verdaccio=$here/node_modules/.bin/verdaccio
  [ -x "$verdaccio" ] || fail "no $verdaccio: run scripts/bootstrap"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  registry=http://127.0.0.1:$port
  mkdir -p "$work/registry"
  cat >"$work/registry/config.yaml" <<YAML
storage: $work/registry/storage
auth:
  htpasswd:
    file: $work/registry/htpasswd
uplinks: {}
packages:
  '**':
    access: \$all
    publish: \$authenticated
web:
  enable: false
max_body_size: 200mb
log: { type: stdout, format: pretty, level: warn }
YAML
  "$verdaccio" --config "$work/registry/config.yaml" --listen "127.0.0.1:$port" \
    >"$work/registry/log" 2>&1 &
  registry_pid=$!
  # Ready once it answers its ping; bounded, and given up when the process has ended.
  local tries=0
  until curl -fsS -o /dev/null "$registry/-/ping" 2>/dev/null; do
    kill -0 "$registry_pid" 2>/dev/null || { cat "$work/registry/log" >&2; fail "registry did not start"; }
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || fail "registry not answering after 30 s"
    sleep 0.1
  done

  # npm reads nothing of this machine's own configuration.
  export HOME=$work/home
  mkdir -p "$HOME"
  export NPM_CONFIG_USERCONFIG=$work/npmrc NPM_CONFIG_GLOBALCONFIG=$work/npmrc-global
  export npm_config_registry=$registry/ npm_config_cache=$work/npm-cache
  export npm_config_prefix=$work/prefix npm_config_update_notifier=false
  export npm_config_audit=false npm_config_fund=false npm_config_loglevel=error
  : >"$NPM_CONFIG_GLOBALCONFIG"
  # A user with a random password; its token publishes.
  local password token
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  token=$(curl -fsS -X PUT -H 'content-type: application/json' \
    -d "{\"name\":\"release\",\"password\":\"$password\"}" \
    "$registry/-/user/org.couchdb.user:release" | jq -r .token)
  [ -n "$token" ] || fail "no token from the registry"
  echo "//127.0.0.1:$port/:_authToken=$token" >"$NPM_CONFIG_USERCONFIG"
}

# Packs BINARY as vorlik-cli VERSION and publishes it; prints the tarball's path.
publish() {
  local tgz
  tgz=$("$here/../../scripts/npm-package" "$1" "$2" "$work/packs") || fail "npm-package $2"
  npm publish "$tgz" >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; fail "npm publish $2"; }
  echo "$tgz"
}
