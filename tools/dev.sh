#!/usr/bin/env bash
# Installs what is missing, builds, then runs the demonstration or every test.
#
#     bash tools/dev.sh demo    build and run a short demonstration
#     bash tools/dev.sh test    build and run the C++ tests (plain, under Address- and
#                               UndefinedBehaviorSanitizer, the concurrency tests under
#                               ThreadSanitizer), the determinism check under g++ -O3, g++ -O0
#                               and clang -O2, and pytest
#
# Python runs in the project's virtual environment .venv/, made by $PYTHON (default python3; any
# Python 3.10 or later, Debian's and Ubuntu's own included, whose packages pip may not touch);
# QV_VENV names another folder for it.
# Safe to run again: installed packages are skipped and every build is incremental. The tests
# source this file for its functions; run as a script, it acts on its first argument.
set -euo pipefail

PYTHON=${PYTHON:-python3}
VENV=${QV_VENV:-.venv}
JOBS=$(nproc)

APT_PACKAGES=(g++ clang binutils musl-dev libssl-dev libgtest-dev)
PIP_BUILD=("scikit-build-core>=0.10" ninja)
PIP_TEST=(pytest pyarrow polars numpy)

say() { printf '\n== %s\n' "$*"; }

# package_is_installed PACKAGE: whether the native architecture's copy of PACKAGE is installed
# (or its only copy, for a package of every architecture). With another architecture's packages
# beside (multiarch), dpkg-query reports each copy, and a foreign copy says nothing about ours.
package_is_installed() {
    local native status
    native=$(dpkg --print-architecture)
    status=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$1" 2>/dev/null) || true
    grep -qx -e "$native installed" -e "all installed" <<<"$status"
}

# install_apt PACKAGE...: installs those of the Debian packages that are missing.
install_apt() {
    local missing=() package
    for package in "$@"; do
        package_is_installed "$package" || missing+=("$package")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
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
    local base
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
    local requirements=("$@")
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
    make_venv
    install_pip "$@"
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
    "$VENV_PYTHON" -m pip install -q --root-user-action=ignore --no-build-isolation --no-deps \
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
    prepare "${PIP_BUILD[@]}"
    install_module
    configure build/cpp -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_MODULE=OFF
    cmake --build build/cpp -j "$JOBS" --target qv_demo
    say "demonstration"
    "$VENV_PYTHON" examples/demo.py
    echo
    build/cpp/qv_demo 12 7
}

run_tests() {
    prepare "${PIP_BUILD[@]}" "${PIP_TEST[@]}"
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
    "$VENV_PYTHON" -m pytest -q tests/python
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    cd "$(dirname "${BASH_SOURCE[0]}")/.."
    case "${1:-}" in
        demo) run_demo ;;
        test) run_tests ;;
        *)
            echo "usage: bash tools/dev.sh demo|test" >&2
            exit 2
            ;;
    esac
fi
