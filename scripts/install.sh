#!/bin/sh
# Installs the vorlik command-line program:
#   curl -fsSL https://vorlik.dev/install.sh | sh
# Reads the registry's document for the latest vorlik-cli release, downloads that package,
# checks it against the digest the registry records, and puts the executable in ~/.local/bin
# (or $VORLIK_INSTALL_DIR). Nothing is installed unless every step succeeds.
#
# VORLIK_REGISTRY_URL: the latest-release document (the one the program's update check reads).
set -eu

document_url=${VORLIK_REGISTRY_URL:-https://vorlik.dev/vorlik-cli/latest}
install_dir=${VORLIK_INSTALL_DIR:-${HOME:?HOME is not set}/.local/bin}

fail() {
  echo "vorlik install: $*" >&2
  exit 1
}

case $(uname -s) in
  Linux) os=linux ;;
  Darwin) os=darwin ;;
  *) fail "no build for $(uname -s)" ;;
esac
case $(uname -m) in
  x86_64 | amd64) cpu=x64 ;;
  aarch64 | arm64) cpu=arm64 ;;
  *) fail "no build for $(uname -m)" ;;
esac

# GET $1 into the file $2, over http or https only.
download() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --proto '=https,http' --retry 2 -o "$2" "$1"
  elif command -v wget >/dev/null 2>&1; then
    wget -q -O "$2" "$1"
  else
    fail "needs curl or wget"
  fi
}

# The string member $1 of the JSON document in file $2 (the first one, at any depth).
json_string() {
  # shellcheck disable=SC2020 # three characters, each to a line break
  tr ',{}' '\n\n\n' <"$2" |
    sed -n "s/^[[:space:]]*\"$1\"[[:space:]]*:[[:space:]]*\"\([^\"]*\)\".*/\1/p" | head -n 1
}

# The array member $1 of the JSON document in file $2, as its quoted items.
json_array() {
  tr -d '\n' <"$2" | sed -n "s/.*\"$1\"[[:space:]]*:[[:space:]]*\[\([^]]*\)\].*/\1/p" | head -n 1
}

# The lowercase hex of the base64 text $1.
base64_hex() {
  printf '%s' "$1" | base64 -d | od -An -v -tx1 | tr -d ' \n'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

download "$document_url" "$tmp/latest.json" || fail "cannot read $document_url"
version=$(json_string version "$tmp/latest.json")
tarball=$(json_string tarball "$tmp/latest.json")
integrity=$(json_string integrity "$tmp/latest.json")
shasum=$(json_string shasum "$tmp/latest.json")
if [ -z "$version" ] || [ -z "$tarball" ]; then
  fail "$document_url is not a release document"
fi
case $(json_array os "$tmp/latest.json") in
  '' | *"\"$os\""*) ;;
  *) fail "vorlik $version has no build for $os" ;;
esac
case $(json_array cpu "$tmp/latest.json") in
  '' | *"\"$cpu\""*) ;;
  *) fail "vorlik $version has no build for $cpu" ;;
esac

download "$tarball" "$tmp/package.tgz" || fail "cannot download $tarball"

# Only a SHA-512 digest counts: SHA-1 no longer tells a forged file from the real one.
case $integrity in
  sha512-*)
    want=$(base64_hex "${integrity#sha512-}")
    got=$(sha512sum "$tmp/package.tgz" | cut -d ' ' -f 1)
    ;;
  *) fail "the registry records no SHA-512 digest for vorlik $version; nothing installed" ;;
esac
if [ -z "$want" ] || [ "$want" != "$got" ]; then
  fail "the download of vorlik $version does not match the registry's digest; nothing installed"
fi

mkdir "$tmp/package"
tar -xzf "$tmp/package.tgz" -C "$tmp/package" || fail "cannot unpack $tarball"
binary=$tmp/package/package/bin/vorlik
# A link would point chmod and the copy at a file outside the package.
if [ ! -f "$binary" ] || [ -L "$binary" ]; then
  fail "the package of vorlik $version holds no executable"
fi
chmod 755 "$binary"
"$binary" version >/dev/null 2>&1 || fail "vorlik $version does not run on this machine"

# Copied next to the old one, then renamed over it: a running vorlik is never half written.
# mv would put the file inside a folder of that name and report success.
if [ -d "$install_dir/vorlik" ] && [ ! -L "$install_dir/vorlik" ]; then
  fail "$install_dir/vorlik is a folder; nothing installed"
fi
mkdir -p "$install_dir"
staged=$install_dir/.vorlik.new.$$
if ! cp "$binary" "$staged" || ! mv -f "$staged" "$install_dir/vorlik"; then
  rm -f "$staged"
  fail "cannot write $install_dir/vorlik"
fi
echo "vorlik $version installed to $install_dir/vorlik"

case ":${PATH:-}:" in
  *":$install_dir:"*) ;;
  *)
    echo
    echo "$install_dir is not on your PATH. Add it with:"
    # The folder inside double quotes (\ " $ ` escaped), that line inside single quotes.
    quoted=$(printf '%s' "$install_dir" | sed 's/[\\"$`]/\\&/g')
    line=$(printf 'export PATH="%s:$PATH"' "$quoted" | sed "s/'/'\\\\''/g")
    echo "  echo '$line' >> ~/.profile"
    echo "then open a new terminal."
    ;;
esac
