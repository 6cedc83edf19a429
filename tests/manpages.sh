#!/bin/sh
# groff must have nothing to say about the man pages.
# usage: manpages.sh PAGE...
set -eu
status=0
for page in "$@"; do
    warnings=$(groff -man -ww -z "$page" 2>&1) || status=1
    if [ -n "$warnings" ]; then
        printf '%s:\n%s\n' "$page" "$warnings"
        status=1
    fi
done
exit $status
