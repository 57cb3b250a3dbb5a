"""The layout of samples as NumPy structured arrays, and the blocks a stream yields."""

from __future__ import annotations

from typing import Any, Iterable, NamedTuple, Optional, Tuple

import numpy as np

#: One sample: its number in the stream (from 1, counting the records lost in gaps too), the time it
#: was taken as the sample-time estimator puts it and the time it arrived (both in seconds from
#: the stream's start, on the host's clock), and the seven values in counts.
SAMPLE_DTYPE = np.dtype(
    [
        ("sample", "<u8"),
        ("time_s", "<f8"),
        ("arrival_s", "<f8"),
        ("gyrox", "<i2"),
        ("gyroy", "<i2"),
        ("gyroz", "<i2"),
        ("accelx", "<i2"),
        ("accely", "<i2"),
        ("accelz", "<i2"),
        ("temp", "<i2"),
    ]
)

#: The seven measured values, in the order the sensor sends them.
VALUE_FIELDS = ("gyrox", "gyroy", "gyroz", "accelx", "accely", "accelz", "temp")


class Gap(NamedTuple):
    """Records the sensor sent that never arrived, as the sample-time estimator found them from
    the arrivals of the ones that did.

    ``index`` is the position in its block of the first sample after the loss, ``sample`` that
    sample's number and ``missing`` how many records were lost in front of it. The sample
    numbers count the samples that arrived, so they run on without a jump; ``time_s`` jumps by
    the lost records' periods.
    """

    index: int
    sample: int
    missing: int


class Block(np.ndarray):  # type: ignore[type-arg]
    """Samples in :data:`SAMPLE_DTYPE`, with the gaps seen in front of them (``gaps``).

    A plain structured array in every other way; arrays derived from a block (slices,
    concatenations) carry no gaps, since their indices would no longer fit.
    """

    gaps: Tuple[Gap, ...]

    def __new__(cls, samples: Any, gaps: Iterable[Gap] = ()) -> "Block":
        obj = np.asarray(samples, dtype=SAMPLE_DTYPE).view(cls)
        obj.gaps = tuple(gaps)
        return obj

    def __array_finalize__(self, obj: Optional[np.ndarray]) -> None:
        self.gaps = ()


def make_block(samples: np.ndarray, raw_gaps: Iterable[Tuple[int, int]]) -> Block:
    """A block from the extension's rows and its (sample number, records missing) gaps."""
    if len(samples) == 0:
        return Block(samples)
    # The numbers jump at each gap, so a sample's index is found, not computed.
    numbers = samples["sample"]
    gaps = [Gap(int(np.searchsorted(numbers, n)), int(n), int(m)) for n, m in raw_gaps]
    return Block(samples, gaps)


def join_blocks(blocks: list) -> Block:
    """Several blocks of one stream as one, their gaps renumbered."""
    if not blocks:
        return Block(np.empty(0, SAMPLE_DTYPE))
    if len(blocks) == 1:
        return blocks[0]
    gaps = []
    offset = 0
    for b in blocks:
        gaps += [Gap(g.index + offset, g.sample, g.missing) for g in getattr(b, "gaps", ())]
        offset += len(b)
    return Block(np.concatenate([np.asarray(b) for b in blocks]), gaps)
