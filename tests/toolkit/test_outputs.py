"""Output files under faults: devices, symlinks, standard output, full disks, signals; and the
reference-directory checks. The API first, then the same faults through the console command."""

import contextlib
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import DROP_FILE_OVERRIDES, child_process, stop_with, vcf_line
from mutcontextor_tools.errors import Terminated, ToolError
from mutcontextor_tools.outputs import OutputFiles
from mutcontextor_tools.paths import check_build_directory, check_reference_directory

IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
needs_root = pytest.mark.skipif(not IS_ROOT, reason="making device nodes and mounting need root")


def part_files(*directories):
    """Temporary files left in the directories."""
    return [name for directory in directories for name in os.listdir(directory) if name.endswith(".part")]


def make_device(path):
    """A character device node with the null device's numbers, in the test's own folder."""
    os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))


@contextlib.contextmanager
def full_tmpfs(directory):
    """A 64 KiB tmpfs at `directory`, filled up to its last byte by a file named 'filler'."""
    directory.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(directory)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        filler = os.open(directory / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            with contextlib.suppress(OSError):
                while os.write(filler, b"\0" * 4096):
                    pass
        finally:
            os.close(filler)
        yield directory
    finally:
        subprocess.run(["umount", str(directory)], check=True)


# --- The API: which path gets written, and what the target is afterwards ---------------------

def write_through(target, data, how):
    with OutputFiles() as outputs:
        if how == "open_binary":
            stream = outputs.open_binary(target)
            stream.write(data)
        else:
            with open(outputs.path_for(target), "wb") as handle:
                handle.write(data)
        outputs.commit()


@pytest.mark.parametrize("how", ["open_binary", "path_for"])
@pytest.mark.parametrize("kind", ["new", "existing", "symlink", "dangling-symlink", "symlink-chain"])
def test_regular_targets_appear_complete_and_symlinks_stay_symlinks(tmp_path, kind, how):
    (tmp_path / "here").mkdir()
    (tmp_path / "there").mkdir()
    final = tmp_path / "there" / "out.bin"
    target = tmp_path / "here" / "out.bin"
    if kind == "new":
        final = target
    elif kind == "existing":
        final = target
        target.write_bytes(b"old content, longer than the new")
    else:
        if kind != "dangling-symlink":
            final.write_bytes(b"old")
        if kind == "symlink-chain":
            os.symlink(final, tmp_path / "here" / "middle")
            os.symlink("middle", target)
        else:
            os.symlink(final, target)

    write_through(str(target), b"new", how)

    assert final.read_bytes() == b"new"
    assert os.path.islink(target) == (kind not in ("new", "existing"))
    assert part_files(tmp_path / "here", tmp_path / "there") == []


def test_temporary_goes_into_the_folder_of_the_symlinks_target(tmp_path):
    (tmp_path / "here").mkdir()
    (tmp_path / "there").mkdir()
    os.symlink(tmp_path / "there" / "out.bin", tmp_path / "here" / "out.bin")

    with OutputFiles() as outputs:
        temporary = outputs.path_for(str(tmp_path / "here" / "out.bin"))
        assert os.path.dirname(temporary) == str(tmp_path / "there")
        assert part_files(tmp_path / "there") == [os.path.basename(temporary)]
    assert part_files(tmp_path / "there") == []


@pytest.mark.parametrize("how", ["open_binary", "path_for"])
@pytest.mark.parametrize("kind", ["dev-null", "device-node", "fifo", "symlink-to-device"])
def test_targets_that_are_not_regular_files_are_written_directly(tmp_path, kind, how):
    target = tmp_path / "out"
    reader = None
    if kind == "dev-null":
        target = "/dev/null"
    elif kind == "device-node":
        if not IS_ROOT:
            pytest.skip("making a device node needs root")
        make_device(target)
    elif kind == "fifo":
        os.mkfifo(target)
        reader = os.open(target, os.O_RDONLY | os.O_NONBLOCK)  # so that opening it to write does not wait
    else:
        os.symlink("/dev/null", target)
    try:
        with OutputFiles() as outputs:
            assert outputs.path_for(str(target)) == str(target)
        write_through(str(target), b"rows\n", how)
        if reader is not None:
            assert os.read(reader, 100) == b"rows\n"
    finally:
        if reader is not None:
            os.close(reader)

    if kind == "device-node":
        assert stat.S_ISCHR(os.stat(target).st_mode)
    elif kind == "fifo":
        assert stat.S_ISFIFO(os.stat(target).st_mode)
    elif kind == "symlink-to-device":
        assert os.path.islink(target) and os.readlink(target) == "/dev/null"
    assert part_files(tmp_path) == []


def test_dash_is_standard_output(capfd):
    with OutputFiles() as outputs:
        assert outputs.path_for("-") == "/dev/stdout"
        stream = outputs.open_binary("-")
        stream.write(b"P1::S1\tA[C>T]G\n")
        outputs.commit()

    assert capfd.readouterr().out == "P1::S1\tA[C>T]G\n"
    os.fstat(1)  # standard output itself stays open


@pytest.mark.parametrize("failure", ["error", "interrupt", "terminated"])
def test_leaving_without_commit_keeps_the_old_file_and_no_temporary(tmp_path, failure):
    (tmp_path / "there").mkdir()
    (tmp_path / "there" / "out.bin").write_bytes(b"old")
    os.symlink(tmp_path / "there" / "out.bin", tmp_path / "link")
    (tmp_path / "new.bin").unlink(missing_ok=True)
    raised = {"error": ToolError("x"), "interrupt": KeyboardInterrupt(), "terminated": Terminated(15)}[failure]

    with pytest.raises(type(raised)):
        with OutputFiles() as outputs:
            outputs.open_binary(str(tmp_path / "link")).write(b"new")
            with open(outputs.path_for(str(tmp_path / "new.bin")), "wb") as handle:
                handle.write(b"new")
            raise raised

    assert (tmp_path / "there" / "out.bin").read_bytes() == b"old"
    assert not (tmp_path / "new.bin").exists()
    assert part_files(tmp_path, tmp_path / "there") == []


def test_terminated_carries_its_exit_status():
    assert (Terminated(signal.SIGTERM).exit_status, Terminated(signal.SIGHUP).exit_status) == (143, 129)
    assert str(Terminated(signal.SIGTERM)) == "terminated by SIGTERM"
    assert not isinstance(Terminated(15), Exception)  # `except Exception` does not swallow it


# --- The API under faults, in a child process whose descriptors and privileges the case sets ---

# Writes SIZE bytes to TARGET through OutputFiles, as a command does, and reports a ToolError or
# Terminated the way the command line does: one line, exit 1 or 128 + the signal.
DRIVER = textwrap.dedent("""
    import os, signal, sys, time
    from mutcontextor_tools.errors import Terminated, ToolError
    from mutcontextor_tools.outputs import OutputFiles, hold_closed_standard_descriptors, install_signal_cleanup

    target, size, wait = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    hold_closed_standard_descriptors()
    if wait == "ignore-hup":
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    install_signal_cleanup()
    install_signal_cleanup()  # a second call changes nothing
    try:
        with OutputFiles() as outputs:
            stream = outputs.open_binary(target)
            stream.write(b"x" * size)
            if wait == "print":
                print("a stray line for standard output", flush=True)
                os.write(1, b"and one straight to descriptor 1\\n")
            elif wait != "none":
                if wait == "stdin":
                    sys.stdin.buffer.read()
                else:
                    time.sleep(120)  # a C call that waits with the lock released, polling for signals
            outputs.commit()
    except ToolError as error:
        print(f"driver: {error}", file=sys.stderr)
        sys.exit(1)
    except Terminated as stop:
        print(f"driver: {stop}", file=sys.stderr)
        sys.exit(stop.exit_status)
""")



def run_driver(target, size=1000, wait="none", cwd=None, unprivileged=False, **options):
    command = [sys.executable, "-c", DRIVER, str(target), str(size), wait]
    if unprivileged and IS_ROOT:
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv is needed to drop root's file permission overrides")
        command = DROP_FILE_OVERRIDES + command
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=60, **options)


def one_line(stderr):
    """The single line of a child's standard error (a traceback or a second line fails)."""
    assert "Traceback" not in stderr
    lines = stderr.splitlines()
    assert len(lines) == 1, stderr
    return lines[0]


def closed_stdout_command(command):
    """`command` run with standard output closed, as `command >&-` in a shell."""
    return ["sh", "-c", 'exec "$@" >&-', "sh", *command]


@pytest.mark.parametrize("case, message", [
    ("stdout-closed", "driver: standard output is closed"),
    ("broken-pipe", "driver: standard output: cannot write: Broken pipe"),
    ("dev-full", "driver: /dev/full: cannot write: No space left on device"),
    ("full-tmpfs", "driver: full/out.bin: cannot write: No space left on device"),
    ("directory", "driver: folder: is a directory"),
    ("missing-folder", "driver: missing/out.bin: cannot write: No such file or directory"),
    ("unwritable-folder", "driver: locked/out.bin: cannot write: Permission denied"),
    ("symlink-loop", "driver: loop: cannot write: Too many levels of symbolic links"),
], ids=lambda value: value if " " not in value else "")
def test_write_faults_give_one_line_and_leave_nothing(tmp_path, case, message):
    with contextlib.ExitStack() as stack:
        target, options, unprivileged = "out.bin", {}, False
        if case == "stdout-closed":
            target = "-"
        elif case == "broken-pipe":
            read_end, write_end = os.pipe()
            os.close(read_end)
            stack.callback(os.close, write_end)
            target, options = "-", {"stdout": write_end, "stderr": subprocess.PIPE}
        elif case == "dev-full":
            target = "/dev/full"
        elif case == "full-tmpfs":
            if not IS_ROOT:
                pytest.skip("mounting a tmpfs needs root")
            stack.enter_context(full_tmpfs(tmp_path / "full"))
            target = "full/out.bin"
        elif case == "directory":
            (tmp_path / "folder").mkdir()
            target = "folder"
        elif case == "missing-folder":
            target = "missing/out.bin"
        elif case == "unwritable-folder":
            (tmp_path / "locked").mkdir(mode=0o555)
            target, unprivileged = "locked/out.bin", True
        else:
            os.symlink("loop", tmp_path / "loop")
            target = "loop"
        before = sorted(os.listdir(tmp_path))
        if case == "stdout-closed":
            command = closed_stdout_command([sys.executable, "-c", DRIVER, target, "1000", "none"])
            done = subprocess.run(command, cwd=tmp_path, capture_output=False, stderr=subprocess.PIPE,
                                  text=True, timeout=60)
        elif options:
            done = subprocess.run([sys.executable, "-c", DRIVER, target, "1000", "none"], cwd=tmp_path,
                                  text=True, timeout=60, **options)
        else:
            done = run_driver(target, 100_000, cwd=tmp_path, unprivileged=unprivileged)
        if case == "unwritable-folder" and done.returncode == 0:
            pytest.skip("the permission bits are not enforced for this process")

        assert done.returncode == 1
        assert one_line(done.stderr) == message
        assert sorted(os.listdir(tmp_path)) == before
        for folder in ("full", "locked", "folder"):
            if (tmp_path / folder).is_dir():
                assert part_files(tmp_path / folder) == []
        if case == "full-tmpfs":
            assert os.listdir(tmp_path / "full") == ["filler"]


def test_with_standard_output_closed_a_file_target_gets_only_its_own_bytes(tmp_path):
    # Descriptor 1 is held by the null device, so neither the output file nor a new descriptor
    # takes its number and what is written to standard output goes nowhere.
    done = subprocess.run(closed_stdout_command([sys.executable, "-c", DRIVER, "out.bin", "1000", "print"]),
                          cwd=tmp_path, stderr=subprocess.PIPE, text=True, timeout=60)

    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "out.bin").read_bytes() == b"x" * 1000


@pytest.mark.parametrize("target", ["-", "/dev/stdout"])
def test_standard_output_sent_to_a_file_is_written_in_place(tmp_path, target):
    # `>> log` must append, and `--output /dev/stdout > file` must not replace the file the
    # shell opened by a new one.
    log = tmp_path / "log"
    log.write_bytes(b"earlier\n")
    inode = os.stat(log).st_ino
    with open(log, "ab") as appending:
        done = subprocess.run([sys.executable, "-c", DRIVER, target, "4", "none"], cwd=tmp_path, stdout=appending,
                              stderr=subprocess.PIPE, text=True, timeout=60)

    assert (done.returncode, done.stderr) == (0, "")
    assert os.stat(log).st_ino == inode
    assert log.read_bytes() == b"earlier\nxxxx"
    assert sorted(os.listdir(tmp_path)) == ["log"]


def wait_for_temporary(directory, process):
    """Waits until the child has made its temporary file (or has ended); bounded, no assertion on time."""
    for _ in range(600):
        if part_files(directory) or process.poll() is not None:
            return
        time.sleep(0.05)


@pytest.mark.parametrize("wait", ["stdin", "sleep"])
@pytest.mark.parametrize("signal_number, status", [(signal.SIGTERM, 143), (signal.SIGHUP, 129)],
                         ids=["SIGTERM", "SIGHUP"])
def test_cleanup_signals_remove_temporaries_and_set_the_exit_status(tmp_path, wait, signal_number, status):
    # The write end of standard input stays open: the child waits for input that never comes.
    with child_process([sys.executable, "-c", DRIVER, "out.bin", "5000", wait], cwd=tmp_path, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        wait_for_temporary(tmp_path, process)
        assert len(part_files(tmp_path)) == 1
        _, stderr = stop_with(process, signal_number)

    assert process.returncode == status
    assert one_line(stderr) == f"driver: terminated by {signal.Signals(signal_number).name}"
    assert os.listdir(tmp_path) == []


def test_a_hangup_ignored_from_the_start_stays_ignored(tmp_path):
    with child_process([sys.executable, "-c", DRIVER, "out.bin", "10", "ignore-hup"], cwd=tmp_path,
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        wait_for_temporary(tmp_path, process)
        process.send_signal(signal.SIGHUP)
        # Still running after the hangup: the terminate signal is what ends it.
        ready, _, _ = select.select([process.stderr], [], [], 1.0)
        assert ready == [] and process.poll() is None
        _, stderr = stop_with(process, signal.SIGTERM)

    assert (process.returncode, one_line(stderr)) == (143, "driver: terminated by SIGTERM")
    assert os.listdir(tmp_path) == []


# --- The reference directory -----------------------------------------------------------------

def build_folder(path, names=("1",)):
    path.mkdir(parents=True, exist_ok=True)
    for name in names:
        (path / f"{name}.txt").write_bytes(b"\0\1\2\3")


@pytest.mark.parametrize("layout, given, message", [
    ("reference", "ref", None),
    ("reference-with-notes", "ref", None),
    ("reference", "ref/GRCh38", "ref/GRCh38: this is a build folder; give its parent, e.g. --reference ref"),
    ("reference", "ref/GRCh38/", "ref/GRCh38/: this is a build folder; give its parent, e.g. --reference ref"),
    ("reference", "ref/GRCh38/.", "ref/GRCh38/.: this is a build folder; give its parent, e.g. --reference ref"),
    ("inside-build", ".", ".: this is a build folder; give its parent, e.g. --reference .."),
    ("build-here", "GRCh38", "GRCh38: this is a build folder; give its parent, e.g. --reference ."),
    ("build-here", ".", None),
    ("empty-builds", "ref", None),
    ("reference", "nowhere", "nowhere: no such reference directory"),
    ("reference", "ref/GRCh38/1.txt", "ref/GRCh38/1.txt: not a directory"),
    ("reference", "ref/GRCh38/1.txt/x", "ref/GRCh38/1.txt/x: no such reference directory"),
], ids=["reference", "stray-txt-beside-builds", "build-folder", "build-folder-slash", "build-folder-dot",
        "inside-build", "relative-build-folder", "dot-holding-a-build", "empty-builds", "missing", "a-file", "under-a-file"])
def test_check_reference_directory(tmp_path, monkeypatch, layout, given, message):
    monkeypatch.chdir(tmp_path)
    if layout.startswith("reference"):
        build_folder(tmp_path / "ref" / "GRCh38")
        build_folder(tmp_path / "ref" / "mm10", ["chr1", "chr2"])
        if layout == "reference-with-notes":
            (tmp_path / "ref" / "notes.txt").write_text("built from the primary assembly")
    elif layout == "build-here":
        build_folder(tmp_path / "GRCh38")
    elif layout == "inside-build":
        build_folder(tmp_path / "GRCh38")
        monkeypatch.chdir(tmp_path / "GRCh38")
    else:
        (tmp_path / "ref" / "GRCh38").mkdir(parents=True)

    if message is None:
        check_reference_directory(given)
    else:
        with pytest.raises(ToolError) as raised:
            check_reference_directory(given)
        assert str(raised.value) == message


PERMISSION_DRIVER = textwrap.dedent("""
    import os, sys
    from mutcontextor_tools.errors import ToolError
    from mutcontextor_tools.paths import check_build_directory, check_reference_directory
    probe = os.path.join(sys.argv[1], "probe")
    os.mkdir(probe, 0)
    try:
        os.listdir(probe)
        print("skip")
        sys.exit(0)
    except PermissionError:
        pass
    finally:
        os.rmdir(probe)
    try:
        check_reference_directory(sys.argv[2])
        check_build_directory(sys.argv[2], "GRCh38")
        print("passes")
    except ToolError as error:
        print(error)
""")


@pytest.mark.parametrize("folder, mode, outcome", [
    ("ref", 0o000, "ref: cannot read: Permission denied"),
    ("ref", 0o111, "passes"),  # search permission is all the module needs
    ("ref", 0o600, "ref: cannot read: Permission denied"),
    ("ref/GRCh38", 0o000, "ref/GRCh38: cannot read: Permission denied"),
    ("ref/GRCh38", 0o600, "ref/GRCh38: cannot read: Permission denied"),
    ("ref/GRCh38", 0o111, "passes"),
    ("parent", 0o600, "parent/ref: cannot read: Permission denied"),
], ids=["reference-none", "reference-search-only", "reference-no-search", "build-none", "build-no-search",
        "build-search-only", "parent-no-search"])
def test_unreadable_folders_are_reported_as_unreadable_not_missing(tmp_path, folder, mode, outcome):
    root = tmp_path / "parent" if folder == "parent" else tmp_path
    build_folder(root / "ref" / "GRCh38")
    (tmp_path / "scratch").mkdir()
    given = "parent/ref" if folder == "parent" else "ref"
    os.chmod(tmp_path / folder, mode)
    try:
        command = [sys.executable, "-c", PERMISSION_DRIVER, str(tmp_path / "scratch"), given]
        if IS_ROOT:
            if shutil.which("setpriv") is None:
                pytest.skip("setpriv is needed to drop root's file permission overrides")
            command = DROP_FILE_OVERRIDES + command
        done = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(tmp_path / folder, 0o755)
    assert done.returncode == 0, done.stderr
    if done.stdout.strip() == "skip":
        pytest.skip("the permission bits are not enforced for this process")
    assert done.stdout.strip() == outcome


def test_a_missing_build_folder_is_left_to_the_caller(tmp_path):
    build_folder(tmp_path / "ref" / "GRCh38")

    check_build_directory(str(tmp_path / "ref"), "GRCh37")
    check_build_directory(str(tmp_path / "ref"), "GRCh38")


# --- The same faults through the console command ---------------------------------------------

SEQUENCE = "ACGT" * 30
VARIANTS = [vcf_line(position="2", reference="C", alternate="T"),
            vcf_line(first="P2", position="7", reference="G", alternate="A"),
            vcf_line(first="P2", position="10", reference="C", alternate="G")]


@pytest.fixture
def console(tmp_path, make_reference, write_vcf):
    """Runs `python -m mutcontextor_tools COMMAND ...` in tmp_path on a small reference and variant file."""
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    write_vcf(VARIANTS, name="variants.tsv")

    def run(command, output, closed_stdout=False, **options):
        arguments = [sys.executable, "-m", "mutcontextor_tools", command, "variants.tsv", "--reference", "ref",
                     "--output", output]
        if closed_stdout:
            return subprocess.run(closed_stdout_command(arguments), cwd=tmp_path, stderr=subprocess.PIPE,
                                  text=True, timeout=120, **options)
        return subprocess.run(arguments, cwd=tmp_path, capture_output=True, text=True, timeout=120, **options)

    return run


def plain_result(console, tmp_path, command):
    """What the command writes to a plain new file, to compare the other targets with."""
    done = console(command, "plain.out")
    assert done.returncode == 0, done.stderr
    content = (tmp_path / "plain.out").read_text()
    (tmp_path / "plain.out").unlink()
    assert content
    return content


COMMANDS = ["annotate", "catalogue"]


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("case", [
    pytest.param("device-node", marks=needs_root),
    "symlink",
    "dash",
    "stdout-closed-dash",
    "stdout-closed-file",
    "dev-full",
    pytest.param("full-tmpfs", marks=needs_root),
])
def test_console_output_faults(tmp_path, console, command, case):
    expected = plain_result(console, tmp_path, command)
    with contextlib.ExitStack() as stack:
        if case == "device-node":
            make_device(tmp_path / "device")
            done = console(command, "device")
            assert stat.S_ISCHR(os.lstat(tmp_path / "device").st_mode)
            outcome = 0, None
        elif case == "symlink":
            (tmp_path / "results").mkdir()
            os.symlink("results/matrix.tsv", tmp_path / "link.tsv")
            done = console(command, "link.tsv")
            assert os.readlink(tmp_path / "link.tsv") == "results/matrix.tsv"
            assert (tmp_path / "results" / "matrix.tsv").read_text() == expected
            assert part_files(tmp_path / "results") == []
            outcome = 0, None
        elif case == "dash":
            done = console(command, "-")
            assert done.stdout == expected
            outcome = 0, None
        elif case == "stdout-closed-dash":
            done = console(command, "-", closed_stdout=True)
            outcome = 1, f"mutcontextor {command}: standard output is closed*"  # a hint may follow
        elif case == "stdout-closed-file":
            done = console(command, "result.tsv", closed_stdout=True)
            assert (tmp_path / "result.tsv").read_text() == expected
            (tmp_path / "result.tsv").unlink()
            outcome = 0, None
        elif case == "dev-full":
            done = console(command, "/dev/full")
            outcome = 1, f"mutcontextor {command}: /dev/full: cannot write: No space left on device"
        else:
            stack.enter_context(full_tmpfs(tmp_path / "full"))
            done = console(command, "full/result.tsv")
            assert os.listdir(tmp_path / "full") == ["filler"]
            outcome = 1, f"mutcontextor {command}: full/result.tsv: cannot write: No space left on device"

        status, message = outcome
        assert done.returncode == status, done.stderr
        assert "Traceback" not in done.stderr
        if message is None:
            assert len(done.stderr.splitlines()) <= 1
        elif message.endswith("*"):
            assert one_line(done.stderr).startswith(message[:-1])
        else:
            assert one_line(done.stderr) == message
        leftovers = {"device-node": ["device"], "symlink": ["link.tsv", "results"]}.get(case, [])
        assert sorted(set(os.listdir(tmp_path)) - {"ref", "variants.tsv", "full"}) == leftovers


def test_console_sigterm_while_reading_a_slow_standard_input(tmp_path, make_reference):
    make_reference({"GRCh38": {"1": SEQUENCE}}, name="ref")
    with child_process([sys.executable, "-m", "mutcontextor_tools", "annotate", "-", "--reference", "ref",
                        "--output", "rows.tsv"], cwd=tmp_path, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
        # Some lines, then nothing more and no end: the command waits inside its read.
        process.stdin.write("".join(line + "\n" for line in VARIANTS))
        process.stdin.flush()
        wait_for_temporary(tmp_path, process)
        assert process.poll() is None, process.communicate()[1]
        _, stderr = stop_with(process, signal.SIGTERM)

    assert process.returncode == 143, stderr
    one_line(stderr)
    assert sorted(os.listdir(tmp_path)) == ["ref"]


def test_a_cleanup_signal_whose_exception_is_lost_still_ends_the_command(tmp_path):
    # Python may run a signal handler inside a callback whose exceptions it prints and drops, as
    # here a weak reference's: the command must not go on to commit.
    script = textwrap.dedent("""
        import os, signal, sys, weakref
        from mutcontextor_tools.errors import Terminated
        from mutcontextor_tools.outputs import OutputFiles, install_signal_cleanup
        install_signal_cleanup()
        class Held:
            pass
        held = Held()
        reference = weakref.ref(held, lambda gone: os.kill(os.getpid(), signal.SIGTERM))
        with OutputFiles() as outputs:
            outputs.open_binary(sys.argv[1]).write(b"rows")
            del held  # the callback runs, and the handler in it
            try:
                outputs.commit()
                print("committed")
            except Terminated as stop:
                print(stop.exit_status, os.path.exists(sys.argv[1]))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "out.tsv")], capture_output=True, text=True,
                          timeout=60)
    assert done.stdout == "143 False\n", done.stderr
    assert sorted(os.listdir(tmp_path)) == []


def test_a_forked_child_does_not_remove_its_parents_temporaries(tmp_path):
    script = textwrap.dedent("""
        import os, signal, sys
        from mutcontextor_tools.errors import Terminated
        from mutcontextor_tools.outputs import OutputFiles, install_signal_cleanup
        install_signal_cleanup()
        with OutputFiles() as outputs:
            temporary = outputs.path_for(sys.argv[1])
            child = os.fork()
            if child == 0:
                try:
                    os.kill(os.getpid(), signal.SIGTERM)
                    signal.pause()
                except Terminated as stop:
                    os._exit(stop.exit_status)
            _, status = os.waitpid(child, 0)
            print(os.waitstatus_to_exitcode(status), os.path.exists(temporary))
            outputs.commit()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "out.bin")], capture_output=True, text=True,
                          timeout=60)

    assert (done.returncode, done.stdout, done.stderr) == (0, "143 True\n", "")
    assert os.listdir(tmp_path) == ["out.bin"]


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002])
def test_a_committed_file_has_the_mode_a_new_file_gets(tmp_path, umask):
    old = os.umask(umask)
    try:
        write_through(str(tmp_path / "out.bin"), b"x", "open_binary")
        (tmp_path / "plain").write_bytes(b"x")
    finally:
        os.umask(old)

    assert stat.S_IMODE(os.stat(tmp_path / "out.bin").st_mode) == stat.S_IMODE(os.stat(tmp_path / "plain").st_mode)
    assert stat.S_IMODE(os.stat(tmp_path / "out.bin").st_mode) == 0o666 & ~umask
