#!/usr/bin/env bash
# Installs what is missing, builds, then runs the demonstration or every test.
#
#     bash tools/dev.sh demo    build and run a short demonstration
#     bash tools/dev.sh test    build and run the C++ tests and pytest, the determinism check
#                               under g++ -O3, g++ -O0 and clang -O2, the same bits on aarch64
#                               (cross-compiled, run under qemu-user), the concurrency tests
#                               under ThreadSanitizer and the C++ tests under Address- and
#                               UndefinedBehaviorSanitizer
#     bash tools/dev.sh musl-source
#                               fetch the musl source the build compiles its math from
#
# Python runs in the project's virtual environment .venv/, made by $PYTHON (default python3; any
# Python 3.10 or later, Debian's and Ubuntu's own included, whose packages pip may not touch);
# QV_VENV names another folder for it. JOBS sets how many compilers and tests run at once (by
# default one per core).
# An apt or dpkg call waits up to 10 minutes for a lock another process holds, and a failing
# step is named. Safe to run again: installed packages are skipped and every build is
# incremental. The tests source this file for its functions; run as a script, it acts on its
# first argument.
set -euo pipefail

PYTHON=${PYTHON:-python3}
VENV=${QV_VENV:-.venv}
JOBS=${JOBS:-$(nproc)}

APT_PACKAGES=(g++ clang binutils musl-dev dpkg-dev libssl-dev libgtest-dev)
# The aarch64 check: a cross toolchain, the target's OpenSSL (a multiarch install) and an emulator.
CROSS_ARCH=arm64
CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user "libssl-dev:$CROSS_ARCH")
PIP_BUILD=("scikit-build-core>=0.10" ninja)
PIP_TEST=(pytest pyarrow polars numpy)

# The step under way, which a failing command names (report_failure). `say` sets it; a function
# whose step is part of its caller's keeps it local, so that the caller's holds again after it.
STEP="checking what the build needs"

# say TEXT: a step's heading, with the seconds since the script started, so that a log shows
# what each step costs.
say() {
    STEP=$*
    printf '\n== %s  [%d s]\n' "$*" "$SECONDS"
}

# report_failure STATUS: names the step a failing command ended, when run as a script. Only in
# the script's own shell: a subshell's failure reaches it again as its caller's.
report_failure() {
    if ((BASHPID == $$)); then
        printf 'tools/dev.sh: the step "%s" failed (exit status %d)\n' "$STEP" "$1" >&2
    fi
}

# The locks apt and dpkg take. Another apt may hold them for minutes (a fresh machine's
# unattended upgrades, a second job), so every call here that takes one first waits until none
# is held, up to LOCK_WAIT_SECONDS, saying what it waits for, then fails naming the lock.
PACKAGE_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
    /var/cache/apt/archives/lock)
LOCK_WAIT_SECONDS=600
LOCK_POLL_SECONDS=5

# lock_holder FILE: "process PID (NAME)" of the process holding a lock on FILE, or nothing.
# apt and dpkg take fcntl locks, which flock(1) neither sees nor waits for. /proc/locks lists
# them by device and inode, "1: POSIX  ADVISORY  WRITE 1234 fe:00:402117 0 EOF", each before
# the requests waiting for it ("1: -> POSIX ..."), so the first line for the file names the
# holder.
lock_holder() {
    local device inode id pid
    read -r device inode < <(stat -c '%d %i' "$1" 2>/dev/null) || return 0
    # The device's major and minor numbers, in hexadecimal as the kernel prints them.
    printf -v id '%02x:%02x:%s' $((((device >> 8) & 0xfff) | ((device >> 32) & ~0xfff))) \
        $(((device & 0xff) | ((device >> 12) & ~0xff))) "$inode"
    pid=$(awk -v id="$id" '$(NF - 2) == id { print $(NF - 3); exit }' /proc/locks 2>/dev/null) ||
        true
    if [[ -n "$pid" ]]; then
        echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo gone))"
    fi
}

# held_package_lock: the first of PACKAGE_LOCKS that a process holds, and by whom, or nothing.
held_package_lock() {
    local lock holder
    for lock in "${PACKAGE_LOCKS[@]}"; do
        holder=$(lock_holder "$lock")
        if [[ -n "$holder" ]]; then
            echo "$lock, held by $holder"
            return
        fi
    done
}

# locked COMMAND...: runs the apt-get or dpkg COMMAND, which takes package locks, once none is
# held, waiting up to LOCK_WAIT_SECONDS. apt-get also waits on its own (DPkg::Lock::Timeout)
# for dpkg's locks, should another process take one between the look and its start; apt-get
# update's lists lock and dpkg have no such wait, so a call that fails while a lock is held
# waits and runs again, within the same time.
locked() {
    local deadline=$((SECONDS + LOCK_WAIT_SECONDS)) minutes=$((LOCK_WAIT_SECONDS / 60))
    local held said="" status
    if [[ "$1" == apt-get ]]; then
        set -- apt-get -o "DPkg::Lock::Timeout=$LOCK_WAIT_SECONDS" "${@:2}"
    fi
    while true; do
        while held=$(held_package_lock) && [[ -n "$held" ]]; do
            if ((SECONDS >= deadline)); then
                echo "gave up after $minutes minutes waiting for $held" >&2
                return 1
            fi
            if [[ "$held" != "$said" ]]; then
                echo "waiting up to $minutes minutes for $held" >&2
                said=$held
            fi
            sleep "$LOCK_POLL_SECONDS"
        done
        "$@" && return 0
        status=$?
        # Failed for a lock taken since the look: wait again. Otherwise the failure is its own.
        if [[ -z "$(held_package_lock)" ]] || ((SECONDS >= deadline)); then
            return "$status"
        fi
    done
}

# package_is_installed PACKAGE[:ARCH]: whether the copy of PACKAGE for ARCH (by default the
# native architecture) is installed, or its only copy, for a package of every architecture. With
# another architecture's packages beside (multiarch), dpkg-query reports each copy, and a copy
# for one architecture says nothing about another's.
package_is_installed() {
    local wanted status
    if [[ "$1" == *:* ]]; then
        wanted=${1#*:}
    else
        wanted=$(dpkg --print-architecture)
    fi
    status=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null) || true
    grep -qx -e "$wanted installed" -e "all installed" <<<"$status"
}

# install_apt PACKAGE...: installs those of the Debian packages that are missing.
install_apt() {
    local missing=() package STEP=$STEP
    for package in "$@"; do
        package_is_installed "$package" || missing+=("$package")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        locked apt-get update -qq
        DEBIAN_FRONTEND=noninteractive locked apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

# install_cross: the aarch64 check's packages, adding the target architecture to dpkg first.
install_cross() {
    local STEP=$STEP
    if ! dpkg --print-foreign-architectures | grep -qx "$CROSS_ARCH"; then
        say "adding the $CROSS_ARCH architecture to dpkg"
        locked dpkg --add-architecture "$CROSS_ARCH"
        locked apt-get update -qq
    fi
    install_apt "${CROSS_PACKAGES[@]}"
}

# musl's source: the build compiles its math from the source package of the installed musl-dev,
# kept outside the repository in $MUSL_CACHE/musl-<version> (cmake/PortableMath.cmake looks
# there). apt fetches it and checks it against the archive's signed checksums.
MUSL_CACHE=$HOME/.cache/quorvantis
APT_ETC=/etc/apt

fetch_musl_source() {
    local package version dir work STEP="finding the source of the installed musl-dev"
    read -r package version < <(dpkg-query -W \
        -f='${db:Status-Status} ${source:Package} ${source:Version}\n' musl-dev |
        sed -n 's/^installed //p')
    dir=$MUSL_CACHE/musl-$version
    [[ -f "$dir/src/math/log.c" ]] && return
    say "fetching the source of $package $version"
    add_source_entry "$package" "$version"
    mkdir -p "$MUSL_CACHE"
    work=$(mktemp -d "$MUSL_CACHE/fetch.XXXXXX")
    # As root, apt's download user could not write into the folder; the files are checked anyway.
    (cd "$work" && apt-get source -qq -o APT::Sandbox::User=root "$package=$version" >/dev/null)
    mv "$work/$package-${version%%-*}" "$dir"
    rm -rf "$work"
}

# add_source_entry PACKAGE VERSION: where apt knows no source for PACKAGE VERSION, adds a deb-src
# entry for the archive, suite and component that served the installed musl-dev, with the key the
# binary entry names (apt refuses two entries for one archive with different keys).
add_source_entry() {
    apt-get source --print-uris -qq "$1=$2" >/dev/null 2>&1 && return
    local uri suite component key options=""
    # apt-cache policy lists, under the installed version (***), lines such as
    # "500 http://deb.debian.org/debian bookworm/main amd64 Packages".
    # Nothing to read when no archive serves it: the check below says so.
    read -r uri suite component < <(apt-cache policy musl-dev | awk '
        /\*\*\*/ { installed = 1; next }
        installed && $2 ~ /:\/\// { split($3, s, "/"); print $2, s[1], s[2]; exit }') || true
    if [[ -z "$uri" ]]; then
        echo "no archive serves the installed musl-dev; cannot fetch its source" >&2
        return 1
    fi
    key=$(signing_key "${uri%/}")
    [[ -n "$key" ]] && options="[signed-by=$key] "
    say "adding a source entry for $uri $suite $component"
    printf 'deb-src %s%s %s %s\n' "$options" "$uri" "$suite" "$component" \
        >"$APT_ETC/sources.list.d/quorvantis-source.list"
    locked apt-get update -qq
}

# signing_key URI: the keyring the configured binary entry for URI names (Signed-By), if any.
signing_key() {
    {
        # deb822 files: the stanza whose URIs field holds URI.
        awk -v uri="$1" 'BEGIN { RS = "" } {
            n = split($0, lines, "\n"); has = 0; key = ""
            for (i = 1; i <= n; i++) {
                if (lines[i] ~ /^URIs:/) {
                    m = split(lines[i], u, /[ \t]+/)
                    for (j = 2; j <= m; j++) { x = u[j]; sub(/\/$/, "", x); if (x == uri) has = 1 }
                }
                if (lines[i] ~ /^Signed-By:/) { key = lines[i]; sub(/^Signed-By:[ \t]*/, "", key) }
            }
            if (has && key != "") { print key; exit }
        }' "$APT_ETC"/sources.list.d/*.sources 2>/dev/null
        # One-line entries: "deb [signed-by=KEY ...] URI SUITE COMPONENT...".
        grep -hsE "^deb .*[] ]${1//./\\.}/? " "$APT_ETC/sources.list" "$APT_ETC"/sources.list.d/*.list |
            grep -o 'signed-by=[^] ]*' | cut -d= -f2 || true
    } | head -n 1
}

# python_apt_packages: the Debian packages $PYTHON needs to make a virtual environment (Debian
# ships ensurepip apart, in python3.X-venv) and to build against (python3.X-dev). None for an
# interpreter that is not Debian's own, which carries both.
python_apt_packages() {
    if ! command -v "$PYTHON" >/dev/null; then
        [[ "$PYTHON" == python3 ]] || { echo "no interpreter $PYTHON" >&2; return 1; }
        echo python3 python3-venv python3-dev
        return
    fi
    local executable version
    read -r executable version < <("$PYTHON" -c \
        'import os, sys; print(os.path.realpath(sys.executable), "%d.%d" % sys.version_info[:2])')
    if dpkg-query -S "$executable" >/dev/null 2>&1; then
        echo "python$version-venv python$version-dev"
    fi
}

# make_venv: makes $VENV with $PYTHON, or remakes it when another interpreter made it, and puts
# its bin/ first on PATH (the cmake and ninja pip installs there). It sees the interpreter's own
# packages, so what the interpreter already has is not fetched again; pip installs the rest, or
# a newer release than the interpreter's, into the environment.
make_venv() {
    local base STEP="checking the virtual environment $VENV"
    base=$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys.executable), sys.version)')
    if [[ ! -x "$VENV/bin/python" || "$(cat "$VENV/made-by" 2>/dev/null)" != "$base" ]]; then
        say "making the virtual environment $VENV with $PYTHON"
        rm -rf "$VENV"
        "$PYTHON" -m venv --system-site-packages "$VENV"
        printf '%s\n' "$base" >"$VENV/made-by"
    fi
    VENV_PYTHON=$(cd "$VENV/bin" && pwd)/python
    PATH=$(dirname "$VENV_PYTHON"):$PATH
    hash -r
}

# install_pip REQUIREMENT...: installs into $VENV what is missing or older than asked; pip skips
# what is already there without reaching the index.
install_pip() {
    local requirements=("$@") STEP="installing the pip requirements"
    # The build needs CMake 3.26 or later; Debian's may be older.
    if [[ " $* " == *scikit-build-core* ]] && ! cmake_is_recent; then
        requirements+=("cmake>=3.26")
    fi
    "$VENV_PYTHON" -m pip install -q --root-user-action=ignore "${requirements[@]}"
    hash -r
}

# prepare REQUIREMENT...: the Debian packages, the virtual environment and the pip requirements.
prepare() {
    local python_packages
    python_packages=$(python_apt_packages)
    # shellcheck disable=SC2086
    install_apt "${APT_PACKAGES[@]}" $python_packages
    fetch_musl_source
    make_venv
    install_pip "$@"
}

cmake_is_recent() {
    command -v cmake >/dev/null || return 1
    local version
    version=$(cmake --version | head -n 1 | grep -oE '[0-9]+\.[0-9]+' | head -n 1)
    [[ "$(printf '%s\n3.26\n' "$version" | sort -V | head -n 1)" == "3.26" ]]
}

# The Release build folder the package, the demonstration and the C++ tests share, so that the
# core compiles once for all of them.
RELEASE_DIR=build/cpp
# A line of ninja's progress, as pip shows the build's output: "  [12/180] Building CXX object ...".
PROGRESS_LINE='^ *\[[0-9]+/[0-9]+\] '

# install_module TARGETS [OPTION=VALUE...]: builds the package's TARGETS (a ;-separated list) in
# $RELEASE_DIR with the CMake options given, its warnings errors as in every other build here, and
# installs it into the environment. pip's whole output goes to build/package.log; the build's
# progress lines are shown as they come, and the rest of the log when the build fails.
install_module() {
    local targets=$1 option settings=() log=build/package.log
    shift
    for option in QV_WERROR=ON CMAKE_UNITY_BUILD=ON "$@"; do
        settings+=("--config-settings=cmake.define.$option")
    done
    say "building the Python package in $RELEASE_DIR"
    mkdir -p build
    if ! CMAKE_BUILD_PARALLEL_LEVEL=$JOBS "$VENV_PYTHON" -m pip install -v \
        --root-user-action=ignore --no-build-isolation --no-deps \
        "--config-settings=build-dir=$RELEASE_DIR" "--config-settings=build.targets=$targets" \
        "${settings[@]}" . 2>&1 | tee "$log" | show_progress; then
        grep -Ev "$PROGRESS_LINE" "$log" >&2 || true
        echo "the package build failed (its whole output: $log)" >&2
        return 1
    fi
}

# show_progress: passes on the build's progress lines of pip's output as they come.
show_progress() {
    grep --line-buffered -E "$PROGRESS_LINE" || true
}

# configure DIR [cmake options...]: configures a C++ build folder once; later builds reconfigure
# themselves when a CMake file changes.
configure() {
    local dir=$1
    shift
    if [[ ! -f "$dir/CMakeCache.txt" ]]; then
        cmake -S . -B "$dir" -G Ninja -DQV_BUILD_TESTS=ON -DQV_BUILD_DEMO=ON -DQV_WERROR=ON \
            "$@" >/dev/null
    fi
}

# The builds compile the libraries as unity builds, a few sources per compiler run, so that the
# headers they share are parsed once: 0.6 of the compile time. A change then recompiles its
# source's batch. The g++ -O0 build below keeps one source per run, so that each source is still
# shown to compile on its own; the tests and the Python binding always do (their files share
# names of helpers).
UNITY=-DCMAKE_UNITY_BUILD=ON

# The fixed simulation digest under several compilers and optimisation levels, each of which
# must print the same digests: lines "FOLDER COMPILER LEVEL UNITY". build/cpp is the C++ tests'
# own g++ Release (-O3) build; the others build the core and that one test program, nothing else.
DETERMINISM_BUILDS=("cpp g++ -O3 -" "det-gcc-O0 g++ -O0 OFF" "det-clang-O2 clang++ -O2 ON")

run_determinism() {
    say "determinism across compilers and optimisation levels"
    local spec dir compiler level unity digests first="" runs=() run
    for spec in "${DETERMINISM_BUILDS[@]}"; do
        read -r dir compiler level unity <<<"$spec"
        if [[ ! -f "build/$dir/CMakeCache.txt" ]]; then
            CXX=$compiler cmake -S . -B "build/$dir" -G Ninja -DQV_BUILD_TESTS=ON \
                -DQV_BUILD_MODULE=OFF -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
                "-DCMAKE_UNITY_BUILD=$unity" "-DCMAKE_CXX_FLAGS_RELEASE=$level -DNDEBUG" >/dev/null
        fi
        cmake --build "build/$dir" -j "$JOBS" --target qv_determinism
        # Each build's digests run while the next build compiles (at -O0 they take half a minute
        # on one core).
        "build/$dir/tests/cpp/qv_determinism" --gtest_brief=1 >"build/$dir/determinism.log" 2>&1 &
        runs+=("$dir $!")
    done
    for run in "${runs[@]}"; do
        read -r dir pid <<<"$run"
        # The pinned digests fail the step on their own; the printed lines are also compared
        # across builds, so a build that drifts from the others is named.
        wait "$pid" || { cat "build/$dir/determinism.log"; return 1; }
        digests=$(sed -n 's/^determinism digest //p' "build/$dir/determinism.log")
        printf '%s:\n%s\n' "$dir" "${digests:-none}"
        if [[ -z "$digests" ]]; then
            echo "$dir printed no digest" >&2
            return 1
        fi
        if [[ -z "$first" ]]; then
            first=$digests
        elif [[ "$digests" != "$first" ]]; then
            echo "$dir computes another digest than ${DETERMINISM_BUILDS[0]%% *}" >&2
            return 1
        fi
    done
}

# The same bits on aarch64: the core and the check's driver (tests/cpp/arch_check.cpp) are
# cross-compiled and run under qemu-user, beside the same driver built natively; each part's
# output must be the same line for line. Only on an x86_64 host, whose builds the other steps
# check; the driver's parts run in parallel, in the driver's order (the dearest first), each
# emulated run before its native one.
run_arch_check() {
    say "the same bits on aarch64 (cross-compiled, under qemu-user)"
    if [[ "$(uname -m)" != x86_64 ]]; then
        echo "skipped: the check cross-compiles from x86_64"
        return
    fi
    install_cross
    if [[ ! -f build/aarch64/CMakeCache.txt ]]; then
        cmake -S . -B build/aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
            -DQV_BUILD_MODULE=OFF -DQV_BUILD_ARCH_CHECK=ON -DQV_WERROR=ON \
            -DCMAKE_BUILD_TYPE=Release "$UNITY" >/dev/null
    fi
    cmake --build build/aarch64 -j "$JOBS" --target qv_arch_check qv_check_math_origin
    cmake --build "$RELEASE_DIR" -j "$JOBS" --target qv_arch_check

    local out=build/aarch64/arch_check native=$RELEASE_DIR/tests/cpp/qv_arch_check part
    local emulated=(qemu-aarch64 build/aarch64/tests/cpp/qv_arch_check)
    rm -rf "$out"
    mkdir -p "$out"
    local parts
    read -r -a parts < <("$native" parts)
    for part in "${parts[@]}"; do
        printf '%s aarch64 %s\n%s native %s\n' "$part" "${emulated[*]}" "$part" "$native"
    done | xargs -P "$JOBS" -L 1 bash -c '"${@:3}" "$1" >"'"$out"'/$1.$2"' _

    local failed=0
    for part in "${parts[@]}"; do
        if ! cmp -s "$out/$part.native" "$out/$part.aarch64"; then
            failed=1
            echo "aarch64 differs in $part (< x86_64, > aarch64):" >&2
            diff "$out/$part.native" "$out/$part.aarch64" | head -n 4 >&2 || true
            if [[ "$part" == sweep ]]; then
                first_differing_argument "$out" "$native" "${emulated[@]}"
            fi
        fi
    done
    ((failed == 0)) || return 1
    cat "$out"/*.native
    echo "aarch64 gives the same bits in every part: ${parts[*]}"
}

# first_differing_argument OUT NATIVE EMULATED...: for each function whose sweep differs, the
# first argument whose result differs between the two drivers.
first_differing_argument() {
    local out=$1 native=$2 function
    shift 2
    for function in $(diff "$out/sweep.native" "$out/sweep.aarch64" | sed -n 's/^< sweep \([^ ]*\) .*/\1/p'); do
        "$native" dump "$function" >"$out/$function.native.dump"
        "$@" dump "$function" >"$out/$function.aarch64.dump"
        diff "$out/$function.native.dump" "$out/$function.aarch64.dump" | head -n 4 >&2 || true
    done
}

# run_balanced PROGRAM COSTS: runs the tests of the GoogleTest PROGRAM in 4 x JOBS processes, JOBS
# at a time, each a set of tests; ctest's process per test would pay the sanitizers' start-up for
# every test. The sets are balanced by each test's seconds in COSTS, ctest's record of an earlier
# run (lines "name runs seconds"; a test it lacks counts 0): dearest first, each test joins the set
# that has the least so far, so the dearest tests start first, each in a set of its own. A failing
# set's output is shown.
run_balanced() {
    local program=$1 costs=$2 out=build/balanced sets=$((4 * JOBS)) set listed passed=0 count
    rm -rf "$out"
    mkdir -p "$out"
    # The listing names a suite ("Suite." and maybe a comment) and then, indented, its tests.
    # GoogleTest runs no test whose suite or name starts with DISABLED_.
    "$program" --gtest_list_tests |
        awk '/^[^ ]/ { suite = $1; next }
            /^  [^ ]/ && suite !~ /^DISABLED_/ && $1 !~ /^DISABLED_/ { print suite $1 }' >"$out/tests"
    listed=$(wc -l <"$out/tests")
    # A line per set: its number and its filter.
    awk -v costs="$costs" 'BEGIN {
            while ((getline line < costs) > 0 && line != "---") { split(line, f, " "); cost[f[1]] = f[3] }
        }
        { print (($1 in cost) ? cost[$1] : 0), $1 }' "$out/tests" |
        sort -k1,1gr |
        awk -v sets="$sets" '{
            s = 0
            for (i = 1; i < sets; i++) if (load[i] < load[s]) s = i
            load[s] += $1
            filter[s] = filter[s] (filter[s] == "" ? "" : ":") $2
        }
        END { for (s = 0; s < sets; s++) if (filter[s] != "") print s, filter[s] }' >"$out/sets"
    xargs -P "$JOBS" -L 1 bash -c \
        '"$1" --gtest_filter="$4" --gtest_brief=1 >"$2/$3.log" 2>&1 || touch "$2/$3.failed"' \
        _ "$program" "$out" <"$out/sets"
    while read -r set _; do
        if [[ -f "$out/$set.failed" ]]; then
            echo "tests failed in set $set:" >&2
            cat "$out/$set.log" >&2
            return 1
        fi
        # A test that skips itself (GTEST_SKIP) has run too.
        for count in $(sed -n 's/^\[  \(PASSED \|SKIPPED\) \] \([0-9]*\) tests\{0,1\}[.,].*/\2/p' \
            "$out/$set.log"); do
            passed=$((passed + count))
        done
    done <"$out/sets"
    if ((passed != listed)); then
        echo "$passed of the $listed tests passed" >&2
        return 1
    fi
    echo "$passed tests passed in $(wc -l <"$out/sets") processes"
}

run_demo() {
    prepare "${PIP_BUILD[@]}"
    install_module "_core;qv_demo" QV_BUILD_DEMO=ON
    say "demonstration"
    "$VENV_PYTHON" examples/demo.py
    echo
    "$RELEASE_DIR/qv_demo" 12 7
}

# The steps run from the cheapest to the dearest, so that a fault shows as early as it can: the
# Release build and its C++ and Python tests first, the sanitizers last.
run_tests() {
    prepare "${PIP_BUILD[@]}" "${PIP_TEST[@]}"
    # The aarch64 check's packages come first: adding the target's C library can upgrade the
    # native one's headers, and a header that changes under a finished build breaks its
    # precompiled headers on the next run.
    if [[ "$(uname -m)" == x86_64 ]]; then
        install_cross
    fi
    # With quorvantis._core_testing, the binding's test hooks: one more source file and link
    # beside _core, which stays as a user installs it.
    install_module "_core;_core_testing" QV_BUILD_TEST_MODULE=ON QV_BUILD_TESTS=ON \
        QV_BUILD_DEMO=ON

    # pytest, which keeps one core busy, reads only the installed package: it runs beside the
    # C++ tests, and its output follows theirs.
    say "Python tests, in the background"
    "$VENV_PYTHON" -m pytest -q tests/python >build/pytest.log 2>&1 &
    local pytest=$!
    # shellcheck disable=SC2064 # the number, now: a failing step ends the script, and pytest too
    trap "kill $pytest 2>/dev/null || true" EXIT

    say "C++ tests"
    cmake --build "$RELEASE_DIR" -j "$JOBS"
    ctest --test-dir "$RELEASE_DIR" -j "$JOBS" --output-on-failure

    say "Python tests"
    if ! wait "$pytest"; then
        cat build/pytest.log
        return 1
    fi
    trap - EXIT
    tail -n 1 build/pytest.log

    run_determinism
    run_arch_check

    say "the concurrency tests under ThreadSanitizer"
    configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQV_SANITIZE_THREAD=ON \
        -DQV_BUILD_MODULE=OFF "$UNITY"
    cmake --build build/tsan -j "$JOBS" --target qv_concurrency
    TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/cpp/qv_concurrency --gtest_brief=1

    say "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    # The C++ tests' objects, linked with every library built once more with the sanitizers.
    cmake --build "$RELEASE_DIR" -j "$JOBS" --target qv_tests_sanitized
    run_balanced "$RELEASE_DIR/tests/cpp/qv_tests_sanitized" \
        "$RELEASE_DIR/Testing/Temporary/CTestCostData.txt"
    say "done"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    # Functions, command substitutions and subshells inherit the trap.
    set -E
    trap 'report_failure $?' ERR
    cd "$(dirname "${BASH_SOURCE[0]}")/.."
    if [[ ! "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
        echo "JOBS must be a whole number of 1 or more, not '$JOBS'" >&2
        exit 2
    fi
    case "${1:-}" in
        demo) run_demo ;;
        test) run_tests ;;
        musl-source)
            install_apt "${APT_PACKAGES[@]}"
            fetch_musl_source
            ;;
        *)
            echo "usage: bash tools/dev.sh demo|test|musl-source" >&2
            exit 2
            ;;
    esac
fi
