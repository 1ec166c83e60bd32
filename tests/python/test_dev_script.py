"""tools/dev.sh, the set-up behind `bash tools/dev.sh demo|test`: its functions, sourced."""

import fcntl
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEV_SH = ROOT / "tools" / "dev.sh"

# Stands in for dpkg and dpkg-query on an amd64 machine whose copies of the asked package are
# the array COPIES, "architecture status" each: it renders the asked format as dpkg-query does,
# one copy after another.
DPKG_STUB = r"""
dpkg() { [[ $1 == --print-architecture ]] && echo amd64; }
dpkg-query() {
    local format="" arg copy architecture status line
    for arg; do
        case $arg in -f=* | --showformat=*) format=${arg#*=} ;; esac
    done
    if ((${#COPIES[@]} == 0)); then
        echo "dpkg-query: no packages found matching ${*: -1}" >&2
        return 1
    fi
    for copy in "${COPIES[@]}"; do
        read -r architecture status <<<"$copy"
        line=${format//'${Architecture}'/$architecture}
        line=${line//'${db:Status-Status}'/$status}
        line=${line//'${binary:Package}'/musl-dev:$architecture}
        printf '%b' "$line"
    done
}
"""


def run_sourced(script, env=None):
    """Runs SCRIPT in bash after sourcing dev.sh, from the repository's root."""
    return subprocess.run(
        ["bash", "-c", f'source "{DEV_SH}"\n{script}'],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )


class TestPackageIsInstalled:
    @pytest.mark.parametrize(
        ("copies", "installed"),
        [
            (["amd64 installed"], True),
            # Multiarch: dpkg-query reports every architecture's copy.
            (["amd64 installed", "i386 installed"], True),
            (["i386 installed", "amd64 installed"], True),
            (["amd64 not-installed", "i386 installed"], False),
            (["i386 installed"], False),
            (["all installed"], True),
            (["amd64 unpacked"], False),
            (["amd64 half-configured"], False),
            (["amd64 config-files"], False),
            ([], False),
        ],
        ids=[
            "native",
            "native and foreign",
            "foreign listed first",
            "foreign only, native removed",
            "foreign only",
            "every architecture",
            "unpacked",
            "half-configured",
            "configuration left",
            "unknown",
        ],
    )
    def test_reads_the_native_copy(self, copies, installed):
        listed = " ".join(f'"{copy}"' for copy in copies)
        result = run_sourced(f"{DPKG_STUB}\nCOPIES=({listed})\npackage_is_installed musl-dev")
        assert result.returncode == (0 if installed else 1), result.stderr

    @pytest.mark.parametrize(
        ("copies", "installed"),
        [
            (["arm64 installed"], True),
            # The native copy says nothing of the named architecture's.
            (["amd64 installed"], False),
            (["arm64 unpacked"], False),
        ],
        ids=["named copy", "native copy only", "named copy unpacked"],
    )
    def test_reads_the_copy_of_a_named_architecture(self, copies, installed):
        listed = " ".join(f'"{copy}"' for copy in copies)
        result = run_sourced(
            f"{DPKG_STUB}\nCOPIES=({listed})\npackage_is_installed libssl-dev:arm64"
        )
        assert result.returncode == (0 if installed else 1), result.stderr


class TestLockHolder:
    """lock_holder reads the fcntl locks apt and dpkg take from /proc/locks."""

    def test_names_the_process_holding_a_lock_and_no_other_file(self, tmp_path):
        lock, other = tmp_path / "lock", tmp_path / "other"
        lock.touch()
        other.touch()
        name = Path(f"/proc/{os.getpid()}/comm").read_text().strip()
        script = f'lock_holder "{lock}"; echo "[$(lock_holder "{other}")]"\n' \
                 f'echo "[$(lock_holder "{tmp_path}/missing")]"'
        with open(lock, "r+") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            while_held = run_sourced(script)
        after = run_sourced(script)
        assert while_held.stdout == f"process {os.getpid()} ({name})\n[]\n[]\n", while_held.stderr
        assert after.stdout == "[]\n[]\n", after.stderr


# Stands in for apt-get, dpkg, dpkg-query, apt-cache and the lock table. The lock /locks/frontend
# is held while the file $HELD exists, by "process 4242 (unattended-upgr)". A call that takes a
# lock logs itself ("while held" if it ran while the lock was held) and the other process takes
# the lock again at once, so that the next call must wait too. Time passes only in sleep, which
# logs itself and, with RELEASE set, is when the other process lets go. With $RACE present, the
# next call finds the lock taken just before it started and fails as apt does; with FAIL set,
# calls fail on their own, the lock free.
LOCK_STUB = r"""
PACKAGE_LOCKS=(/locks/frontend /locks/lists)
lock_holder() {
    if [[ "$1" == /locks/frontend && -e "$HELD" ]]; then echo "process 4242 (unattended-upgr)"; fi
}
sleep() {
    echo "sleep $1" >>"$LOG"
    SECONDS=$((SECONDS + $1))
    if [[ -n "$RELEASE" ]]; then rm -f "$HELD"; fi
}
takes_lock() {
    if [[ -e "$RACE" ]]; then
        rm "$RACE"
        touch "$HELD"
        echo "$* refused" >>"$LOG"
        echo "E: Could not get lock /locks/frontend. It is held by process 4242" >&2
        return 100
    fi
    if [[ -n "$FAIL" ]]; then
        echo "$* failed" >>"$LOG"
        return 100
    fi
    if [[ -e "$HELD" ]]; then echo "$* while held" >>"$LOG"; else echo "$*" >>"$LOG"; fi
    touch "$HELD"
}
apt-get() {
    case " $* " in
        *" update "* | *" install "*) takes_lock apt-get "$@" ;;
        *) return 1 ;;
    esac
}
dpkg() {
    case "$1" in
        --print-architecture) echo amd64 ;;
        --add-architecture) takes_lock dpkg "$@" ;;
    esac
}
dpkg-query() { return 1; }
apt-cache() {
    printf ' *** 1.2.3-1 500\n        500 http://deb.example/debian bookworm/main amd64 Packages\n'
}
"""
APT_GET = "apt-get -o DPkg::Lock::Timeout=600"
WAITING = "waiting up to 10 minutes for /locks/frontend, held by process 4242 (unattended-upgr)"
GAVE_UP = "gave up after 10 minutes waiting for /locks/frontend, held by process 4242 " \
          "(unattended-upgr)"


class TestLockedCalls:
    """Every apt-get and dpkg call that takes a lock waits for a held one, saying so, up to ten
    minutes, and then fails naming it."""

    def run(self, tmp_path, script, held=True, release=True, race=False, fail=False):
        log, flag, race_flag = tmp_path / "log", tmp_path / "held", tmp_path / "race"
        if held:
            flag.touch()
        if race:
            race_flag.touch()
        (tmp_path / "sources.list.d").mkdir()
        env = dict(os.environ, LOG=str(log), HELD=str(flag), RACE=str(race_flag),
                   RELEASE="1" if release else "", FAIL="1" if fail else "")
        result = run_sourced(f'{LOCK_STUB}\nAPT_ETC="{tmp_path}"\n{script}', env)
        calls = log.read_text().splitlines() if log.exists() else []
        return result, calls

    @pytest.mark.parametrize(
        ("script", "calls"),
        [
            ("install_apt g++ clang", [
                f"{APT_GET} update -qq",
                f"{APT_GET} install -y -qq --no-install-recommends g++ clang",
            ]),
            ("install_cross", [
                "dpkg --add-architecture arm64",
                f"{APT_GET} update -qq",
                f"{APT_GET} update -qq",
                f"{APT_GET} install -y -qq --no-install-recommends g++-aarch64-linux-gnu "
                "qemu-user libssl-dev:arm64",
            ]),
            ("add_source_entry musl 1.2.3-1", [f"{APT_GET} update -qq"]),
        ],
        ids=["install_apt", "install_cross", "add_source_entry"],
    )
    def test_every_call_waits_for_the_held_lock(self, tmp_path, script, calls):
        result, logged = self.run(tmp_path, script)
        assert result.returncode == 0, result.stderr
        assert logged == [line for call in calls for line in ("sleep 5", call)]
        assert result.stderr.splitlines() == [WAITING] * len(calls)

    def test_gives_up_after_ten_minutes_naming_the_lock(self, tmp_path):
        result, logged = self.run(tmp_path, "install_apt g++", release=False)
        assert result.returncode == 1
        assert result.stderr == f"{WAITING}\n{GAVE_UP}\n"
        assert logged == ["sleep 5"] * 120

    def test_a_call_refused_for_a_lock_taken_since_the_look_waits_and_runs_again(self, tmp_path):
        result, logged = self.run(tmp_path, "locked apt-get update -qq", held=False, race=True)
        assert result.returncode == 0, result.stderr
        assert logged == [f"{APT_GET} update -qq refused", "sleep 5", f"{APT_GET} update -qq"]

    def test_a_call_failing_on_its_own_fails_at_once(self, tmp_path):
        result, logged = self.run(tmp_path, "locked dpkg --add-architecture arm64", held=False,
                                  fail=True)
        assert result.returncode == 100
        assert logged == ["dpkg --add-architecture arm64 failed"]

    def test_each_call_that_takes_a_lock_goes_through_locked(self):
        takes_lock = re.compile(r"\b(apt-get (update|install|upgrade|remove|purge)|apt "
                                r"|dpkg (-i|--install|-r|--remove|--purge|--configure|"
                                r"--add-architecture|--remove-architecture))")
        calls = [line.strip() for line in DEV_SH.read_text().splitlines()
                 if takes_lock.search(line) and not line.strip().startswith("#")]
        assert len(calls) == 5
        assert [c for c in calls if not re.match(r"(\w+=\S+ )*locked ", c)] == []


class TestFailedStep:
    """Run as a script, a failing step is named once, after the failing command's own text."""

    # Stand-ins on PATH: every Debian package installed, the installed musl-dev's source package
    # musl 1.2.3-1, apt knowing no source for it and no archive serving it.
    STUBS = {
        "dpkg": 'echo amd64\n',
        "dpkg-query": 'case "$*" in *source:Package*) echo "installed musl 1.2.3-1" ;; '
                      '*) echo "amd64 installed" ;; esac\n',
        "apt-get": "exit 1\n",
        "apt-cache": "exit 0\n",
    }

    @pytest.mark.parametrize(
        ("command", "python", "stderr"),
        [
            ("musl-source", "python3",
             "no archive serves the installed musl-dev; cannot fetch its source\n"
             'tools/dev.sh: the step "fetching the source of musl 1.2.3-1" failed '
             "(exit status 1)\n"),
            ("demo", "/no/such/python",
             "no interpreter /no/such/python\n"
             'tools/dev.sh: the step "checking what the build needs" failed (exit status 1)\n'),
        ],
        ids=["a failing command", "in a command substitution"],
    )
    def test_names_the_step(self, tmp_path, command, python, stderr):
        stubs = tmp_path / "bin"
        stubs.mkdir()
        for name, body in self.STUBS.items():
            (stubs / name).write_text("#!/bin/bash\n" + body)
            (stubs / name).chmod(0o755)
        env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", HOME=str(tmp_path),
                   PYTHON=python)
        result = subprocess.run(["bash", str(DEV_SH), command], env=env, capture_output=True,
                                text=True, timeout=600)
        assert result.returncode == 1
        assert result.stderr == stderr


def externally_managed_python():
    """Debian's /usr/bin/python3 when it is there and refuses pip outside an environment."""
    python = Path("/usr/bin/python3")
    if not python.exists():
        return None
    stdlib = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('stdlib'))"],
        capture_output=True,
        text=True,
    ).stdout.strip()
    return python if (Path(stdlib) / "EXTERNALLY-MANAGED").exists() else None


DEBIAN_PYTHON = externally_managed_python()


@pytest.mark.skipif(DEBIAN_PYTHON is None, reason="no externally managed /usr/bin/python3")
class TestExternallyManagedPython:
    def run(self, script, python, venv):
        env = dict(os.environ, PYTHON=str(python), QV_VENV=str(venv))
        result = run_sourced(script, env)
        assert result.returncode == 0, result.stdout + result.stderr

    def base_prefix(self, venv):
        return subprocess.run(
            [venv / "bin" / "python", "-c", "import sys; print(sys.base_prefix)"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()

    def test_prepare_installs_the_build_requirements_in_the_environment(self, tmp_path):
        # The packages and the environment the demonstration builds with; pip refuses to install
        # them into the interpreter itself.
        venv = tmp_path / "venv"
        self.run('prepare "${PIP_BUILD[@]}"', DEBIAN_PYTHON, venv)
        check = subprocess.run(
            [venv / "bin" / "python", "-c", "import scikit_build_core, ninja"],
            capture_output=True,
            text=True,
        )
        assert check.returncode == 0, check.stderr
        assert self.base_prefix(venv) == "/usr"

    def test_another_interpreter_remakes_the_environment(self, tmp_path):
        if os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON):
            pytest.skip("the tests run under that same interpreter")
        venv = tmp_path / "venv"
        self.run("make_venv", DEBIAN_PYTHON, venv)
        self.run("make_venv", sys.executable, venv)
        assert self.base_prefix(venv) == sys.base_prefix
        self.run("make_venv", DEBIAN_PYTHON, venv)
        assert self.base_prefix(venv) == "/usr"


class TestSigningKey:
    """The key a deb-src entry must name: the one the binary entry for the same archive names."""

    DEB822 = (
        "Types: deb\nURIs: http://deb.debian.org/debian/\nSuites: bookworm\nComponents: main\n"
        "Signed-By: /keys/debian.gpg\n\n"
        "Types: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\n"
        "Components: main\nSigned-By: /keys/security.gpg\n"
    )
    ONE_LINE = "deb [arch=amd64 signed-by=/keys/mirror.gpg] http://mirror.example/debian bookworm main\n"

    @pytest.mark.parametrize(
        ("uri", "key"),
        [
            # A trailing slash in the entry; the archive's name is a prefix of another's.
            ("http://deb.debian.org/debian", "/keys/debian.gpg"),
            ("http://deb.debian.org/debian-security", "/keys/security.gpg"),
            ("http://mirror.example/debian", "/keys/mirror.gpg"),
            ("http://unknown.example/debian", ""),
        ],
    )
    def test_reads_the_key_of_the_entry_for_the_archive(self, tmp_path, uri, key):
        (tmp_path / "sources.list.d").mkdir()
        (tmp_path / "sources.list.d" / "debian.sources").write_text(self.DEB822)
        (tmp_path / "sources.list").write_text(self.ONE_LINE)
        result = run_sourced(f'APT_ETC="{tmp_path}"\nsigning_key "{uri}"')
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == key


class TestJobs:
    """JOBS sets the parallelism; the script refuses a value that is not a count."""

    @pytest.mark.parametrize(
        ("jobs", "expected"),
        [("5", "5"), ("1", "1"), (None, subprocess.check_output(["nproc"], text=True).strip())],
        ids=["given", "one", "unset: one per core"],
    )
    def test_sourced_takes_the_environment(self, jobs, expected):
        env = {k: v for k, v in os.environ.items() if k != "JOBS"}
        if jobs is not None:
            env["JOBS"] = jobs
        result = run_sourced('echo "$JOBS"', env)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == expected

    @pytest.mark.parametrize(
        ("jobs", "refused"),
        [("0", True), ("-2", True), ("two", True), ("3 ", True), ("4", False)],
    )
    def test_the_script_refuses_what_is_not_a_count(self, jobs, refused):
        # An unknown command stops at the usage text, after the check and before any work.
        result = subprocess.run(
            ["bash", str(DEV_SH), "no-such-command"],
            env=dict(os.environ, JOBS=jobs),
            capture_output=True,
            text=True,
        )
        assert result.returncode == 2
        if refused:
            assert result.stderr == f"JOBS must be a whole number of 1 or more, not '{jobs}'\n"
        else:
            assert result.stderr.startswith("usage: ")


class TestShowProgress:
    def test_passes_ninjas_progress_lines_alone(self):
        pip_output = "\n".join(
            [
                "Processing /work/quorvantis",
                "  *** Configuring CMake...",
                "  -- Configuring done (1.6s)",
                "  [1/3] Building CXX object CMakeFiles/quorvantis_core.dir/src/rng.cpp.o",
                "  [12/180] Linking CXX static library libquorvantis_core.a",
                "[3/3] Linking CXX shared module _core.abi3.so",
                "  warning: [1/2] is not at the start",
                "  Successfully installed quorvantis-0.10.2",
            ]
        )
        result = run_sourced(f"show_progress <<'EOF'\n{pip_output}\nEOF")
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "  [1/3] Building CXX object CMakeFiles/quorvantis_core.dir/src/rng.cpp.o",
            "  [12/180] Linking CXX static library libquorvantis_core.a",
            "[3/3] Linking CXX shared module _core.abi3.so",
        ]

    def test_succeeds_when_nothing_is_built(self):
        result = run_sourced("printf 'Successfully installed quorvantis\\n' | show_progress")
        assert result.returncode == 0, result.stderr
        assert result.stdout == ""


class TestRunBalanced:
    """run_balanced runs every test of a GoogleTest program once, in sets balanced by cost, the
    dearest set first, and fails when a test fails or goes missing."""

    # Stands in for a GoogleTest program of TESTS (Suite.Name, space-separated): lists them, and
    # runs a filter by recording each test it names and passing them, but fails the test named by
    # FAIL_TEST and passes one test fewer than asked when SHORT is set.
    FAKE = r"""#!/bin/bash
if [[ $1 == --gtest_list_tests ]]; then
    echo "Running main() from gtest_main.cc"
    suite=""
    for test in $TESTS; do
        [[ ${test%%.*} != "$suite" ]] && { suite=${test%%.*}; echo "$suite."; }
        echo "  ${test#*.}"
    done
    exit 0
fi
filter=${1#--gtest_filter=}
IFS=: read -r -a chosen <<<"$filter"
printf '%s\n' "${chosen[@]}" >>"$RECORD"
skipped=0
for test in "${chosen[@]}"; do
    [[ $test == "$FAIL_TEST" ]] && { echo "[  FAILED  ] $test"; exit 1; }
    # GoogleTest would not run it, and a filter naming it would count one test short.
    [[ $test == *DISABLED_* ]] && { echo "asked to run $test"; exit 1; }
    [[ " $SKIPPED " == *" $test "* ]] && skipped=$((skipped + 1))
done
echo "[  PASSED  ] $(( ${#chosen[@]} - skipped - ${SHORT:-0} )) tests."
((skipped)) && echo "[  SKIPPED ] $skipped tests, listed below:"
exit 0
"""
    TESTS = ["Alpha.One", "Alpha.Two", "Beta.Heavy", "Beta.Light", "Gamma.A", "Gamma.B", "Gamma.C"]

    def run(self, tmp_path, jobs, costs, fail_test="", short=0, tests=None, skipped=()):
        program = tmp_path / "fake_tests"
        program.write_text(self.FAKE)
        program.chmod(0o755)
        record = tmp_path / "record"
        cost_file = tmp_path / "CTestCostData.txt"
        if costs is not None:
            lines = [f"{name} 1 {seconds}" for name, seconds in costs.items()]
            # ctest lists the failed tests after the separator.
            cost_file.write_text("\n".join(lines + ["---", "Gamma.A"]) + "\n")
        env = dict(
            os.environ,
            TESTS=" ".join(tests or self.TESTS),
            SKIPPED=" ".join(skipped),
            RECORD=str(record),
            FAIL_TEST=fail_test,
            SHORT=str(short),
        )
        # The function fails the sourcing shell (set -e); the status is the subshell's.
        result = run_sourced(
            f'cd "{tmp_path}" && JOBS={jobs} && (run_balanced "{program}" "{cost_file}") && echo ok',
            env,
        )
        ran = record.read_text().split() if record.exists() else []
        return result, ran

    @pytest.mark.parametrize(
        "costs",
        [None, {}, {"Beta.Heavy": 9.0, "Alpha.One": 0.5, "Gamma.C": 0.1, "Unknown.Test": 3.0}],
        ids=["no record", "empty record", "some costs"],
    )
    @pytest.mark.parametrize("jobs", [1, 2])
    def test_runs_every_test_once(self, tmp_path, jobs, costs):
        result, ran = self.run(tmp_path, jobs, costs)
        assert result.returncode == 0, result.stderr
        assert sorted(ran) == sorted(self.TESTS)
        sets = (tmp_path / "build" / "balanced" / "sets").read_text().splitlines()
        assert 1 <= len(sets) <= 4 * jobs
        assert result.stdout.splitlines() == [f"7 tests passed in {len(sets)} processes", "ok"]

    def test_the_dearest_test_runs_alone_and_first(self, tmp_path):
        # Listed last, after more tests than there are sets.
        costs = {name: 1.0 for name in self.TESTS} | {"Gamma.C": 9.0}
        result, ran = self.run(tmp_path, 1, costs)
        assert result.returncode == 0, result.stderr
        sets = (tmp_path / "build" / "balanced" / "sets").read_text().splitlines()
        assert sets[0].split()[1] == "Gamma.C"
        assert ran[0] == "Gamma.C"

    def test_a_failing_test_fails_the_step_and_shows_its_output(self, tmp_path):
        result, ran = self.run(tmp_path, 2, {}, fail_test="Gamma.B")
        assert result.returncode != 0
        assert "ok" not in result.stdout
        assert "[  FAILED  ] Gamma.B" in result.stderr

    def test_a_test_that_did_not_run_fails_the_step(self, tmp_path):
        result, ran = self.run(tmp_path, 1, {}, short=1)
        assert result.returncode != 0
        assert "of the 7 tests passed" in result.stderr

    def test_disabled_tests_are_left_out_and_skipped_ones_count_as_run(self, tmp_path):
        tests = self.TESTS + ["Gamma.DISABLED_Slow", "DISABLED_Delta.Any", "DISABLED_Delta.Other"]
        result, ran = self.run(tmp_path, 2, {}, tests=tests, skipped=("Alpha.Two", "Gamma.B"))
        assert result.returncode == 0, result.stderr
        assert sorted(ran) == sorted(self.TESTS)
        assert result.stdout.splitlines()[0].startswith("7 tests passed in ")


class TestCiRun:
    """.ci/run runs the README's test command from its own clone's root, wherever it is called
    from."""

    @pytest.mark.parametrize(
        ("command", "folder"),
        [
            (["bash", "{clone}/.ci/run"], "{outside}"),
            (["bash", "../.ci/run"], "{clone}/tools"),
            (["{clone}/.ci/run"], "{outside}"),
            (["bash", "link"], "{outside}"),
        ],
        ids=["from another folder", "by a relative path", "as a program", "through a link"],
    )
    def test_runs_the_test_command_from_the_clone_root(self, tmp_path, command, folder):
        clone = tmp_path / "clone"
        outside = tmp_path / "elsewhere"
        (clone / ".ci").mkdir(parents=True)
        (clone / "tools").mkdir()
        outside.mkdir()
        shutil.copy2(ROOT / ".ci" / "run", clone / ".ci" / "run")
        # Stands in for the test command: says where it runs, as what, with which arguments.
        (clone / "tools" / "dev.sh").write_text('echo "$PWD" "$0" "$@"\n')
        (outside / "link").symlink_to(clone / ".ci" / "run")
        place = {"clone": clone, "outside": outside}
        result = subprocess.run(
            [word.format(**place) for word in command],
            cwd=folder.format(**place),
            capture_output=True,
            text=True,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == f"{clone} tools/dev.sh test\n"
