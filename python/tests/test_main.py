"""``python3 -m gyrovane``: its help, and a stream written exactly as the command-line host
writes it."""

from __future__ import annotations

from conftest import python_module


def test_help_names_the_commands():
    r = python_module("--help")
    assert r.returncode == 0, r.stderr
    for command in ("list", "info", "stream"):
        assert command in r.stdout


def test_a_stream_is_the_command_line_hosts_csv_byte_for_byte(tool):
    args = ["--simulate", "--virtual-time", "--rate", "I500", "--gain", "G2", "--count", "300"]
    ours = python_module("stream", *args)
    assert ours.returncode == 0, ours.stderr
    # The package writes no metadata: the host's samples, without its # lines.
    theirs = tool("stream", *args, "-q", "--no-metadata")
    assert theirs.exit_code == 0, theirs.err
    assert ours.stdout == theirs.out


def test_info_and_a_lost_sensor():
    r = python_module("info", "--simulate", "--virtual-time")
    assert r.returncode == 0, r.stderr
    assert "sensor       SIM00001 (simulated sensor, not real data)" in r.stdout
    assert "GAIN_GYRO_X       16384" in r.stdout
    r = python_module("stream", "--simulate", "--virtual-time", "--sim-fault", "unplug@1s",
                      "-o", "/dev/null")
    assert r.returncode == 3
    assert "error 4: link: I/O error; the stream has ended after" in r.stderr
