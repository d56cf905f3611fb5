#!/usr/bin/env bash
# The self-test kit as a Windows PC meets it, under 32-bit Wine: builds it (selftest-kit.sh),
# then runs `cmd /c selftest.cmd` in copies of it, extracted into a folder whose path holds a
# space, an ampersand and parentheses, which cmd.exe takes for its own where a script lets it:
#   passing   the kit as built: exit status 0, and the report ends "N passed, 0 failed";
#   dll       Pinnix.dll patched to let "m 3" through after a press: a non-zero exit, and the
#             report names boundary_tests.exe as failed;
#   golden    a golden transcript with one line changed: a non-zero exit, and the report names
#             that session and shows the line.
# Each run must leave the kit's folder as it was (selftest.cmd writes under %TEMP% alone), and
# its report must say that it ran under Wine. Prints each report, cut to its failures and last
# line where a failure is expected. Needs 32-bit Wine (setup-wine.sh).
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
# %TEMP%\Pinnix-selftest of the prefix's user, which Wine names after the Unix user.
reports=$cache/wine32/drive_c/users/$(id -un)/Temp/Pinnix-selftest
work=$(mktemp -d "${TMPDIR:-/tmp}/pinnix self-test & (kit).XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# fingerprint FOLDER: every file under FOLDER with its SHA-256.
fingerprint() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }

# run_kit NAME: extracts the kit into "$work/NAME kit", lets `prepare` change it, runs
# selftest.cmd there; sets `status`, and keeps the report in $work/NAME.txt.
run_kit() {
  local name=$1 folder="$work/$1 kit"
  mkdir "$folder"
  "$DEBIAN_PYTHON" -m zipfile -e "$kit_zip" "$folder"
  folder=$folder/$kit_name
  prepare "$folder"
  local before
  before=$(fingerprint "$folder")
  rm -f "$reports/selftest-report.txt"
  status=0
  (cd "$folder" && timeout 600 bash "$OLDPWD/scripts/wine-run.sh" "$cmd_exe" /c selftest.cmd \
    </dev/null >"$work/$name.out" 2>&1) || status=$?
  cp "$reports/selftest-report.txt" "$work/$name.txt" 2>/dev/null || echo "(no report)" >"$work/$name.txt"
  if [ "$(fingerprint "$folder")" != "$before" ]; then
    echo "WRONG: $name: selftest.cmd changed the kit's folder"
    failed=1
  fi
}

# verdict NAME PROMISE KEPT: says whether the run NAME kept its promise (KEPT: 0 or 1).
verdict() {
  local name=$1 promise=$2 kept=$3
  if [ "$kept" -eq 0 ]; then
    echo "ok: $name: $promise"
  else
    echo "WRONG: $name: $promise; selftest.cmd exited with $status, printed:"
    sed 's/^/  | /' "$work/$name.out"
    echo "  and its report is:"
    sed 's/^/  | /' "$work/$name.txt"
    failed=1
  fi
}

last_line() { tail -n 1 "$work/$1.txt" | tr -d '\r'; }
in_report() { tr -d '\r' <"$work/$1.txt" | grep -qF -- "$2"; }
told_wine() { in_report "$1" "Wine: yes, Wine "; }
# The report's failures and last line, for the log.
show_failures() {
  echo "--- $1: the report, cut to its failures"
  tr -d '\r' <"$work/$1.txt" | grep -E '^FAILED: |^\[  FAILED  \]|^[-+][0-9]+: |^[0-9]+ passed' |
    sed 's/^/  | /'
}

started=$SECONDS
prepare() { :; }
run_kit passing
# The kit's folder as Wine shows it to Windows programs: / is drive Z:.
passing_folder="Z:${work//\//\\}\\passing kit\\$kit_name"
passing_case() {
  [ "$status" -eq 0 ] && last_line passing | grep -qxE '[1-9][0-9]* passed, 0 failed' &&
    told_wine passing && in_report passing "kit folder: $passing_folder"
}
kept=0
passing_case || kept=1
verdict passing "exit 0, 'N passed, 0 failed', Wine told apart, the kit's folder named whole" \
  "$kept"
echo "--- passing: the report ($((SECONDS - started)) s)"
tr -d '\r' <"$work/passing.txt" | sed 's/^/  | /'

# The click filter compares the step of "m N" with its bit 1 cleared, so that one compare
# takes "1" and "3"; clearing no bit leaves "3" out (and "1", "7", "9" as they are).
prepare() {
  "$DEBIAN_PYTHON" - "$1/Pinnix.dll" <<'PYTHON'
import sys
path = sys.argv[1]
data = open(path, "rb").read()
compare = bytes.fromhex("83e1fd80f931")  # and $0xfffffffd,%ecx; cmp $0x31,%cl
if data.count(compare) != 1:
    sys.exit("the click filter's compare is not in Pinnix.dll once; the patch needs updating")
open(path, "wb").write(data.replace(compare, bytes.fromhex("83e1ff80f931")))
PYTHON
}
run_kit dll
dll_case() {
  [ "$status" -ne 0 ] && in_report dll "FAILED: boundary_tests.exe" &&
    last_line dll | grep -qxE '[0-9]+ passed, [1-9][0-9]* failed' && told_wine dll
}
kept=0
dll_case || kept=1
verdict dll "a non-zero exit, boundary_tests.exe named as failed" "$kept"
show_failures dll

readonly CHANGED_LINE="> a line the golden transcript does not have"
prepare() {
  local transcript=$1/sessions/session.transcript
  sed -i "3s/.*/$CHANGED_LINE/" "$transcript"
}
run_kit golden
golden_case() {
  [ "$status" -ne 0 ] && in_report golden "FAILED: session session" &&
    in_report golden "-3: $CHANGED_LINE" &&
    last_line golden | grep -qxE '[0-9]+ passed, [1-9][0-9]* failed' && told_wine golden
}
kept=0
golden_case || kept=1
verdict golden "a non-zero exit, the session and its changed line named" "$kept"
show_failures golden
exit "$failed"
