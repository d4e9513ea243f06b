#!/usr/bin/env bash
# Installs what it needs (apt-get, as root), checks the layout of the C++ files
# and runs every check: the C++ tests in a plain build, under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer; clang's thread-safety
# analysis over a clang build; the Python tests against the plain build's
# module, against the sanitized one and on each further supported interpreter
# present, with a module built for it; a short run of each fuzz target; a smoke
# run of bench/compare; then the installed package. Must run in a git checkout.
# It ends with a summary, one line per stage, and a last line that says whether
# every check passed or which stage failed first.
#
# PYTHON is the interpreter of the plain and sanitized builds (Debian's by
# default). PYTHONS lists the further ones (default "3.12 3.13"), each a version
# looked up in the usual places or an interpreter's path, as in
# PYTHONS="3.12 /opt/python/bin/python3.13"; one not found is skipped, not failed.
# JOBS sets the parallel build and test jobs (one per core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -e .git ]]; then
  echo "scripts/test.sh must run in a git checkout: apt-get install -y git, clone the repository and run it in the clone ($PWD is none)" >&2
  exit 2
fi
export JOBS=${JOBS:-$(nproc)}
python=${PYTHON:-/usr/bin/python3}
read -ra further_pythons <<<"${PYTHONS:-3.12 3.13}"
scratch=$(mktemp -d -t qorva-test-sh.XXXXXXXX)

# ---------------------------------------------------------------------------
# Stages and the closing summary. Each stage begins with a heading in the log
# and ends with one summary line: its label and its outcome, read from what
# its command printed (kept in $stage_out). A failing command ends the script
# (set -e); the EXIT trap then still prints the summary, naming that stage.

# The kinds of stage in their order, for naming those a failure left unrun.
kinds=("Debian packages" "format check" "C++ tests" "thread-safety build" "Python tests" "fuzz targets"
  "benchmark smoke" "package check")
results=()       # "label<TAB>outcome" of each stage that ended
skips=()         # stages skipped, for the verdict
kind='' stage='' # the kind and label of the stage running now; none between stages
stage_out=$scratch/stage.out
passed=0 failed=0 skipped=0 # the tests of every ctest and pytest run

begin() { # kind label
  kind=$1 stage=$2 stage_began=$SECONDS
  printf '\n==== %s ====\n' "$stage"
  : >"$stage_out"
}

finish() { # outcome [seconds taken, if not since begin]
  results+=("$stage"$'\t'"$1; ${2:-$((SECONDS - stage_began))} s")
  stage=
}

joined() { # items... -> "a, b, c"
  local list
  printf -v list '%s, ' "$@"
  echo "${list%, }"
}

skip() { # label reason
  results+=("$1"$'\t'"skipped: $2")
  skips+=("$1 ($2)")
}

# Sets `counts` to "P passed, F failed[, S skipped]" of the ctest or pytest run
# in $stage_out and adds them to the totals; to nothing when the run printed
# no closing line.
test_counts() {
  local line p=0 f=0 s=0 total count word
  counts=
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$stage_out" | tail -n 1 || true)
  if [[ -n $line ]]; then
    read -r f total <<<"$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' <<<"$line")"
    p=$((total - f))
  else
    line=$(grep -E '^=* ?[0-9]+ (passed|failed|skipped|errors?|deselected|xfailed|xpassed)\b.* in [0-9.]+s' \
      "$stage_out" | tail -n 1 || true)
    [[ -n $line ]] || return 0
    while read -r count word; do
      case $word in
        passed | xfailed | xpassed) p=$((p + count)) ;;
        failed | error | errors) f=$((f + count)) ;;
        skipped) s=$((s + count)) ;;
      esac
    done < <(grep -oE '[0-9]+ [a-z]+' <<<"${line% in *}")
  fi
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  counts="$p passed, $f failed$( ((s == 0)) || echo ", $s skipped")"
}

summary() {
  local status=$? line label outcome after='' verdict
  trap - EXIT
  wait || true # Python suites still running when another stage failed
  if [[ -n $stage ]]; then
    test_counts
    results+=("$stage"$'\t'"FAILED (exit status $status)${counts:+: $counts}")
  fi
  printf '\n==== Summary ====\n'
  for line in "${results[@]}"; do
    IFS=$'\t' read -r label outcome <<<"$line"
    printf '%-44s %s\n' "$label" "$outcome"
  done
  if [[ -n $stage ]]; then
    for k in "${kinds[@]}"; do
      [[ -n $after ]] && printf '%-44s %s\n' "$k" "not run"
      [[ $k == "$kind" ]] && after=yes
    done
  fi
  echo "Tests: $passed passed, $failed failed, $skipped skipped"
  if [[ -n $stage ]]; then
    echo "FAILED: $stage (exit status $status); the stages after it did not run"
  elif ((status != 0)); then
    echo "FAILED: exit status $status outside any stage"
  else
    verdict="All checks passed: $((${#results[@]} - ${#skips[@]})) stages, $passed tests"
    ((${#skips[@]} == 0)) || verdict+="; skipped: $(joined "${skips[@]}")"
    echo "$verdict"
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap summary EXIT

# Runs the C++ tests of one build tree, labelled with that build.
cpp_tests() { # build-dir
  echo "ctest of the $stage build ($1/)"
  ctest --test-dir "$1" -j "$JOBS" --output-on-failure | tee "$stage_out"
  test_counts
  finish "$counts"
}

# The Python suites run side by side, each in its own process tree and log:
# together they take about as long as the slowest one alone. Each is started
# with its label and command (an interpreter, perhaps behind env); once all
# have ended, each becomes a stage of its own, in the order they were started.
# They share no cache (no cacheprovider). An old pytest on a new interpreter
# warns about its own use of the ast module; that is silenced.
suite_labels=()
start_python_tests() { # label command...
  local log=$scratch/python-${#suite_labels[@]}
  suite_labels+=("$1")
  shift
  (
    echo "$*"
    status=0 began=$SECONDS
    "$@" -m pytest -q -p no:cacheprovider -W 'ignore::DeprecationWarning:_pytest.assertion.rewrite' tests/python || status=$?
    echo "$status" >"$log.status"
    echo "$((SECONDS - began))" >"$log.seconds"
  ) >"$log.out" 2>&1 &
}

# Waits for every suite, prints each one's log as its stage, and fails with
# the first that failed, once all are reported; any later failure gets its
# own FAILED line.
report_python_tests() {
  local i status first_failed=''
  wait
  for i in "${!suite_labels[@]}"; do
    begin "Python tests" "${suite_labels[i]}"
    tee "$stage_out" <"$scratch/python-$i.out"
    status=$(cat "$scratch/python-$i.status")
    if ((status == 0)); then
      test_counts
      finish "$counts" "$(cat "$scratch/python-$i.seconds")"
    elif [[ -z $first_failed ]]; then
      first_failed=$i # reported last, as the stage the run failed in
    else
      test_counts
      finish "FAILED (exit status $status)${counts:+: $counts}" "$(cat "$scratch/python-$i.seconds")"
    fi
  done
  stage=
  [[ -n $first_failed ]] || return 0
  begin "Python tests" "${suite_labels[first_failed]}"
  cp "$scratch/python-$first_failed.out" "$stage_out"
  return "$(cat "$scratch/python-$first_failed.status")"
}

describe() { # interpreter -> "Python <version>"
  echo "Python $("$1" -c 'import platform; print(platform.python_version())')"
}

# Where an interpreter of a version may be, best first: pyenv's builds (found
# without pyenv on PATH), then a local and a distribution install.
python_places() {
  local v=$1
  printf '%s\n' "${PYENV_ROOT:-$HOME/.pyenv}/versions/$v.*/bin/python$v" "/root/.pyenv/versions/$v.*/bin/python$v" \
    "/usr/local/bin/python$v" "/usr/bin/python$v" | awk '!seen[$0]++'
}

# The first interpreter matching the patterns (a pattern's newest patch release
# first) that has the headers a module builds against.
first_python() {
  local has_headers='import os, sys, sysconfig
sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
  local pattern candidate
  for pattern in "$@"; do
    for candidate in $(compgen -G "$pattern" | sort -rV); do
      if "$candidate" -c "$has_headers" 2>/dev/null; then
        echo "$candidate"
        return
      fi
    done
  done
}

# ---------------------------------------------------------------------------

begin "Debian packages" "Debian packages"
scripts/setup.sh test | tee "$stage_out"
installed=$(sed -n 's/^setup.sh test: installing //p' "$stage_out" | wc -w)
finish "ok ($( ((installed == 0)) && echo "all present" || echo "$installed installed"))"

# Every C++ file keeps the layout of .clang-format.
begin "format check" "format check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror
finish "ok ($(git ls-files '*.cpp' '*.h' | wc -l) files)"

begin "C++ tests" "C++ plain"
scripts/build.sh build
cpp_tests build

begin "C++ tests" "C++ ASan+UBSan"
scripts/build.sh build-asan -DQORVA_SANITIZE=address,undefined -DQORVA_PYTHON=ON \
  -DQORVA_PY_OUTPUT_DIR="$PWD/build-asan/python/qorva"
cpp_tests build-asan

begin "C++ tests" "C++ TSan"
scripts/build.sh build-tsan -DQORVA_SANITIZE=thread -DQORVA_PYTHON=OFF
cpp_tests build-tsan

# The locking contracts (src/thread_annotations.h) are checked by clang alone:
# the core, its tests and the benchmarks build with -Wthread-safety as errors.
begin "thread-safety build" "thread-safety build"
CC=clang-16 CXX=clang++-16 scripts/build.sh build-clang -DQORVA_PYTHON=OFF
finish "ok (clang 16, -Wthread-safety as errors)"

start_python_tests "$(describe "$python")" env PYTHONPATH=python "$python"

# The interpreter is not built with ASan, so the runtime is preloaded (and
# libstdc++ with it, or the first C++ throw fails); CPython's own allocations
# at exit would read as leaks.
start_python_tests "$(describe "$python"), ASan+UBSan module" \
  env LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH=build-asan/python "$python"

# Pytest for the further interpreters: Debian's pure-Python packages alone (the
# rest of dist-packages holds modules compiled for its own interpreter), copied
# so that their byte-code caches stay out of /usr/lib.
# Copied once, for the first of them.
pytest_libs=$PWD/build-pytest
rm -rf "$pytest_libs"
copy_pytest_libs() {
  mkdir -p "$pytest_libs"
  for package in pytest _pytest py.py pluggy iniconfig packaging py attr attrs; do
    cp -r "/usr/lib/python3/dist-packages/$package" "$pytest_libs/"
  done
}

# Each further interpreter's module is built while the suites above run.
for entry in "${further_pythons[@]}"; do
  if [[ $entry == */* ]]; then places=("$entry"); else mapfile -t places < <(python_places "$entry"); fi
  interpreter=$(first_python "${places[@]}")
  if [[ -z $interpreter ]]; then
    echo "Python $entry: none with its headers in ${places[*]}"
    skip "Python $entry" "not installed"
    continue
  fi
  label=$(describe "$interpreter")
  begin "Python tests" "$label module build"
  # Each interpreter gets its own build and package directory; only the
  # module and the test-only module are built there, against that
  # interpreter's headers.
  dir=build-py$("$interpreter" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  PYTHON=$interpreter TARGETS="qorva_python qorva_python_testing" scripts/build.sh "$dir" -DQORVA_TESTS=OFF \
    -DQORVA_PY_TESTING=ON -DQORVA_PY_OUTPUT_DIR="$PWD/$dir/python/qorva"
  stage=
  [[ -d $pytest_libs ]] || copy_pytest_libs
  start_python_tests "$label" env PYTHONPATH="$dir/python:$pytest_libs" "$interpreter"
done
report_python_tests

# The fuzz targets need clang (libFuzzer); each runs briefly over its seeds.
begin "fuzz targets" "fuzz targets"
CC=clang-16 CXX=clang++-16 TARGETS="ring_open_fuzz segment_reader_fuzz" scripts/build.sh build-fuzz -DQORVA_FUZZ=ON \
  -DQORVA_TESTS=OFF -DQORVA_PYTHON=OFF
fuzz_runs=()
for target in ring_open segment_reader; do
  mkdir "$scratch/$target"
  build-fuzz/tests/fuzz/${target}_fuzz -max_total_time=10 "$scratch/$target" tests/fuzz/corpus/$target 2>&1 |
    tee "$stage_out"
  fuzz_runs+=("$target $(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' "$stage_out") runs")
done
finish "ok ($(joined "${fuzz_runs[@]}"), 10 s each)"

# A few seconds of the side-by-side benchmark, to keep it running (no
# thresholds); it runs the alternatives that are installed, installing none.
begin "benchmark smoke" "benchmark smoke"
bench/compare --smoke --out "$scratch/bench"
finish ok

# pip install into a fresh venv, offline, then use and type-check from outside the tree.
begin "package check" "package check"
scripts/check_package.sh
finish "ok (pip install, round trip, README example, mypy --strict, stubtest)"
