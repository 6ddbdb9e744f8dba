#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR: the program, its manual page (rendered by man
# without a warning, naming every command of the usage screen and every setting of the README)
# and the completion scripts, which complete in real bash, zsh and fish from their standard
# places exactly as the scripts the program prints do.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$work/install.log" || fail "cmake --install"
usr=$dest/usr
files=$(cd "$dest" && find . -type f | sort | tr '\n' ' ')
want="./usr/bin/vorlik ./usr/share/bash-completion/completions/vorlik \
./usr/share/doc/vorlik/changelog.gz ./usr/share/doc/vorlik/copyright \
./usr/share/fish/vendor_completions.d/vorlik.fish ./usr/share/man/man1/vorlik.1.gz \
./usr/share/zsh/site-functions/_vorlik "
[ "$files" = "$want" ] || fail "installed files: $files"
program=$usr/bin/vorlik
export VORLIK_SKIP_UPDATE_CHECK=1 HOME=$work/home
"$program" version | grep -qx 'vorlik [0-9][0-9.]*' || fail "installed program: $("$program" version)"

# The page renders without a single groff warning, through groff itself and through man.
page=$usr/share/man/man1/vorlik.1.gz
zcat "$page" | groff -ww -man -Tutf8 -z 2>"$work/groff.err" || fail "groff failed"
[ ! -s "$work/groff.err" ] || fail "groff warnings: $(cat "$work/groff.err")"
MANWIDTH=200 man -E ascii -l "$page" 2>"$work/man.err" | col -b >"$work/page.txt"
[ ! -s "$work/man.err" ] || fail "man warnings: $(cat "$work/man.err")"
for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "GLOBAL OPTIONS" "EXIT STATUS" ENVIRONMENT; do
  grep -qx "$heading" "$work/page.txt" || fail "no $heading section"
done
for line in "login [-api URL] [-device]" "deploy all" "completion zsh|bash|fish" \
  "api METHOD PATH [key=value...]" "-project ID, --project ID" \
  "VORLIK_REGISTRY_URL, VORLIK_INSTALL_URL" "  6  " "vorlik - your whole cloud from the terminal"; do
  grep -qF -- "$line" "$work/page.txt" || fail "page lacks: $line"
done
# Every command line of the usage screen, and every variable of the README's settings table.
"$program" help | sed -n 's/^  \([a-z][^ ]*\( [^ ]\+\)*\)  .*/\1/p' | sed 's/…/.../g' >"$work/usage"
[ "$(wc -l <"$work/usage")" -ge 15 ] || fail "usage screen parsed to $(wc -l <"$work/usage") lines"
while IFS= read -r synopsis; do
  grep -qF -- "$synopsis" "$work/page.txt" || fail "page lacks the command $synopsis"
done <"$work/usage"
sed -n '/^## Settings/,/^## /p' "$source_dir/README.md" | grep -o '^| `[A-Z_]*`' | tr -d '|` ' |
  while IFS= read -r variable; do
    grep -qF -- "$variable" "$work/page.txt" || fail "page lacks the setting $variable"
  done

# Completion of "vorlik de": the scripts as installed, found where each shell looks for them,
# against the scripts the program prints.
"$program" completion bash >"$work/printed.bash"
mkdir -p "$work/printed-zsh"
"$program" completion zsh >"$work/printed-zsh/_vorlik"
"$program" completion fish >"$work/printed.fish"
cd "$work"

bash_complete() {
  # $1: a script to source, or empty to let bash-completion load it from XDG_DATA_DIRS.
  XDG_DATA_DIRS=$usr/share bash -c '
    source /usr/share/bash-completion/bash_completion
    if [ -n "$1" ]; then source "$1"; else __load_completion vorlik || exit 5; fi
    COMP_WORDS=(vorlik de); COMP_CWORD=1; COMP_LINE="vorlik de"; COMP_POINT=9
    fn=$(complete -p vorlik | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    "$fn" vorlik de vorlik
    printf "%s\n" "${COMPREPLY[@]}" | sort -u' _ "$1"
}
zsh_complete() {
  zsh -f "$here/complete.zsh" "$1" "vorlik de"
}
fish_complete() {
  # $1: a script to source, or empty to let fish load it from its vendor folder. The home folder
  # is a throwaway one: no user configuration is read.
  local data=$usr/share
  [ -z "$1" ] || data=$work/nothing
  # fish loads a command's completions only when the command is on PATH, as installed.
  PATH=$usr/bin:$PATH XDG_DATA_DIRS=$data fish -c 'test -n "$argv[1]"; and source $argv[1]; complete -C "vorlik de"' "$1" |
    cut -f 1 | sort -u
}
for shell in bash zsh fish; do
  case $shell in
    bash) installed=$(bash_complete "") printed=$(bash_complete "$work/printed.bash") ;;
    zsh) installed=$(zsh_complete "$usr/share/zsh/site-functions") printed=$(zsh_complete "$work/printed-zsh") ;;
    fish) installed=$(fish_complete "") printed=$(fish_complete "$work/printed.fish") ;;
  esac
  [ "$installed" = deploy ] || fail "$shell completes 'vorlik de' from the installed script as: $installed"
  [ "$printed" = "$installed" ] || fail "$shell: printed script gives $printed, installed $installed"
done
echo "make install: program, manual page and completion scripts in place and working"
