#!/usr/bin/env bash
# Installs what is missing, builds, then runs the demonstration or every test.
#
#     bash tools/dev.sh demo    build and run a short demonstration
#     bash tools/dev.sh test    build and run the C++ tests (plain, under Address- and
#                               UndefinedBehaviorSanitizer, the concurrency tests under
#                               ThreadSanitizer), the determinism check under g++ -O3, g++ -O0
#                               and clang -O2, and pytest
#
# Safe to run again: installed packages are skipped and every build is incremental.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

PYTHON=${PYTHON:-python3}
JOBS=$(nproc)

APT_PACKAGES=(g++ clang binutils musl-dev libssl-dev libgtest-dev)
# module=requirement: a requirement is installed when its module cannot be found.
PIP_BUILD=("scikit_build_core=scikit-build-core>=0.10" "ninja=ninja")
PIP_TEST=("pytest=pytest" "pyarrow=pyarrow" "polars=polars")

say() { printf '\n== %s\n' "$*"; }

install_apt() {
    local missing=() package
    for package in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed ||
            missing+=("$package")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

install_pip() {
    local missing
    missing=$("$PYTHON" - "$@" <<'PY'
import importlib.util, sys
for pair in sys.argv[1:]:
    module, requirement = pair.split("=", 1)
    if importlib.util.find_spec(module) is None:
        print(requirement)
PY
)
    # The build needs CMake 3.26 or later; Debian's may be older.
    if [[ " $* " == *scikit_build_core* ]] && ! cmake_is_recent; then
        missing+=$'\n'"cmake>=3.26"
    fi
    if [[ -n "$missing" ]]; then
        say "installing $(echo $missing)"
        # shellcheck disable=SC2086
        "$PYTHON" -m pip install -q --root-user-action=ignore $missing
        hash -r
    fi
}

cmake_is_recent() {
    command -v cmake >/dev/null || return 1
    local version
    version=$(cmake --version | head -n 1 | grep -oE '[0-9]+\.[0-9]+' | head -n 1)
    [[ "$(printf '%s\n3.26\n' "$version" | sort -V | head -n 1)" == "3.26" ]]
}

# install_module [pip options...]: builds and installs the package, its warnings errors as in
# every other build here. The tests read the installed module, so build/cpp leaves the module out.
install_module() {
    say "building the Python package"
    "$PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation --no-deps \
        --config-settings=cmake.define.QV_WERROR=ON "$@" .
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

# The fixed simulation digest under several compilers and optimisation levels, each of which
# must print the same digests. build/cpp is the C++ tests' own g++ Release (-O3) build; the
# others build the core and that one test program, nothing else.
DETERMINISM_BUILDS=("cpp g++ -O3" "det-gcc-O0 g++ -O0" "det-clang-O2 clang++ -O2")

run_determinism() {
    say "determinism across compilers and optimisation levels"
    local spec dir compiler level digests first=""
    for spec in "${DETERMINISM_BUILDS[@]}"; do
        read -r dir compiler level <<<"$spec"
        if [[ ! -f "build/$dir/CMakeCache.txt" ]]; then
            CXX=$compiler cmake -S . -B "build/$dir" -G Ninja -DQV_BUILD_TESTS=ON \
                -DQV_BUILD_MODULE=OFF -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
                "-DCMAKE_CXX_FLAGS_RELEASE=$level -DNDEBUG" >/dev/null
        fi
        cmake --build "build/$dir" -j "$JOBS" --target qv_determinism
        # The pinned digests fail the step on their own; the printed lines are also compared
        # across builds, so a build that drifts from the others is named.
        "build/$dir/tests/cpp/qv_determinism" --gtest_brief=1 >"build/$dir/determinism.log" ||
            { cat "build/$dir/determinism.log"; return 1; }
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

run_demo() {
    install_apt
    install_pip "${PIP_BUILD[@]}"
    install_module
    configure build/cpp -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_MODULE=OFF
    cmake --build build/cpp -j "$JOBS" --target qv_demo
    say "demonstration"
    "$PYTHON" examples/demo.py
    echo
    build/cpp/qv_demo 12 7
}

run_tests() {
    install_apt
    install_pip "${PIP_BUILD[@]}" "${PIP_TEST[@]}"
    # With quorvantis._core_testing, the binding's test hooks: one more source file and link
    # beside _core, which stays as a user installs it.
    install_module --config-settings=cmake.define.QV_BUILD_TEST_MODULE=ON

    say "C++ tests"
    configure build/cpp -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_MODULE=OFF
    cmake --build build/cpp -j "$JOBS"
    ctest --test-dir build/cpp -j "$JOBS" --output-on-failure

    run_determinism

    say "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
    # -O1 with line tables only: the sanitizers' reports keep file and line, and the build
    # takes half the time of -O2 -g, which is most of this script's run on a small machine.
    configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQV_SANITIZE=ON -DQV_BUILD_MODULE=OFF
    cmake --build build/asan -j "$JOBS"
    ctest --test-dir build/asan -j "$JOBS" --output-on-failure

    say "the concurrency tests under ThreadSanitizer"
    configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DQV_SANITIZE_THREAD=ON \
        -DQV_BUILD_MODULE=OFF
    cmake --build build/tsan -j "$JOBS" --target qv_concurrency
    TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/cpp/qv_concurrency --gtest_brief=1

    say "Python tests"
    "$PYTHON" -m pytest -q tests/python
}

case "${1:-}" in
    demo) run_demo ;;
    test) run_tests ;;
    *)
        echo "usage: bash tools/dev.sh demo|test" >&2
        exit 2
        ;;
esac
