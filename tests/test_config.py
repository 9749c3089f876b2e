"""Installer configuration file, distribution detection and the first checks
of setup-agent, seen from outside on a sandboxed host.

None of these runs reaches a real service: the development endpoints do not
resolve inside the sandbox, so a run that gets past the configuration ends at
the reachability check with "Unable to connect to the installation API".
"""

import pytest

from sandbox import (CENTOS_OS_RELEASE, DEBIAN_OS_RELEASE, INSTALLER_DIR,
                     INSTALLER_FILE, STAGED_MTIME_NS, UBUNTU_OS_RELEASE,
                     build_setting)

TOKEN = "0123456789abcdef0123456789abcdef"
SETUP = ["-action", "setup-agent", "-token", TOKEN]

DEV_API_URL = build_setting("LUMIVAR_DEV_API_URL", "https://api.ostrel-dev.example/")
DEV_LOG_HOST = build_setting("LUMIVAR_DEV_LOG_HOST", "collector.ostrel-dev.example")

VERSION = "[info] Version: v1.2.12"
UNREACHABLE = "[fatal] Unable to connect to the installation API"


def default_file(port: str) -> bytes:
    return (f"api_url: {DEV_API_URL}\n"
            f'log_port: "{port}"\n'
            f"log_url: {DEV_LOG_HOST}\n"
            "log_timeout: 5\n"
            "environment: dev\n"
            "wazuh_config_path: /var/ossec/etc/ossec.conf\n").encode()


def fresh_host_debug(hosting_type: str, folder_exists: bool = False) -> list:
    lines = [f"[debug] {hosting_type}"]
    if not folder_exists:
        lines += [f"[debug] Path does not exist: {INSTALLER_DIR}",
                  f"[debug] Config folder {INSTALLER_DIR} does not exist. Trying to create it.",
                  f"[debug] Created config folder {INSTALLER_DIR}"]
    return lines + [
        f"[debug] Path does not exist: {INSTALLER_FILE}",
        f"[debug] Config file {INSTALLER_FILE} does not exist. Trying to create it.",
        f"[debug] Created config file {INSTALLER_FILE}",
        "[debug] Marshalling config.",
        "[debug] Writing config to file.",
        "[debug] Default config successfully written.",
    ]


def assert_ended_at_reachability(result):
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == UNREACHABLE, result.describe()
    assert "[info] Checking connections" in lines


@pytest.mark.parametrize("options,hosting_type,port", [
    ([], "External", "443"),
    (["-type", "External", "-sid", "0"], "External", "443"),
    (["-type", "Internal"], "Internal", "1514"),
    (["-sid", "5"], "Internal", "1514"),
    (["-type", "External", "-sid", "0x10"], "Internal", "1514"),
    (["-sid=0b1"], "Internal", "1514"),
    (["--sid", "010"], "Internal", "1514"),
    (["-sid", "-0x5"], "External", "443"),
    (["-type", "external"], "external", "1514"),
    (["-type", ""], "", "1514"),
    (["-sid", "-3", "-type", "Foo"], "Foo", "1514"),
])
def test_fresh_host_gets_default_installer_file(make_sandbox, options, hosting_type, port):
    result = make_sandbox().run(["-helper"] + SETUP + options)
    assert_ended_at_reachability(result)
    lines = result.stdout_lines
    expected = [VERSION] + fresh_host_debug(hosting_type) + ["[info] Checking connections"]
    assert lines[:len(expected)] == expected
    assert lines[len(expected)].startswith("[debug] Unable to connect to the installation API: ")
    assert result.stdout == result.log
    written = result.file(INSTALLER_FILE)
    assert written.content == default_file(port)
    assert written.mode == 0o644
    assert result.file(INSTALLER_DIR).mode == 0o700


def test_existing_folder_gets_only_the_file(make_sandbox):
    sandbox = make_sandbox(dirs=(INSTALLER_DIR,))
    result = sandbox.run(["-helper"] + SETUP)
    assert_ended_at_reachability(result)
    expected = [VERSION] + fresh_host_debug("External", folder_exists=True)
    assert result.stdout_lines[:len(expected)] == expected
    assert result.file(INSTALLER_FILE).content == default_file("443")
    assert result.file(INSTALLER_DIR).mode == 0o755


PRODUCTION_FILE = (
    "api_url: https://api.ostrel.invalid/ostrel/\n"
    'log_port: "6514"\n'
    "log_url: collector.ostrel.invalid\n"
    "log_timeout: 7\n"
    "environment: production\n"
    "wazuh_config_path: /var/ossec/etc/ossec.conf\n"
    "nessuskey: " + "ab" * 32 + "\n"
)


def test_existing_installer_file_is_used_and_never_rewritten(make_sandbox):
    result = make_sandbox(installer_file=PRODUCTION_FILE).run(["-helper"] + SETUP)
    assert_ended_at_reachability(result)
    lines = result.stdout_lines
    assert lines[:3] == [VERSION, "[debug] External", "[info] Checking connections"]
    # The request went to the file's API, not to the built-in one.
    assert "https://api.ostrel.invalid/ostrel/ping" in lines[3], lines[3]
    written = result.file(INSTALLER_FILE)
    assert written.content == PRODUCTION_FILE.encode()
    assert written.mtime_ns == STAGED_MTIME_NS


@pytest.mark.parametrize("content", [
    "",
    "# only a comment\n\n",
    "api_url:\nlog_url: collector.example\n",
    "log_url: collector.example\n",
    "api_url: https://api.example/\n",
    "api_url: https://api.example/\nlog_url: ~\n",
    "api_url: [unclosed\n",
    "- api_url: https://api.example/\n",
    "api_url: https://api.example/\nlog_url: c.example\nnessusport: abc\n",
    "api_url: https://api.example/\nlog_url: c.example\nlog_timeout: \"5\"\n",
    "api_url: https://api.example/\nlog_url: c.example\nos: windows\n",
])
def test_unusable_installer_file_ends_the_run(make_sandbox, content):
    result = make_sandbox(installer_file=content).run(["-helper"] + SETUP)
    assert result.status == 1, result.describe()
    assert result.stdout_lines == [VERSION, "[debug] External",
                                   "[fatal] Could not initialise configuration"]
    written = result.file(INSTALLER_FILE)
    assert written.content == content.encode()
    assert written.mtime_ns == STAGED_MTIME_NS


@pytest.mark.parametrize("etc,usr_lib", [
    (DEBIAN_OS_RELEASE, None),
    ("NAME=Ubuntu\nID='ubuntu'\n", None),
    ("NAME=CentOS\nID=CentOS\n", None),
    ("NAME=Ubuntu\nID=\tubuntu\n", None),
    ("#ID=ubuntu\nNAME=x\n", None),
    ("NAME=Ubuntu\n", CENTOS_OS_RELEASE),
    ("ID=ubuntu\nID=rhel\n", None),
])
def test_unsupported_distribution_ends_the_run(make_sandbox, etc, usr_lib):
    sandbox = make_sandbox(os_release=etc, usr_lib_os_release=usr_lib)
    result = sandbox.run(SETUP)
    assert result.status == 1, result.describe()
    assert result.stdout_lines == [VERSION, "[fatal] Failed to process the OS config"]
    assert result.file(INSTALLER_FILE).content == default_file("443")


def test_missing_os_release_files_are_reported(make_sandbox):
    result = make_sandbox(os_release=None, usr_lib_os_release=None).run(["-helper"] + SETUP)
    assert result.status == 1, result.describe()
    lines = result.stdout_lines
    assert lines[-1] == "[fatal] Failed to process the OS config"
    assert lines[-2].startswith("[debug] Failed to read OS release information: ")
    assert "/usr/lib/os-release" in lines[-2]


@pytest.mark.parametrize("etc,usr_lib", [
    (UBUNTU_OS_RELEASE, None),
    (CENTOS_OS_RELEASE, None),
    ('NAME="AlmaLinux"\nID="almalinux"\n', None),
    ("  ID  =  centos  \r\n", None),
    (None, UBUNTU_OS_RELEASE),
    ("ID=ubuntu" + "x" * 70000 + "\n", CENTOS_OS_RELEASE),
])
def test_supported_distribution_passes_to_the_connection_check(make_sandbox, etc, usr_lib):
    sandbox = make_sandbox(os_release=etc, usr_lib_os_release=usr_lib)
    result = sandbox.run(SETUP)
    assert_ended_at_reachability(result)
    assert result.stdout_lines == [VERSION, "[info] Checking connections", UNREACHABLE]


@pytest.mark.parametrize("token", [
    "a" * 31,
    "a" * 33,
    "",
    "é" * 31,
    "0123456789abcdef0123456789abcde\n\n",
    None,
])
def test_bad_token_length_ends_the_run_before_any_file(make_sandbox, token):
    args = ["-action", "setup-agent"] + ([] if token is None else ["-token", token])
    result = make_sandbox().run(["-helper"] + args)
    assert result.status == 1, result.describe()
    assert result.stdout_lines == [VERSION, "[fatal] Invalid access token provided"]
    assert not result.file(INSTALLER_DIR).exists


@pytest.mark.parametrize("token", ["é" * 16, " " * 32, "-" * 32, "a" * 30 + "\t\n"])
def test_any_32_byte_token_passes_the_length_check(make_sandbox, token):
    result = make_sandbox().run(["-action", "setup-agent", "-token", token])
    assert_ended_at_reachability(result)
    assert result.file(INSTALLER_FILE).content == default_file("443")
