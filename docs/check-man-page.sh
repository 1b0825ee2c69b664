#!/bin/sh
# Checks one generated man page: man and groff render it without a warning,
# and lexgrog finds its NAME line (what whatis and apropos read).
#   docs/check-man-page.sh PAGE
set -u
page=$1
from_man=$( { MANWIDTH=80 man --warnings=w -l "$page" >/dev/null; } 2>&1)
from_groff=$(groff -ww -z -man -Tutf8 "$page" 2>&1)
if [ -n "$from_man$from_groff" ]; then
  printf '%s: warnings:\n%s\n%s\n' "$page" "$from_man" "$from_groff"
  exit 1
fi
lexgrog "$page" || { echo "$page: lexgrog finds no NAME line"; exit 1; }
