#!/bin/bash
# The plotting helper on the bundled example with and without the refinement's outputs, on
# 199,999-point files, on missing or empty files and on bad options.
# Usage: plot_test.sh BUILD_DIR PLOT_SCRIPT EXAMPLE_DIR
set -euo pipefail
build=$1
plot=$2
example=$3
command -v gnuplot > /dev/null || { echo "gnuplot is not installed: skipped"; exit 77; }
# The plot reads through the module, which a sanitizer's build does not make.
compgen -G "$build/python/wavetrak*.so" > /dev/null ||
    { echo "the Python module is not built in $build: skipped"; exit 77; }
export PATH="$build:$PATH"  # b_wavetrak-spectrum for the spectrum panel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

quietly() { "$@" > /dev/null 2>&1; }

png_is_valid() {  # file, width, height
    [ "$(head -c 8 "$1" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] &&
        [ "$(head -c 16 "$1" | tail -c 4)" = IHDR ] &&
        [ "$(head -c 24 "$1" | tail -c 8 | od -An -tu1 | tr -s ' ' | sed 's/^ //')" = \
          "0 0 $(($2 >> 8)) $(($2 & 255)) 0 0 $(($3 >> 8)) $(($3 & 255))" ]
}

svg_holds() {  # file, texts that must all be in it
    local file=$1
    shift
    head -c 200 "$file" | grep -q '<?xml' && tail -c 20 "$file" | grep -q '</svg>' || return 1
    for text in "$@"; do grep -qF -- "$text" "$file" || { echo "  missing: $text"; return 1; }; done
}

panels=("signal (b.in)" "synthesized (synth.out)" "reference less synthesis (error.out, at a.in times)"
    "time (s)" "frequency (Hz)" "left by the search" "components (b.out)")
refined_series=("refined (refined_synth.out)" "reference less refined (refined_error.out)"
    "left by the refinement" "refined (refined.csv)")

# The bundled example, run and drawn, then refined and drawn again.
mkdir "$work/example"
cp "$example"/*.in "$work/example/"
(cd "$work/example" && "$build/b_wavetrak" > /dev/null)
check "the example is drawn" quietly "$plot" "$work/example"
check "the PNG is valid and 1200 x 1400" png_is_valid "$work/example/fit.png" 1200 1400
check "the SVG holds every panel" svg_holds "$work/example/fit.svg" "${panels[@]}" "reference (a.in)"
check "nothing refined is drawn before the refinement" bash -c "! grep -q 'refined (refined.csv)' '$work/example/fit.svg'"
check "the components' stems carry their frequencies" svg_holds "$work/example/fit.svg" "Hz: "
check "the spectrum panel ends near the lines, not at the Nyquist frequency (500 Hz)" \
    bash -c "! grep -qE '<text> (300|400|500)</text>' '$work/example/fit.svg'"
check "the record is named as the user named it" bash -c "cd '$work' && '$plot' -o named example > /dev/null 2>&1"
check "not as the folder's full path" svg_holds "$work/named.svg" "<text>b_wavetrak: example</text>"
(cd "$work/example" && "$build/b_wavetrak-refine" > /dev/null)
check "the refined example is drawn with -o, --log, --window and --max-frequency" quietly "$plot" --log --window 0.1:0.3 --max-frequency 150 -o "$work/example/refined" "$work/example"
check "the refined SVG holds the refinement too" svg_holds "$work/example/refined.svg" "${panels[@]}" "${refined_series[@]}"
mapfile -t labels < <(awk -F, 'NR > 1 && $1 ~ /^[0-9]+$/ { printf "%.6g Hz: %.4g ± %.2g\n", $4, $2, $3 }' "$work/example/refined.csv")
check "each refined component is labelled with refined.csv's frequency, amplitude and deviation" \
    svg_holds "$work/example/refined.svg" "${labels[@]}"
check "--time-unit names the axes" quietly "$plot" --time-unit year -o "$work/example/years" "$work/example"
check "the axes read years and cycles per year" svg_holds "$work/example/years.svg" "time (year)" "frequency (cycles/year)"

# An empty band shows as nothing found; a.in equal to b.in is not drawn twice.
mkdir "$work/empty-band"
awk 'BEGIN { for (i = 0; i < 2000; i++) { t = i / 500; printf "%.7e %.7e\n", t, sin(6.2831853 * 8 * t) } }' > "$work/empty-band/b.in"
cp "$work/empty-band/b.in" "$work/empty-band/a.in"
printf '300\n2\n8 1\n60 10\n' > "$work/empty-band/wavetrak.in"
(cd "$work/empty-band" && "$build/b_wavetrak" > /dev/null)
check "a band that found nothing is drawn" quietly "$plot" "$work/empty-band"
check "it is labelled as nothing found" svg_holds "$work/empty-band/fit.svg" "nothing found"
check "a.in equal to b.in is not drawn twice" bash -c "! grep -q 'reference (a.in)' '$work/empty-band/fit.svg'"

# A record of 199,999 points.
mkdir "$work/large"
awk 'BEGIN { for (i = 0; i < 199999; i++) { t = i / 48000; printf "%.7e %.7e\n", t, sin(6.2832 * 440 * t) } }' > "$work/large/b.in"
printf '0\n              1       2764.602              0' > "$work/large/b.out"
awk '{ printf "\n %14.7e \t %14.7e", $1, $2 }' "$work/large/b.in" > "$work/large/synth.out"
awk '{ printf "\n %14.7e \t %14.7e", $1, 0 }' "$work/large/b.in" > "$work/large/error.out"
check "199,999 points are drawn" quietly "$plot" -o "$work/large/plot" "$work/large"
check "the large PNG is valid" png_is_valid "$work/large/plot.png" 1200 1400
check "the large SVG is complete and small" svg_holds "$work/large/plot.svg" "signal (b.in)"
check "the large SVG stays under 3 MB" test "$(wc -c < "$work/large/plot.svg")" -lt 3000000
check "a long record is drawn as its envelope" svg_holds "$work/large/plot.svg" "signal (b.in) (envelope)"
check "a short one as its lines" bash -c "! grep -q '(envelope)' '$work/example/fit.svg'"

# Missing and empty files give a message naming them, and no picture.
expect_message() {  # status, expected text, arguments...
    local want=$1 text=$2 out status=0
    shift 2
    out=$("$plot" "$@" 2>&1) || status=$?
    if [ "$status" -ne "$want" ] || [[ "$out" != *"$text"* ]]; then echo "  got status $status: $out"; return 1; fi
}
mkdir "$work/missing" "$work/empty"
cp "$work/example"/{b.in,b.out,error.out} "$work/missing/"
check "a missing synth.out is named" expect_message 1 "synth.out is missing" "$work/missing"
cp "$work/example"/{b.in,b.out,synth.out} "$work/empty/"
: > "$work/empty/error.out"
check "an empty error.out is named" expect_message 1 "error.out is empty" "$work/empty"
printf '0' > "$work/empty/b.out"
cp "$work/example/error.out" "$work/empty/"
touch "$work/empty/synth.out"
check "a b.out without components is named" expect_message 1 "holds no component" "$work/empty"
check "no picture is left behind a failure" test ! -e "$work/empty/fit.png"

# Files of an earlier run are not drawn over a new signal.
mkdir "$work/stale"
cp "$work/example"/* "$work/stale/"
(cd "$work/stale" && "$build/b_wavetrak" > /dev/null && "$build/b_wavetrak-refine" > /dev/null)
cp "$work/empty-band/b.in" "$work/empty-band/a.in" "$work/empty-band/wavetrak.in" "$work/stale/"
(cd "$work/stale" && "$build/b_wavetrak" > /dev/null)
check "a refinement of other inputs is left out, with a word" expect_message 0 "refined.csv was not made from the b.in and b.out beside it" "$work/stale"
check "nothing refined is drawn then" bash -c "! grep -q 'refined (refined.csv)' '$work/stale/fit.svg' && ! grep -q 'left by the refinement' '$work/stale/fit.svg'"
rm "$work/stale/a.in"
cp "$work/example/b.in" "$work/stale/b.in"
(cd "$work/stale" && "$build/b_wavetrak" > /dev/null 2>&1) || true
check "a synthesis older than the new b.in is refused" expect_message 1 "synth.out is older than b.in: it belongs to an earlier run" "$work/stale"
cp "$work/example/fit.png" "$work/keep.png"
check "a plot that fails says so" expect_message 1 "gnuplot failed" --window 100:200 "$work/example"
check "and leaves the earlier picture as it was" cmp -s "$work/example/fit.png" "$work/keep.png"
check "and no part of a picture behind" bash -c "! ls '$work/example' | grep -q 'fit\.png\.\|fit\.svg\.'"

# The chain's mode shapes after the joint fit of its channels; refused before it and after a
# later fit of the first channel alone.
cp -r "$(dirname "$example")/chain" "$work/chain"
(cd "$work/chain/ch1" && "$build/b_wavetrak" > /dev/null)
check "no mode shapes before the joint fit" expect_message 1 "modes.csv is missing: run b_wavetrak-refine --channels" --modes "$work/chain/ch1"
(cd "$work/chain" && "$build/b_wavetrak-refine" --decay --channels ch1 ch2 ch3 ch4 > /dev/null)
check "the mode shapes are drawn" quietly "$plot" --modes "$work/chain/ch1"
check "their PNG is valid, a panel per mode" png_is_valid "$work/chain/ch1/modes.png" 1000 1260
check "their SVG names each mode, the channels and the node" svg_holds "$work/chain/ch1/modes.svg" \
    "mode 1: " "mode 2: " "mode 3: " "ch1" "ch4" "at a node: phase undetermined" "amplitude ratio, signed by the phase"
# The channels by the names their folders hold; a joint fit that did not converge says so.
printf 'mass 1\n' > "$work/chain/ch1/channel.txt"
printf 'stretch of spring 3\n' > "$work/chain/ch4/channel.txt"
(cd "$work/chain" && "$build/b_wavetrak-refine" --decay --channels ch1 ch2 ch3 ch4 > /dev/null)
check "the named mode shapes are drawn" quietly "$plot" --modes "$work/chain/ch1"
check "the channels are named" svg_holds "$work/chain/ch1/modes.svg" "mass 1" "stretch of spring 3" "ch2"
rm "$work"/chain/ch*/refined.csv
(cd "$work/chain" && "$build/b_wavetrak-refine" --decay --max-iterations 1 --channels ch1 ch2 ch3 ch4 > /dev/null 2>&1) || true
check "the shapes of a fit that did not converge are drawn" quietly "$plot" --modes "$work/chain/ch1"
check "and say so" svg_holds "$work/chain/ch1/modes.svg" "the joint fit did NOT CONVERGE" "(NOT CONVERGED)"
sleep 0.01
(cd "$work/chain/ch1" && "$build/b_wavetrak-refine" --decay > /dev/null)
check "mode shapes older than the first channel's refinement are refused" expect_message 1 "belongs to an earlier joint fit" --modes "$work/chain/ch1"

# A track: frequency and amplitude against time and the spectrogram beneath; refused before the
# track and after b.in changed.
mkdir "$work/track"
awk 'BEGIN { for (i = 0; i < 4000; i++) { t = i / 200; printf "%.4f %.6f\n", t, sin(6.283185307 * (20 * t + 0.0125 * t * t)) + 0.4 * sin(6.283185307 * 35 * t) } }' > "$work/track/b.in"
printf '300\n2\n20.3 1\n35 1\n' > "$work/track/wavetrak.in"
check "no track before b_wavetrak-track" expect_message 1 "track.csv is missing: run b_wavetrak-track" --track "$work/track"
(cd "$work/track" && "$build/b_wavetrak-track" --window 2 > /dev/null)
check "the track is drawn" quietly "$plot" --track "$work/track"
check "its PNG is valid and 1200 x 1400" png_is_valid "$work/track/track.png" 1200 1400
if /usr/bin/python3 -c 'import numpy' 2> /dev/null; then
    check "its SVG holds both components and the spectrogram" svg_holds "$work/track/track.svg" \
        "component 1" "component 2" "spectrogram of b.in (amplitude), the track over it" "frequency (Hz)"
fi
check "a track without a shaft's speed has no Campbell diagram" test ! -e "$work/track/campbell.png"
# Orders of a shaft running up (the first band the shaft's): beside the track, the orders'
# amplitudes against the shaft speed and the Campbell diagram.
mkdir "$work/orders"
awk 'BEGIN { for (i = 0; i < 6000; i++) { t = i / 400; p = 6.283185307 * (10 * t + 0.25 * t * t)
  printf "%.4f %.6f\n", t, sin(p) + 0.5 * sin(2 * p + 1) + 0.6 * sin(6.283185307 * 23 * t) } }' > "$work/orders/b.in"
printf '300\n2\n10.3 1\n23 1\n' > "$work/orders/wavetrak.in"
(cd "$work/orders" && "$build/b_wavetrak-track" --window 1 --orders 2 --sweep > /dev/null)
check "the orders' track is drawn" quietly "$plot" --track "$work/orders"
check "the Campbell diagram's PNG is valid and 1200 x 1100" png_is_valid "$work/orders/campbell.png" 1200 1100
check "its SVG holds the orders, the resonance and the diagram" svg_holds "$work/orders/campbell.svg" \
    "order 1" "order 2" "component 3" "Campbell diagram" "shaft speed (Hz)"
check "--modes and --track together are refused" expect_message 2 "give one" --modes --track "$work/track"
sleep 0.01
touch "$work/track/b.in"
check "a track older than b.in is refused" expect_message 1 "was made from another b.in" --track "$work/track"

# The stabilisation diagram of two channels of two resonators shaken by noise (made by awk).
mkdir -p "$work/ambient/a1" "$work/ambient/a2"
awk -v d="$work/ambient" 'BEGIN {
    srand(1); pi = atan2(0, -1); ra = 0.995; rb = 0.99
    for (n = 0; n < 24000; n++) {
        ea = rand() - 0.5; eb = rand() - 0.5
        a = 2 * ra * cos(2 * pi * 0.05) * a1 - ra * ra * a2 + ea; a2 = a1; a1 = a
        b = 2 * rb * cos(2 * pi * 0.12) * b1 - rb * rb * b2 + eb; b2 = b1; b1 = b
        printf "%d %.9g\n", n, a + 0.6 * b + 0.05 * (rand() - 0.5) > (d "/a1/b.in")
        printf "%d %.9g\n", n, a - 0.8 * b + 0.05 * (rand() - 0.5) > (d "/a2/b.in")
    } }'
check "no diagram before b_wavetrak-ambient" expect_message 1 "stabilisation.csv is missing: run b_wavetrak-ambient" --stabilisation "$work/ambient/a1"
"$build/b_wavetrak-ambient" --max-frequency 0.2 --channels "$work/ambient/a1" "$work/ambient/a2" > /dev/null
check "the stabilisation diagram is drawn" quietly "$plot" --stabilisation "$work/ambient/a1"
check "its PNG is valid and 1100 x 650" png_is_valid "$work/ambient/a1/stabilisation.png" 1100 650
check "its SVG holds the poles, the spectrum and both modes" svg_holds "$work/ambient/a1/stabilisation.svg" \
    "stable pole" "power spectrum" "1: 0.05" "2: 0.1"
check "its modes are drawn as shapes" quietly "$plot" --modes "$work/ambient/a1"

# Options: help, and usage errors with status 2 that write nothing.
check "--help prints usage" expect_message 0 "Usage: b_wavetrak-plot" --help
check "--version prints the version" expect_message 0 "b_wavetrak-plot 1.1" --version
check "an unknown option is refused" expect_message 2 "unknown option --frobnicate" --frobnicate "$work/example"
check "a bad window is refused" expect_message 2 "--window takes T0:T1" --window 3 "$work/example"
check "a frequency limit of 0 is refused" expect_message 2 "--max-frequency takes a frequency above 0" --max-frequency 0 "$work/example"
check "a reversed window is refused" expect_message 2 "T0 below T1" --window 2:1 "$work/example"
check "a name like the parameter file's is refused" expect_message 2 "start like an input file" -o "$work/example/wavetrak" "$work/example"
check "a name like b.in's is refused" expect_message 2 "start like an input file" -o "$work/example/b" "$work/example"
check "two directories are refused" expect_message 2 "one DIRECTORY" "$work/example" "$work/large"
check "nothing was written by a refusal" test ! -e "$work/example/wavetrak.png" -a ! -e "$work/example/b.png"

if [ "$failures" -ne 0 ]; then echo "plot tests: $failures failed"; exit 1; fi
echo "plot tests: all passed"
