"""Runs that send nothing never load libcurl and its thirty-odd libraries.

The dynamic loader reports every library it opens when LD_DEBUG=files is
set; its report goes to standard error.
"""

import pytest


@pytest.mark.parametrize("args", [
    [],                                # invalid action, after logging is set up
    ["-h"],                            # help
    ["-sid", "abc"],                   # option error
    ["-action", "Setup-Agent"],        # action in other case
])
def test_runs_that_send_nothing_leave_libcurl_unloaded(make_sandbox, args):
    result = make_sandbox(env={"LD_DEBUG": "files"}).run(args)
    assert result.status in (1, 2), result.describe()
    assert b"libyaml-cpp" in result.stderr  # the loader's report is there
    assert b"libcurl" not in result.stderr, result.describe()


def test_an_enrolment_loads_libcurl_at_its_first_request(make_sandbox):
    # No API answers at this address: the ping is the first and only request.
    installer = ("api_url: https://127.0.0.1:9/\nlog_port: \"9\"\nlog_url: 127.0.0.1\n"
                 "log_timeout: 1\nenvironment: dev\nwazuh_config_path: /var/ossec/etc/ossec.conf\n")
    result = make_sandbox(env={"LD_DEBUG": "files"}, installer_file=installer).run(
        ["-action", "setup-agent", "-token", "0123456789abcdef0123456789abcdef"])
    assert result.status == 1, result.describe()
    assert b"file=libcurl.so.4" in result.stderr, result.describe()
    assert b"[fatal] Unable to connect to the installation API" in result.stdout
