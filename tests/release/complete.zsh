# Types a line and Tab into an interactive zsh on a pseudo-terminal (zpty) with compinit over the
# fpath $1, and prints every candidate that reaches compadd, one per line.
#   zsh -f complete.zsh FPATH_DIR LINE
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z "PROMPT='> '; RPROMPT=''; fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "bindkey '^I' complete-word; zstyle ':completion:*' insert-tab false"
zpty -w z 'compadd() { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi; local -a __hits; builtin compadd -A __hits "$@"; local h; for h in $__hits; do print -r -- "<<HIT>>$h"; done; }'
zpty -w z '__test_done() { print -r -- "<<END>>"; exit }; comppostfuncs=(__test_done)'
zpty -w z 'print READY-$((6*7))'
local out
zpty -r z out '*READY-42*' || exit 3
zpty -w -n z "$2"$'\t'
zpty -r z out '*<<END>>*' || exit 4
print -r -- "${out//$'\r'/}" | sed -n 's/.*<<HIT>>//p' | sort -u
