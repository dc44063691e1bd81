#!/bin/bash
# `cmake --install` puts the program, the plotting helper and the manual page in place, and the
# installed program runs; and the README's first command configures the programs alone, not the
# test suite. Usage: install_test.sh BUILD_DIR EXAMPLE_DIR SOURCE_DIR
set -euo pipefail
build=$1
example=$2
source=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
for file in bin/b_wavetrak bin/b_wavetrak-plot bin/b_wavetrak-refine bin/b_wavetrak-spectrum \
    bin/b_wavetrak-batch bin/b_wavetrak-import share/man/man1/b_wavetrak.1 \
    share/man/man1/b_wavetrak-refine.1 share/man/man1/b_wavetrak-spectrum.1 \
    share/man/man1/b_wavetrak-batch.1 share/man/man1/b_wavetrak-plot.1 \
    share/man/man1/b_wavetrak-import.1 bin/b_wavetrak-track share/man/man1/b_wavetrak-track.1 \
    bin/b_wavetrak-ambient share/man/man1/b_wavetrak-ambient.1 \
    libexec/b_wavetrak/b_wavetrak-batch-job; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done
[ -x "$prefix/bin/b_wavetrak-plot" ] || { echo "the plotting helper is not executable"; exit 1; }
grep -q '^\.TH B_WAVETRAK 1' "$prefix/share/man/man1/b_wavetrak.1" || { echo "bad manual page"; exit 1; }
mkdir "$prefix/run"
cp "$example"/*.in "$prefix/run/"
(cd "$prefix/run" && "$prefix/bin/b_wavetrak" > transcript)
[ -s "$prefix/run/synth.out" ] || { echo "the installed program wrote no synth.out"; exit 1; }
(cd "$prefix/run" && "$prefix/bin/b_wavetrak-refine" > refined.txt)
[ -s "$prefix/run/refined.csv" ] || { echo "the installed refinement wrote no refined.csv"; exit 1; }
(cd "$prefix/run" && "$prefix/bin/b_wavetrak-spectrum" > spectrum.txt)
[ -s "$prefix/run/spectrum.out" ] || { echo "the installed spectrum wrote no spectrum.out"; exit 1; }
(cd "$prefix/run" && "$prefix/bin/b_wavetrak-track" --window 0.5 > track.txt)
[ -s "$prefix/run/track.csv" ] || { echo "the installed track wrote no track.csv"; exit 1; }
"$prefix/bin/b_wavetrak-ambient" --version | grep -q '^b_wavetrak-ambient ' ||
    { echo "the installed b_wavetrak-ambient does not run"; exit 1; }
# The Python module, where it was built: in the folder Debian's Python takes for the prefix.
if ls "$build"/python/wavetrak*.so > /dev/null 2>&1; then
    module=$(find "$prefix/lib" -name 'wavetrak*.so' | head -1)
    [ -n "$module" ] || { echo "the Python module is not installed"; exit 1; }
    case "$module" in
        "$prefix"/lib/python3*/dist-packages/*) ;;
        *) echo "the Python module is installed in $module, where Python does not look"; exit 1 ;;
    esac
    PYTHONPATH=$(dirname "$module") /usr/bin/python3 -c 'import wavetrak; wavetrak.read_record("'"$prefix/run"'")' ||
        { echo "the installed Python module cannot be imported"; exit 1; }
    # The installed scripts find the module and the jobs' functions where they are installed.
    if command -v gnuplot > /dev/null &&
        { ! (cd "$prefix/run" && "$prefix/bin/b_wavetrak-plot" > /dev/null) ||
            [ ! -s "$prefix/run/fit.png" ]; }; then
        echo "the installed plot drew nothing"
        exit 1
    fi
    if command -v parallel > /dev/null &&
        { ! (cd "$prefix" && "$prefix/bin/b_wavetrak-batch" --jobs 1 run 2> /dev/null) ||
            ! grep -q '^run,ok,' "$prefix/summary.csv"; }; then
        echo "the installed batch ran nothing"
        exit 1
    fi
fi
# A build folder configured as the README's first command does it holds no test target.
cmake -S "$source" -B "$prefix/fresh" > /dev/null
targets=$(cmake --build "$prefix/fresh" --target help)
grep -q 'b_wavetrak-refine' <<< "$targets" || { echo "the first command's build has no programs"; exit 1; }
if grep -q '_test' <<< "$targets"; then
    echo "the first command's build would build the test suite too"
    exit 1
fi
echo "install: programs, plotting helper, manual pages and module in place; the installed programs run; the first build is of the programs alone"
