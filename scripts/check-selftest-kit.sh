#!/usr/bin/env bash
# The self-test kit as a Windows PC and the workflow's runners meet it, under 32-bit Wine:
# builds it (selftest-kit.sh), then runs it in copies, each a row below. The kits are extracted
# into folders whose path holds a space, an ampersand and parentheses, which cmd.exe takes for
# its own where a script lets it, and each run gets a %TEMP% of its own.
#   workflow     the cmd steps of the workflow's selftest job (.github/workflows/windows.yml),
#                taken from the file and run as the runner runs a cmd step, on the kit as built:
#                each step exits 0, the report ends "N passed, 0 failed", says it ran under
#                Wine, names the kit's folder whole, holds the INI corpus's listing (every
#                case of known_differences.txt) and is kept where the upload step reads it
#   broken       the same steps on a kit whose Pinnix.dll lets "m 3" through after a press and
#                whose golden transcript has a line changed (both in its list of files): the
#                self-test step fails, and its log holds the report, with boundary_tests.exe,
#                the session and the changed line named
#   no_kit       the same steps with no kit downloaded: the extract step fails, saying what it
#                looked for
#   two_at_once  two runs of one kit at once, in one %TEMP%: both pass, each with a whole
#                report of its own, in folders of their own, naming the kit's folder, which
#                also holds a caret and an exclamation mark, whole
#   accented     %TEMP% under a folder named José: passes, with no INI case taken to differ
#   percent      the kit under a folder named 100%done: refused, the message in the report
#   not_ansi     the kit under a folder named 日本: refused, what is wrong and what to do in
#                the report and on the console
#   long         the kit under a folder too long for the ANSI file functions: the same
#   missing      a corpus file deleted, another changed, one added: refused, each named, no
#                test run
#   make_kit     make_kit.py given a test build whose Pinnix.dll is not the release zip's:
#                refused, no kit written (and the same inputs with the DLL equal: a kit)
# No run may change the kit's folder: selftest.cmd writes under %TEMP% alone. A refused run
# ends "0 passed, 1 failed" with a non-zero exit. Prints each report, cut to its failures
# where one is expected. Needs 32-bit Wine (setup-wine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh

if ! out=$(bash scripts/selftest-kit.sh 2>&1); then
  printf '%s\n' "$out"
  echo "check-selftest-kit: the kit could not be built" >&2
  exit 1
fi
printf '%s\n' "$out" | sed -n '/^==/p;/Pinnix.dll$/p'
kit_zip=$(echo build/selftest/Pinnix-*-win32-selftest.zip)
kit_name=$(basename "$kit_zip" .zip)

cache=$(bash scripts/wine-run.sh --cache-dir)
cmd_exe=$cache/wine32/drive_c/windows/system32/cmd.exe
work=$(mktemp -d "${TMPDIR:-/tmp}/pinnix self-test & (kit).XXXXXX")
# Each run's %TEMP%, in a folder of plain letters: cmd.exe is given it on its command line.
temps=$(mktemp -d "${TMPDIR:-/tmp}/pinnix-kit-temp.XXXXXX")
trap 'rm -rf "$work" "$temps"' EXIT
failed=0

# The path Wine shows Windows programs for a Unix one: / is drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# fingerprint FOLDER: every file under FOLDER with its SHA-256.
fingerprint() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# extract FOLDER: the kit, extracted into FOLDER; prints the kit's folder.
extract() {
  mkdir -p "$1"
  "$DEBIAN_PYTHON" -m zipfile -e "$kit_zip" "$1"
  printf '%s\n' "$1/$kit_name"
}

# relist KIT FILE: FILE's line of the kit's list with its SHA-256 as it is now, for a kit
# built with a fault rather than damaged on its way.
relist() {
  local hash
  hash=$(sha256sum <"$1/$2" | cut -d' ' -f1)
  sed -i "s|^[0-9a-f]\{64\}  $2\$|$hash  $2|" "$1/kit_files.sha256"
}

# run_selftest NAME KIT TEMP: selftest.cmd run in KIT by cmd.exe with %TEMP% and %TMP% set to
# the Unix folder TEMP (made here); its console output in $work/NAME.out, its exit status in
# `status`, its report in $work/NAME.txt. The kit's folder must stay as it was.
run_selftest() {
  local name=$1 kit=$2 temp=$3 before
  mkdir -p "$temp"
  before=$(fingerprint "$kit")
  local windows_temp
  windows_temp=$(windows_path "$temp")
  status=0
  (cd "$kit" && timeout 900 bash "$OLDPWD/scripts/wine-run.sh" "$cmd_exe" /c \
    "set TEMP=$windows_temp&& set TMP=$windows_temp&& selftest.cmd" \
    </dev/null >"$work/$name.out" 2>&1) || status=$?
  keep_report "$name" "$temp"
  if [ "$(fingerprint "$kit")" != "$before" ]; then
    echo "WRONG: $name: selftest.cmd changed the kit's folder"
    failed=1
  fi
}

# keep_report NAME TEMP: the report of the one run in the Unix folder TEMP, as $work/NAME.txt.
keep_report() {
  local reports=("$2"/Pinnix-selftest-*/selftest-report.txt)
  if [ "${#reports[@]}" -eq 1 ] && [ -f "${reports[0]}" ]; then
    tr -d '\r' <"${reports[0]}" >"$work/$1.txt"
  else
    echo "(no report, or more than one: ${reports[*]})" >"$work/$1.txt"
  fi
}

# run_workflow NAME KIT_ZIP: the workflow's selftest job, its kit artifact downloaded into
# kit/ of a workspace: each step with "shell: cmd", its run: text taken from the file, written
# as the runner writes it and run as the runner runs it,
#   %ComSpec% /D /E:ON /V:OFF /S /C "CALL "step.cmd""
# in the workspace, with RUNNER_TEMP set; after a failed step only "if: always()" steps run.
# Wine has no tar.exe: the step that extracts must name Windows' own by its full path, which is
# replaced by a stand-in that extracts as bsdtar does. Each step's output in
# $work/NAME.step-N.out, its exit status in step_status[N]; the report in $work/NAME.txt.
run_workflow() {
  local name=$1 workspace="$work/$1 workspace" runner_temp="$temps/$1-runner"
  mkdir -p "$workspace/kit" "$runner_temp"
  if [ -n "$kit_zip" ]; then cp "$kit_zip" "$workspace/kit/"; fi
  "$DEBIAN_PYTHON" - .github/workflows/windows.yml "$runner_temp" "$(windows_path "$runner_temp")" \
    "$(windows_path "$temps/tar.exe")" <<'PYTHON'
import sys
import yaml
workflow, folder, windows_folder, stand_in = sys.argv[1:]
steps = [step for step in yaml.safe_load(open(workflow))["jobs"]["selftest"]["steps"]
         if step.get("shell") == "cmd"]
if not steps:
    sys.exit("the workflow's selftest job has no cmd step")
WINDOWS_TAR = '"%SystemRoot%\\System32\\tar.exe"'
with open(f"{folder}/steps", "w") as listing:
    for number, step in enumerate(steps):
        text = step["run"]
        if "tar" in text:
            if WINDOWS_TAR not in text:
                sys.exit(f"step {step['name']!r} runs a tar other than {WINDOWS_TAR}")
            text = text.replace(WINDOWS_TAR, f'"{stand_in}"')
        with open(f"{folder}/step-{number}.cmd", "w", newline="\r\n") as script:
            script.write(text)
        with open(f"{folder}/run-step-{number}.cmd", "w", newline="\r\n") as wrapper:
            wrapper.write(f'@set "RUNNER_TEMP={windows_folder}"\n'
                          f'@%ComSpec% /D /E:ON /V:OFF /S /C "CALL "{windows_folder}\\step-{number}.cmd""\n')
        always = "always()" in str(step.get("if", ""))
        listing.write(f"{number} {int(always)} {step['name']}\n")
PYTHON
  local number always step_name any_failed=0 before=""
  step_status=()
  while read -r number always step_name; do
    if [ "$any_failed" -ne 0 ] && [ "$always" -eq 0 ]; then
      echo "(skipped: an earlier step failed)" >"$work/$name.step-$number.out"
      step_status[number]=skipped
      continue
    fi
    rm -f "$temps/tar.done"
    step_status[number]=0
    (cd "$workspace" && timeout 900 bash "$OLDPWD/scripts/wine-run.sh" "$cmd_exe" /c \
      "$(windows_path "$runner_temp")\\run-step-$number.cmd" </dev/null \
      >"$work/$name.step-$number.out" 2>&1) || step_status[number]=$?
    if [ "${step_status[number]}" = 0 ] && grep -q 'tar.exe' "$runner_temp/step-$number.cmd"; then
      # Wine starts a Unix program without waiting for it: the stand-in says when it is done.
      local waited=0
      while [ ! -f "$temps/tar.done" ] && [ "$waited" -lt 60 ]; do
        sleep 1
        waited=$((waited + 1))
      done
      [ "$(cat "$temps/tar.done" 2>/dev/null)" = 0 ] || step_status[number]=tar
      if [ -d "$workspace/kit/$kit_name" ]; then before=$(fingerprint "$workspace/kit/$kit_name"); fi
    fi
    echo "   $name: step \"$step_name\": exit status ${step_status[number]}"
    [ "${step_status[number]}" = 0 ] || any_failed=1
  done <"$runner_temp/steps"
  keep_report "$name" "$runner_temp/selftest"
  if [ -n "$before" ] && [ "$(fingerprint "$workspace/kit/$kit_name")" != "$before" ]; then
    echo "WRONG: $name: selftest.cmd changed the kit's folder"
    failed=1
  fi
}

# The stand-in for Windows' tar.exe: extracts a zip with -xf, as bsdtar does, into the folder
# it was started in.
cat >"$temps/tar.exe" <<PYTHON
#!$DEBIAN_PYTHON
import sys, zipfile
status = 1
try:
    if len(sys.argv) == 3 and sys.argv[1] == "-xf":
        zipfile.ZipFile(sys.argv[2]).extractall(".")
        status = 0
    else:
        print("tar stand-in: only -xf ZIP", file=sys.stderr)
finally:
    open("$temps/tar.done", "w").write(str(status))
PYTHON
chmod +x "$temps/tar.exe"

# verdict NAME PROMISE KEPT [OUTPUT...]: says whether the row NAME kept its promise (KEPT: 0 or
# 1); when not, shows the console output and the report.
verdict() {
  local name=$1 promise=$2 kept=$3
  if [ "$kept" -eq 0 ]; then
    echo "ok: $name: $promise"
  else
    echo "WRONG: $name: $promise; exit status ${status:-}, printed:"
    cat "$work/$name".*out 2>/dev/null | sed 's/^/  | /'
    echo "  and its report is:"
    sed 's/^/  | /' "$work/$name.txt"
    failed=1
  fi
}

last_line() { tail -n 1 "$work/$1.txt"; }
in_report() { grep -qF -- "$2" "$work/$1.txt"; }
passed_whole() { last_line "$1" | grep -qxE '[1-9][0-9]* passed, 0 failed'; }
failed_some() { last_line "$1" | grep -qxE '[0-9]+ passed, [1-9][0-9]* failed'; }
told_wine() { in_report "$1" "Wine: yes, Wine "; }
# Every case that known_differences.txt lists is in the report's INI listing: as differing, or
# as reading the same here.
lists_ini_cases() {
  local kit=$1 case_name
  while IFS= read -r case_name; do
    in_report "$2" ": $case_name" || {
      echo "   $2: the report's INI listing lacks $case_name"
      return 1
    }
  done < <(tr -d '\r' <"$kit/known_differences.txt" | grep -v '^#' | grep -v '^$' | sed 's/: .*//')
}
# The report's failures and last line, for the log.
show_failures() {
  echo "--- $1: the report, cut to its failures"
  grep -E '^FAILED: |^\[  FAILED  \]|^[-+][0-9]+: |^CANNOT RUN HERE|^KIT DAMAGED|^[0-9]+ passed' \
    "$work/$1.txt" | sed 's/^/  | /'
}
# refused NAME MESSAGE...: a run refused before any test, each MESSAGE (a line or part of one)
# in its report and on the console.
refused() {
  local name=$1 message
  shift
  [ "$status" -ne 0 ] && [ "$(last_line "$name")" = "0 passed, 1 failed" ] &&
    ! grep -q '^== boundary_tests.exe' "$work/$name.txt" || return 1
  for message in "$@"; do
    in_report "$name" "$message" && grep -qF -- "$message" "$work/$name.out" || return 1
  done
}

started=$SECONDS

row_workflow() {
  run_workflow workflow
  local kit="$work/workflow workspace/kit/$kit_name" kept=0
  status="${step_status[*]} (one a step)"
  [ "${step_status[*]}" = "0 0 0" ] && passed_whole workflow && told_wine workflow &&
    in_report workflow "kit folder: $(windows_path "$kit")" && lists_ini_cases "$kit" workflow &&
    tr -d '\r' <"$work/workflow workspace/selftest-report.txt" | cmp -s - "$work/workflow.txt" ||
    kept=1
  verdict workflow "each step exits 0, 'N passed, 0 failed', Wine told apart, the kit's folder named whole, every listed INI case in the report, the report kept" "$kept"
  echo "--- workflow: the report ($((SECONDS - started)) s)"
  sed 's/^/  | /' "$work/workflow.txt"
}

readonly CHANGED_LINE="> a line the golden transcript does not have"
row_broken() {
  local zip_folder="$work/broken zip"
  local kit
  kit=$(extract "$zip_folder")
  # The click filter compares the step of "m N" with its bit 1 cleared, so that one compare
  # takes "1" and "3"; clearing no bit leaves "3" out (and "1", "7", "9" as they are).
  "$DEBIAN_PYTHON" - "$kit/Pinnix.dll" <<'PYTHON'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
compare = bytes.fromhex("83e1fd80f931")  # and $0xfffffffd,%ecx; cmp $0x31,%cl
if data.count(compare) != 1:
    sys.exit("the click filter's compare is not in Pinnix.dll once; the patch needs updating")
open(path, "wb").write(data.replace(compare, bytes.fromhex("83e1ff80f931")))
PYTHON
  sed -i "3s/^[^\r]*/$CHANGED_LINE/" "$kit/sessions/session.transcript"
  relist "$kit" Pinnix.dll
  relist "$kit" sessions/session.transcript
  (cd "$zip_folder" && "$DEBIAN_PYTHON" -m zipfile -c "$kit_name.zip" "$kit_name")
  local real_zip=$kit_zip
  kit_zip="$zip_folder/$kit_name.zip"
  run_workflow broken
  kit_zip=$real_zip
  local log="$work/broken.step-1.out" kept=0
  status=${step_status[1]}
  [ "${step_status[0]}" = 0 ] && [ "$status" != 0 ] && [ "$status" != skipped ] &&
    grep -qF "FAILED: boundary_tests.exe" "$log" && grep -qF "FAILED: session session" "$log" &&
    grep -qF -- "-3: $CHANGED_LINE" "$log" && grep -qE '^[0-9]+ passed, [1-9][0-9]* failed' "$log" &&
    failed_some broken && told_wine broken || kept=1
  verdict broken "the self-test step fails, its log holds the report: boundary_tests.exe, the session and its changed line named" "$kept"
  show_failures broken
}

row_no_kit() {
  local real_zip=$kit_zip kept=0
  kit_zip=
  run_workflow no_kit
  kit_zip=$real_zip
  status="${step_status[*]} (one a step)"
  [ "${step_status[0]}" != 0 ] && [ "${step_status[1]}" = skipped ] &&
    grep -qF 'No kit: no file kit\Pinnix-*-win32-selftest.zip' "$work/no_kit.step-0.out" || kept=1
  verdict no_kit "with no kit downloaded, the extract step fails, saying what it looked for" "$kept"
}

row_two_at_once() {
  local kit temp="$temps/two at once" kept=0
  # A caret and an exclamation mark besides: cmd.exe's escape, and its delayed expansion's.
  kit=$(extract "$work/two at once ^ !")
  mkdir -p "$temp"
  local first_status=0 second_status=0
  (cd "$kit" && timeout 900 bash "$OLDPWD/scripts/wine-run.sh" "$cmd_exe" /c \
    "set TEMP=$(windows_path "$temp")&& set TMP=$(windows_path "$temp")&& selftest.cmd" \
    </dev/null >"$work/two_at_once.out" 2>&1) &
  local first=$!
  (cd "$kit" && timeout 900 bash "$OLDPWD/scripts/wine-run.sh" "$cmd_exe" /c \
    "set TEMP=$(windows_path "$temp")&& set TMP=$(windows_path "$temp")&& selftest.cmd" \
    </dev/null >"$work/two_at_once.second.out" 2>&1) || second_status=$?
  wait "$first" || first_status=$?
  status="$first_status and $second_status"
  local reports=("$temp"/Pinnix-selftest-*/selftest-report.txt) report
  : >"$work/two_at_once.txt"
  for report in "${reports[@]}"; do
    tr -d '\r' <"$report" >>"$work/two_at_once.txt"
    tr -d '\r' <"$report" | tail -n 1 | grep -qxE '[1-9][0-9]* passed, 0 failed' || kept=1
    [ "$(grep -c '^started: ' "$report")" -eq 1 ] || kept=1
    grep -qxF "kit folder: $(windows_path "$kit")" <(tr -d '\r' <"$report") || kept=1
  done
  [ "$first_status" -eq 0 ] && [ "$second_status" -eq 0 ] && [ "${#reports[@]}" -eq 2 ] || kept=1
  verdict two_at_once "two runs at once in one %TEMP% both exit 0, each with a whole report of its own naming the kit's folder whole" "$kept"
}

row_accented() {
  local kit kept=0
  kit=$(extract "$work/accented")
  run_selftest accented "$kit" "$temps/José/Temp"
  # The report is in the console's code page, as cmd.exe writes it: 437 under Wine, é is 0x82.
  [ "$status" -eq 0 ] && passed_whole accented && in_report accented "$(printf 'Jos\x82\\Temp')" &&
    ! in_report accented "DIFFERS, not listed" || kept=1
  verdict accented "%TEMP% under José: exit 0, 'N passed, 0 failed', no INI case taken to differ" "$kept"
  # Its system section, up to the first program's, and its last line.
  [ "$kept" -ne 0 ] || sed -n '/^== The system/,/^== /{/^== [^T]/!p};$p' "$work/accented.txt" |
    sed 's/^/  | /'
}

# refusal_row NAME PARENT MESSAGE...: the kit extracted under PARENT is refused with each
# MESSAGE.
refusal_row() {
  local name=$1 parent=$2 kit kept=0
  shift 2
  kit=$(extract "$parent")
  run_selftest "$name" "$kit" "$temps/$name"
  refused "$name" "$@" || kept=1
  verdict "$name" "refused before any test, saying so in the report and on the console: $*" "$kept"
  show_failures "$name"
}

row_percent() {
  refusal_row percent "$work/100%done" "CANNOT RUN HERE: cmd.exe reads the kit's folder as" \
    "What to do: extract the kit again"
}
row_not_ansi() {
  refusal_row not_ansi "$work/日本" \
    "CANNOT RUN HERE: the kit's folder holds characters that this Windows' ANSI code page (1252)" \
    "  cannot hold: U+65E5 U+672C." "What to do: extract the kit again"
}
row_long() {
  # The kit's folder short enough to be cmd.exe's current one (under 248 characters), its
  # longest file over the 259 of the ANSI file functions.
  local parent="$work"
  while [ "${#parent}" -lt 190 ]; do parent="$parent/a-folder-with-a-long-name"; done
  refusal_row long "$parent" \
    "CANNOT RUN HERE: the kit's folder is $((2 + ${#parent} + 1 + ${#kit_name})) characters long:" \
    "What to do: extract the kit again"
}

row_missing() {
  local kit kept=0
  kit=$(extract "$work/missing")
  rm "$kit/ini_corpus/read/crlf.ini"
  printf '\n' >>"$kit/ini_corpus/write/bare-header.ini"
  printf '[Main]\nAutoActivate=1\n' >"$kit/ini_corpus/read/added.ini"
  run_selftest missing "$kit" "$temps/missing"
  refused missing 'KIT DAMAGED: ini_corpus\read\crlf.ini is missing' \
    'KIT DAMAGED: ini_corpus\write\bare-header.ini is not the kit'"'"'s: SHA-256 ' \
    'KIT DAMAGED: ini_corpus\read\added.ini is not one of the kit'"'"'s files' \
    "What to do: extract the whole zip again" || kept=1
  verdict missing "refused before any test, the deleted, changed and added files named" "$kept"
  show_failures missing
}

# make_kit.py's refusal of a test build whose Pinnix.dll is not the release zip's: a test
# build and a release zip made of the kit's own files, the DLL patched in the test build.
row_make_kit() {
  local kit folder="$work/make_kit" kept=0
  kit=$(extract "$folder/kit")
  mkdir -p "$folder/test/bin" "$folder/release/Pinnix"
  cp "$kit"/*.exe "$kit"/*.dll "$folder/test/bin/"
  cp "$kit/Pinnix.dll" "$folder/release/Pinnix/"
  (cd "$folder/release" && "$DEBIAN_PYTHON" -m zipfile -c release.zip Pinnix)
  make_kit() {
    "$DEBIAN_PYTHON" packaging/selftest/make_kit.py "$folder/out/$kit_name.zip" \
      "$folder/release/release.zip" "$folder/test" . "$folder/out/SHA256SUMS-selftest"
  }
  rm -rf "$folder/out" && mkdir "$folder/out"
  make_kit >"$work/make_kit.out" 2>&1 && [ -f "$folder/out/$kit_name.zip" ] || kept=1
  printf 'x' >>"$folder/test/bin/Pinnix.dll"
  rm -rf "$folder/out" && mkdir "$folder/out"
  status=0
  make_kit >"$work/make_kit.refused.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && [ -z "$(ls -A "$folder/out")" ] &&
    grep -qF "the test build's Pinnix.dll is not the release zip's" "$work/make_kit.refused.out" ||
    kept=1
  cp "$work/make_kit.refused.out" "$work/make_kit.txt"
  verdict make_kit "a test build's Pinnix.dll other than the release zip's refused, no kit written" "$kept"
  sed 's/^/  | /' "$work/make_kit.refused.out"
}

row_workflow
row_broken
row_no_kit
row_two_at_once
row_accented
row_percent
row_not_ansi
row_long
row_missing
row_make_kit
echo "($((SECONDS - started)) s for the rows)"
exit "$failed"
