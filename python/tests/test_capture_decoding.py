"""Reads of data records alone are decoded straight from a capture, the rest through the control:
every capture gives the arrays, gaps and notices it gives when every read goes through the
control, whatever it holds and wherever its reads fall."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Callable, List, Optional

import numpy as np
import pytest

import gyrovane
from gyrovane import _gyrovane

Entries = List[str]

ENTRY = re.compile(r"^(\d+) (\w+)(.*)$")


def reads_after(entries: Entries, start_us: int) -> List[int]:
    """Indexes of the read entries recorded after `start_us`."""
    found = []
    for i, line in enumerate(entries):
        m = ENTRY.match(line)
        if m and m.group(2) == "read" and int(m.group(1)) > start_us:
            found.append(i)
    return found


def retimed(entries: Entries, index: int, t_us: int) -> None:
    m = ENTRY.match(entries[index])
    assert m
    entries[index] = f"{t_us} {m.group(2)}{m.group(3)}"


def time_of(line: str) -> int:
    m = ENTRY.match(line)
    assert m
    return int(m.group(1))


def shift_from(seconds: float, by_us: int) -> Callable[[Entries], Entries]:
    """Everything after `seconds` came `by_us` later: a pause of the sensor."""

    def edit(entries: Entries) -> Entries:
        for i, line in enumerate(entries):
            m = ENTRY.match(line)
            if m and int(m.group(1)) > seconds * 1e6:
                retimed(entries, i, int(m.group(1)) + by_us)
        return entries

    return edit


def cut_across_reads(entries: Entries) -> Entries:
    """The same bytes read in other pieces: most reads end inside a record, some between two."""
    reads = reads_after(entries, 500_000)
    pieces = [entries[i].split(" ", 2)[2] for i in reads]
    stream = "".join(pieces)
    ends, at = [], 0
    for n, piece in enumerate(pieces[:-1]):
        at += len(piece)
        ends.append(at + (0, 11, 23, -5, 17, 0, 28, -3)[n % 8])
    ends.append(len(stream))
    start = 0
    for i, end in zip(reads, ends):
        entries[i] = f"{time_of(entries[i])} read {stream[start:end]}"
        start = end
    return entries


def reads_in_threes(entries: Entries) -> Entries:
    """Three reads in a row carry one time, so the replay has two waiting at a tick."""
    reads = reads_after(entries, 500_000)
    for k in range(0, len(reads) - 2, 3):
        if reads[k + 2] - reads[k] == 2:
            last = time_of(entries[reads[k + 2]])
            for i in reads[k:k + 2]:
                retimed(entries, i, last)
    return entries


def jittered(entries: Entries) -> Entries:
    """Each read somewhere within its tick, as a host's reads fall off the tick live."""
    for n, i in enumerate(reads_after(entries, 500_000)):
        latest = time_of(entries[i + 1]) if i + 1 < len(entries) else time_of(entries[i])
        retimed(entries, i, min(time_of(entries[i]) + (n * 3779) % 10_000, latest))
    return entries


def merged_reads(entries: Entries) -> Entries:
    """Forty reads' bytes in one entry, more than a tick's read takes at once."""
    reads = reads_after(entries, 1_000_000)[:40]
    joined = "".join(entries[i].split(" ", 2)[2] for i in reads)
    entries[reads[-1]] = f"{time_of(entries[reads[-1]])} read {joined}"
    return [line for n, line in enumerate(entries) if n not in reads[:-1]]


def cut_short(entries: Entries) -> Entries:
    """A recording killed mid-line: no stop, no close, a last line without its end."""
    keep = entries[:len(entries) * 2 // 3]
    return keep + [keep[-1][:20]]


def malformed(entries: Entries) -> Entries:
    """An entry the reader does not know, mid-stream: the capture ends there."""
    entries[reads_after(entries, 1_000_000)[0]] = "1000000 listen"
    return entries


# (name, arguments of `gyrovane record` besides a rate of I500, an edit of the capture's entries,
# whether the control plays no more than the stream's start and end).
CASES = [
    ("whole records in each read", ["--duration", "3s"], None, True),
    ("records cut across reads", ["--duration", "3s"], cut_across_reads, True),
    ("a count that ends mid-read", ["--count", "1003"], None, True),
    ("records lost on the line", ["--duration", "3s", "--sim-fault", "drop@1s:25"], None, True),
    ("an error record", ["--duration", "3s", "--sim-fault", "error@1s:7"], None, False),
    ("line noise", ["--duration", "3s", "--sim-fault", "stray@1s:7"], None, False),
    ("a burst too long for one read", ["--duration", "3s", "--sim-fault", "burst@1s:200"], None,
     False),
    ("a silent sensor", ["--duration", "3s", "--sim-fault", "silence@1s"], None, False),
    ("a pulled cable", ["--duration", "3s", "--sim-fault", "unplug@1500ms"], None, False),
    ("a pause the silence count allows", ["--duration", "3s"], shift_from(1.5, 600_000), True),
    ("a pause the silence count ends", ["--duration", "3s"], shift_from(1.5, 1_500_000), False),
    ("reads waiting for ticks", ["--duration", "3s"], reads_in_threes, True),
    ("reads off the tick", ["--duration", "3s"], jittered, True),
    ("reads merged", ["--duration", "3s"], merged_reads, False),
    ("a recording cut short", ["--duration", "3s"], cut_short, True),
]


def replay_both(path: Path) -> tuple:
    return _gyrovane.read_capture(str(path), True), _gyrovane.read_capture(str(path), False)


@pytest.mark.parametrize("name,args,edit,plain", CASES, ids=[c[0] for c in CASES])
def test_a_capture_gives_the_controls_samples_however_it_is_decoded(
    tool, tmp_path: Path, name: str, args: List[str],
    edit: Optional[Callable[[Entries], Entries]], plain: bool
) -> None:
    capture = tmp_path / "run.capture"
    run = tool("record", str(capture), "--simulate", "--virtual-time", "-q", "--rate", "I500",
               *args)
    # A stream that the sensor's error, an overfull buffer or the lost link ended is recorded too.
    assert run.exit_code in (0, 3, 4), run.err
    if edit is not None:
        text = capture.read_text()
        capture.write_text("\n".join(edit(text.splitlines())) + ("" if edit is cut_short else "\n"))

    (rows, gaps, notices, meta), (want_rows, want_gaps, want_notices, want_meta) = \
        replay_both(capture)
    assert len(rows) == len(want_rows) and len(rows) > 400
    for field in gyrovane.SAMPLE_DTYPE.names:
        np.testing.assert_array_equal(rows[field], want_rows[field], err_msg=field)
    assert gaps == want_gaps
    assert notices == want_notices
    assert want_meta["reads_decoded_directly"] == 0
    reads = sum(1 for line in capture.read_text().splitlines() if " read " in line)
    assert meta["reads_decoded_directly"] > 0
    if plain:
        # All but the reads around the stream's start and end.
        assert meta["reads_decoded_directly"] >= 0.9 * reads, (meta, reads)


GOLDEN = Path(__file__).resolve().parents[2] / "tests" / "cli" / "golden"


@pytest.mark.parametrize("capture", sorted(GOLDEN.glob("*.capture")), ids=lambda p: p.stem)
def test_each_golden_capture_gives_the_same_samples_however_it_is_decoded(capture: Path) -> None:
    """The captures the command-line host's replay is checked against: a clean stream, a burst,
    a sensor's error, a silence and an unplugged sensor."""
    (rows, gaps, notices, meta), (want_rows, want_gaps, want_notices, _) = replay_both(capture)
    assert len(rows) == len(want_rows) and len(rows) > 0
    for field in gyrovane.SAMPLE_DTYPE.names:
        np.testing.assert_array_equal(rows[field], want_rows[field], err_msg=field)
    assert gaps == want_gaps
    assert notices == want_notices
    assert meta["reads_decoded_directly"] > 0


def test_a_malformed_entry_ends_both_replays_with_the_same_error(tool, tmp_path: Path) -> None:
    capture = tmp_path / "run.capture"
    run = tool("record", str(capture), "--simulate", "--virtual-time", "-q", "--rate", "I500",
               "--duration", "3s")
    assert run.exit_code == 0, run.err
    capture.write_text("\n".join(malformed(capture.read_text().splitlines())) + "\n")
    errors = []
    for directly in (True, False):
        with pytest.raises(ValueError) as caught:
            _gyrovane.read_capture(str(capture), directly)
        errors.append(str(caught.value))
    assert errors[0] == errors[1]
    assert re.search(r"line \d+: unknown event", errors[0])
