"""Command line, exit statuses and logging of the real binary, run as an
operator would inside a private namespace."""

import re
import socket
import threading
from pathlib import Path

import pytest

from sandbox import (DEBIAN_OS_RELEASE, INSTALLER_DIR, LOG_PATH, STAGED_MTIME_NS,
                     binary, installer_yaml)

TOKEN = "s3cr3t-t0k3n-ABCDEFGHIJKLMNOPQRS"
assert len(TOKEN) == 32

VERSION_LINE = "[info] Version: v1.2.12\n"
INVALID_ACTION = VERSION_LINE + "[fatal] An invalid action was provided\n"

USAGE_STDOUT = b"Tarvik Lumivar\nUsage: lumivar [options]\n\n"
LISTING = (
    "  -action string\n"
    "    \tThe action you wish the installer to perform\n"
    "  -freemium\n"
    "    \tEnable the free Glimmark product\n"
    "  -helper\n"
    "    \tTurn on verbose output\n"
    "  -kestrow\n"
    "    \tEnable Kestrow\n"
    "  -name string\n"
    "    \tSet a friendly name for the agent\n"
    "  -nerrow\n"
    "    \tInstall and setup Nerrow agent\n"
    "  -quiet\n"
    "    \tTurn off stderr output\n"
    "  -sid int\n"
    "    \tThe Tarvik identifier for the server\n"
    "  -token string\n"
    "    \tApplication token from MyTarvik\n"
    "  -type string\n"
    '    \tDefine if this is a Tarvik hosted server (Internal) or External (default "External")\n'
).encode()

OLD_LOG = b"[info] a line from an earlier run\n" * 50

# The logger's own form before the log file is open, when standard error is
# not a terminal: time, level and message as key=value pairs.
DEFAULT_FATAL = re.compile(
    rb'time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=fatal '
    rb'msg="Logging - [^\n]+"\n')


def sandbox_with_old_log(make_sandbox, **kwargs):
    return make_sandbox(files={LOG_PATH: OLD_LOG}, **kwargs)


def assert_log_untouched(result):
    log = result.file(LOG_PATH)
    assert log.content == OLD_LOG
    assert log.mtime_ns == STAGED_MTIME_NS


@pytest.mark.parametrize("args", [
    ["-h"], ["--help"], ["-help"], ["--h"], ["-help=x"], ["--h=1"],
    ["-action", "setup-agent", "-h"],
])
def test_help_prints_usage_and_exits_2_without_touching_the_log(make_sandbox, args):
    result = sandbox_with_old_log(make_sandbox).run(args)
    assert result.status == 2, result.describe()
    assert result.stdout == USAGE_STDOUT
    assert result.stderr == LISTING
    assert_log_untouched(result)


@pytest.mark.parametrize("args,error_line", [
    (["-bogus"], "flag provided but not defined: -bogus"),
    (["-action", "setup-agent", "--unknown=1"], "flag provided but not defined: -unknown"),
    (["-Token", TOKEN], "flag provided but not defined: -Token"),
    (["---action", "setup-agent"], "bad flag syntax: ---action"),
    (["-=x"], "bad flag syntax: -=x"),
    (["--=x"], "bad flag syntax: --=x"),
    (["-action", "setup-agent", "-token"], "flag needs an argument: -token"),
    (["-sid"], "flag needs an argument: -sid"),
    (["--name"], "flag needs an argument: -name"),
    (["-sid", "abc"], 'invalid value "abc" for flag -sid: parse error'),
    (['-sid=a"b'], 'invalid value "a\\"b" for flag -sid: parse error'),
    (["-sid="], 'invalid value "" for flag -sid: parse error'),
    (["-sid", "99999999999999999999"],
     'invalid value "99999999999999999999" for flag -sid: value out of range'),
    (["--sid=-9223372036854775809"],
     'invalid value "-9223372036854775809" for flag -sid: value out of range'),
    (["-quiet=maybe"], 'invalid boolean value "maybe" for -quiet: parse error'),
    (["--helper=yes", "-action", "setup-agent"],
     'invalid boolean value "yes" for -helper: parse error'),
    (["-kestrow="], 'invalid boolean value "" for -kestrow: parse error'),
])
def test_parse_error_writes_line_and_usage_then_exits_2(make_sandbox, args, error_line):
    result = sandbox_with_old_log(make_sandbox).run(args)
    assert result.status == 2, result.describe()
    assert result.stderr == error_line.encode() + b"\n" + LISTING
    assert result.stdout == USAGE_STDOUT
    assert_log_untouched(result)


@pytest.mark.parametrize("args", [
    [],
    ["setup-agent"],
    ["-action", "Setup-Agent"],
    ["-action", "setup-agent "],
    ["-action="],
    ["-", "-action", "setup-agent"],
    ["--", "-action", "setup-agent"],
    ["-token", TOKEN, "setup-agent"],
    ["-action", "setup-agent", "-action", "remove-agent"],
    ["-helper", "false", "-action", "setup-agent"],
])
def test_invalid_action_logs_version_then_fatal_and_exits_1(make_sandbox, args):
    result = sandbox_with_old_log(make_sandbox).run(args)
    assert result.status == 1, result.describe()
    assert result.stdout.decode() == INVALID_ACTION
    assert result.stderr == b""
    assert result.log.decode() == INVALID_ACTION


@pytest.mark.parametrize("args", [
    ["-quiet", "-action", "nope"],
    ["--quiet=true"],
    ["-quiet", "false", "-action", "setup-agent"],
])
def test_quiet_writes_only_to_the_log_file(make_sandbox, args):
    result = make_sandbox().run(args)
    assert result.status == 1, result.describe()
    assert result.stdout == b""
    assert result.stderr == b""
    assert result.log.decode() == INVALID_ACTION


@pytest.mark.parametrize("umask,mode", [(0o022, 0o644), (0o000, 0o666), (0o077, 0o600)])
def test_fresh_log_file_mode_follows_umask(make_sandbox, umask, mode):
    result = make_sandbox(umask=umask).run(["-action", "x"])
    assert result.status == 1, result.describe()
    log = result.file(LOG_PATH)
    assert log.kind == "file"
    assert log.mode == mode


def test_log_file_is_truncated_at_each_run(make_sandbox):
    result = sandbox_with_old_log(make_sandbox).run(["-action", "x"])
    assert result.status == 1, result.describe()
    assert result.log.decode() == INVALID_ACTION


UNSUPPORTED = dict(os_release=DEBIAN_OS_RELEASE)
SETUP = ["-action", "setup-agent", "-token", TOKEN]
CHECK_YAML_DEBUG = [
    "[debug] External",
    f"[debug] Path does not exist: {INSTALLER_DIR}",
]


@pytest.mark.parametrize("verbose", [True, False])
def test_helper_option_shows_debug_lines_on_console_and_in_log(make_sandbox, verbose):
    args = (["-helper"] if verbose else []) + SETUP
    result = make_sandbox(**UNSUPPORTED).run(args)
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] Failed to process the OS config"
    for lines in (result.stdout_lines, result.log_lines):
        debug = [line for line in lines if line.startswith("[debug] ")]
        if verbose:
            assert debug[:2] == CHECK_YAML_DEBUG
        else:
            assert debug == []
    assert result.stdout == result.log


@pytest.mark.parametrize("shape", [
    dict(readonly=("/var/log",)),
    dict(missing=("/var/log",)),
    dict(dirs=("/var/log/lumivar.log",)),
])
def test_unopenable_log_file_gives_default_fatal_line(make_sandbox, shape):
    result = make_sandbox(**shape).run(["-action", "setup-agent"])
    assert result.status == 1, result.describe()
    assert result.stdout == b""
    assert DEFAULT_FATAL.fullmatch(result.stderr), result.stderr


# The same line when standard error is a terminal: the level cut to four
# letters in red, whole seconds since start, the message padded to 44.
TERMINAL_FATAL = re.compile(rb"\x1b\[31mFATA\x1b\[0m\[\d{4}\] (Logging - [^\n]*) \n")


def test_unopenable_log_file_on_a_terminal_gives_coloured_fatal_line(make_sandbox):
    result = make_sandbox(readonly=("/var/log",), stderr_tty=True).run(["-action", "x"])
    assert result.status == 1, result.describe()
    assert result.stdout == b""
    match = TERMINAL_FATAL.fullmatch(result.stderr)
    assert match, result.stderr
    assert len(match.group(1)) >= 44


def test_failed_console_write_is_reported_and_not_copied_to_the_file(make_sandbox):
    result = make_sandbox(stdout_device="/dev/full").run(["-action", "x"])
    assert result.status == 1, result.describe()
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 2, result.stderr
    assert all(line.startswith("Failed to write to log, ") for line in lines)
    assert result.log == b""


@pytest.mark.parametrize("target,existing", [
    ("/etc/precious.conf", True),
    ("/var/precious.log", True),
    ("/var/created-through-link.log", False),
])
def test_symlink_at_log_path_is_refused(make_sandbox, target, existing):
    files = {target: b"keep me\n"} if existing else {}
    sandbox = make_sandbox(files=files, symlinks={LOG_PATH: target}, collect=(target,))
    result = sandbox.run(["-action", "x"])
    assert result.status == 1, result.describe()
    assert result.stdout == b""
    assert DEFAULT_FATAL.fullmatch(result.stderr), result.stderr
    assert result.file(LOG_PATH).kind == "link"
    after = result.file(target)
    if existing:
        assert after.content == b"keep me\n"
        assert after.mtime_ns == STAGED_MTIME_NS
    else:
        assert not after.exists


class SilentListener:
    """Accepts TCP connections on loopback and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.accepted.set()

    def close(self):
        for conn in self.conns:
            conn.close()
        self.sock.close()


def test_token_is_hidden_from_the_process_command_line(make_sandbox):
    listener = SilentListener()
    try:
        sandbox = make_sandbox(installer_file=installer_yaml(
            f"https://127.0.0.1:{listener.port}/", "127.0.0.1", "9"))
        running = sandbox.start(["-action", "setup-agent", "-token", TOKEN, "-name", "box"])
        pid = running.pid()
        assert listener.accepted.wait(120), "the installer never contacted the API"
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
        assert not running.finished()
    finally:
        listener.close()
    result = running.wait()
    assert cmdline.startswith(binary().encode() + b"\0"), cmdline
    assert TOKEN.encode() not in cmdline
    assert TOKEN[:8].encode() not in cmdline
    assert b"-action\0setup-agent" in cmdline
    assert result.status == 1, result.describe()
    assert result.stdout_lines[-1] == "[fatal] Unable to connect to the installation API"
    assert TOKEN not in result.stdout.decode()
