#!/bin/bash
# The campaign's report.html, opened in headless Chromium: the rows the browser shows (the failed
# and warned records first, each line's values and deviations as the record's own refined.csv
# has them, the fit pictures as thumbnails inside the page linking to the pictures), nothing on
# the page to fetch, and a screenshot that shows the statuses in that order. A picture drawn
# before the record's results is left out.
# Usage: report_test.sh BUILD_DIR BATCH_SCRIPT EXAMPLE_DIR
set -euo pipefail
build=$(realpath "$1")
batch=$(realpath "$2")
example=$(realpath "$3")
for tool in parallel gnuplot /usr/bin/python3; do
    command -v "$tool" > /dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "Chromium is not installed: skipped (scripts/install-deps --tests installs it)"; exit 77; }
# The pictures are drawn through the module, which a sanitizer's build does not make.
compgen -G "$build/python/wavetrak*.so" > /dev/null ||
    { echo "the Python module is not built in $build: skipped"; exit 77; }
export PATH="$build:$PATH"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
check() {  # description, command...
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# The page as the browser has it after loading, and a picture of it. Chromium runs without
# its sandbox as root, with a profile of the test's own.
open_page() {  # page dom_out screenshot_out
    "$browser" --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
        --dump-dom "file://$1" > "$2" 2> /dev/null
    "$browser" --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$work/profile" \
        --hide-scrollbars --window-size=1400,1600 --screenshot="$3" "file://$1" > /dev/null 2>&1
}

for r in good1 "good #2" weak broken; do
    mkdir "$r"
    cp "$example"/*.in "$r/"
done
awk '{ printf "%s %.7e\n", $1, -$2 }' "$example/b.in" > "good #2/b.in"
awk 'NR == 2 { print $1 + 1; next } { print } END { print "300 5" }' "$example/wavetrak.in" > weak/wavetrak.in
rm broken/b.in
"$batch" --refine --pictures --jobs 2 good1 broken weak "good #2" 2> batch.err || true
check "the batch says where the report is" grep -q 'report in report.html$' batch.err
open_page "$work/report.html" dom.html shot.png
check "the browser shows the page" grep -q '<table>' dom.html

# The rows against the folders' own files, read from the DOM by Python's own HTML parser.
check "the rows the browser shows agree with each record's files" /usr/bin/python3 - dom.html <<'PYTHON'
import csv, html.parser, math, os, sys, urllib.parse

class Rows(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.cell, self.links, self.images = [], None, [], []
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and "data-record" in a:
            self.rows.append({"class": a.get("class", ""), "record": a["data-record"],
                              "component": a.get("data-component"), "cells": []})
        elif tag == "td" and self.rows:
            self.cell = ""
        elif tag == "a":
            self.links.append(a.get("href", ""))
        elif tag == "img":
            self.images.append((self.rows[-1]["record"], a.get("src", "")))
    def handle_endtag(self, tag):
        if tag == "td" and self.cell is not None:
            self.rows[-1]["cells"].append(self.cell.strip())
            self.cell = None
    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data

page = Rows()
page.feed(open(sys.argv[1], encoding="utf-8").read())
problems = []
def expect(ok, what):
    if not ok:
        problems.append(what)

firsts = [(r["record"], r["class"]) for r in page.rows if r["class"].startswith("record ")]
expect(firsts == [("broken", "record failed"), ("weak", "record warning"),
                  ("good1", "record ok"), ("good #2", "record ok")], f"records in order: {firsts}")

def close(text, value, digits):
    return math.isclose(float(text), float(value), rel_tol=10.0 ** (1 - digits), abs_tol=1e-300)

def value_and_sd(cell):
    value, _, sd = cell.partition(" ± ")
    return value, sd

for record in ("good1", "good #2", "weak"):
    refined = {row["component"]: row for row in csv.DictReader(open(f"{record}/refined.csv"))}
    lines = [r for r in page.rows if r["record"] == record]
    expect(len(lines) == len([k for k in refined if k != "offset"]), f"{record}: a row a component")
    for r in lines:
        f = refined[r["component"]]
        cells = r["cells"][-7:]
        for cell, name in zip(cells[1:4], ("freq_hz", "amp", "phase")):
            value, sd = value_and_sd(cell)
            expect(close(value, f[name], 7) and close(sd, f[name + "_sd"], 2),
                   f"{record} {r['component']} {name}: {cell} against {f[name]} ± {f[name + '_sd']}")
        expect(close(cells[4], f["snr"], 3), f"{record} {r['component']} S/N {cells[4]}")
        expect(close(cells[5], f["fap"], 2), f"{record} {r['component']} fap {cells[5]}")
        expect(cells[6] == f["note"], f"{record} {r['component']} note {cells[6]!r}")
broken = [r for r in page.rows if r["record"] == "broken"][0]
expect(broken["cells"][2].startswith("b_wavetrak exited with status 1: "), f"broken: {broken['cells'][2]}")

thumbs = sorted(record for record, src in page.images if src.startswith("data:image/png;base64,"))
expect(thumbs == ["good #2", "good1", "weak"], f"thumbnails inside the page: {thumbs}")
for record in thumbs:
    link = urllib.parse.quote(f"{record}/fit.png")
    expect(link in page.links and os.path.exists(urllib.parse.unquote(link)),
           f"{record}'s thumbnail links to its picture: {link} in {page.links}")
fetched = [s for _, s in page.images if not s.startswith("data:")]
expect(not fetched, f"pictures to fetch: {fetched}")
for p in problems:
    print("  " + p)
sys.exit(1 if problems else 0)
PYTHON
check "nothing on the page comes from elsewhere" \
    bash -c "! grep -qiE '(src|href)=\"(https?:|//)|<(script|link)' report.html"

# The screenshot: the failed badge above the warning's, the warning's above the ok ones'.
if /usr/bin/python3 -c 'import PIL' 2> /dev/null; then
    check "the screenshot shows failed, then warned, then ok records" /usr/bin/python3 - shot.png <<'PYTHON'
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
width, height = image.size
pixels = image.load()
badges = {"failed": (0xf8, 0xd0, 0xd0), "warning": (0xfb, 0xe8, 0xb5), "ok": (0xd6, 0xf0, 0xd6)}
top = {}
for y in range(height):
    for x in range(0, min(width, 400)):
        for name, colour in badges.items():
            if name not in top and pixels[x, y] == colour:
                top[name] = y
print("  first rows of each badge:", top)
colours = len(set(image.getdata()))
print(f"  {colours} colours in the screenshot")
sys.exit(0 if len(top) == 3 and top["failed"] < top["warning"] < top["ok"] and colours > 100 else 1)
PYTHON
fi

# A picture older than the record's results does not belong to them.
touch -d '2000-01-01' "good #2/fit.png"
"$batch" --refine --jobs 2 good1 "good #2" 2> /dev/null || true
check "a picture drawn before the results is left out" \
    test "$(grep -c 'data:image/png' report.html)" -eq 0
check "a run without --pictures draws none" test good1/fit.png -ot good1/b.out

if [ "$failures" -ne 0 ]; then echo "report tests: $failures failed"; exit 1; fi
echo "report tests: all passed"
