# shellcheck shell=bash
# The rc file of ./dev shell's interactive shell: the caller's own start-up
# files as an interactive bash reads them, then the environment's interpreter
# first on PATH again, whatever they put there (PLOT_LANGUAGE_PATH is the PATH
# that tools/in-env.sh gave the shell).
# shellcheck disable=SC1090,SC1091 # the caller's files
[[ -f /etc/bash.bashrc ]] && . /etc/bash.bashrc
# shellcheck disable=SC1090
[[ -f ~/.bashrc ]] && . ~/.bashrc
PATH="$PLOT_LANGUAGE_PATH:$PATH"
unset PLOT_LANGUAGE_PATH
hash -r
