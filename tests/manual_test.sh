#!/bin/bash
# The manual pages and the refinement's page say what the programs do: every option a
# companion's (or a script's) --help lists is in its manual page (the refinement's in its synopsis too, and in
# the option table of docs/refinement.md), every column of refined.csv and modes.csv is named in
# the refinement's page, and its exit statuses are there.
# Usage: manual_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
options_of() {  # program
    "$build/$1" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u
}
as_roff() { echo "${1//-/\\-}"; }  # how a manual page writes a dash

for program in b_wavetrak-import b_wavetrak-refine b_wavetrak-spectrum b_wavetrak-track b_wavetrak-ambient; do
    page=$source/docs/$program.1
    while read -r option; do
        grep -qF -- "$(as_roff "$option")" "$page" || fail "$page does not name $option"
    done < <(options_of "$program")
done

# The scripts' options, as their --help's option list has them.
for script in b_wavetrak-batch b_wavetrak-plot; do
    page=$source/docs/$script.1
    while read -r option; do
        grep -qF -- "$(as_roff "$option")" "$page" || fail "$page does not name $option"
    done < <("$source/scripts/$script" --help | sed -n '/^Options:/,/^$/p' | grep -oE -- '^ +--[a-z][a-z-]+' | tr -d ' ' | sort -u)
done

page=$source/docs/b_wavetrak-refine.1
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH DESCRIPTION/p' "$page")
while read -r option; do
    case $option in --help | --version) continue ;; esac
    grep -qF -- "$(as_roff "$option")" <<< "$synopsis" || fail "the refinement's synopsis lacks $option"
    grep -qF -- "\`$option" "$source/docs/refinement.md" || fail "docs/refinement.md's option table lacks $option"
done < <(options_of b_wavetrak-refine)
for header in refined_csv_header modes_csv_header; do
    columns=$(grep -h -A3 "inline constexpr const char\* $header" "$source"/src/formats/*.h |
        grep -oE '"[^"]*"' | tr -d '"\n')
    [ -n "$columns" ] || fail "no $header in the sources"
    IFS=, read -ra names <<< "$columns"
    for name in "${names[@]}"; do
        grep -qF -- "$(as_roff "$name")" "$page" || fail "$page does not name the column $name ($header)"
    done
done
for status in 0 1 2 3; do
    sed -n '/^\.SH EXIT STATUS/,/^\.SH EXAMPLE/p' "$page" | grep -qx "\.B $status" ||
        fail "$page says nothing of exit status $status"
done

if [ "$failures" -ne 0 ]; then echo "manual tests: $failures failed"; exit 1; fi
echo "manual tests: all passed"
