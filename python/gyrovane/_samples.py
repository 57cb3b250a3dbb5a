"""The layout of samples as NumPy structured arrays, and the blocks a stream yields."""

from __future__ import annotations

from typing import Any, Dict, Iterable, NamedTuple, Optional, Tuple

import numpy as np

from ._gyrovane import COUNTS_WORDS, Profile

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


#: What a block says of its values, in :attr:`Block.metadata`: ``profile``, the sensor profile's
#: name or ``None``; ``units``, the values' units in the words sample files say them in; and
#: ``field_units``, each value field's unit (``"counts"`` for the sensor's own).
Metadata = Dict[str, Any]


def counts_metadata() -> Metadata:
    """The metadata of samples without a sensor profile: every value in counts."""
    return {"profile": None, "units": COUNTS_WORDS,
            "field_units": {name: "counts" for name in VALUE_FIELDS}}


def profile_metadata(profile: Profile) -> Metadata:
    """The metadata of samples with the physical values of `profile` beside the counts."""
    units = {name: "counts" for name in VALUE_FIELDS}
    units.update(dict(profile.columns))
    return {"profile": profile.name, "units": profile.units_words, "field_units": units}


def physical_dtype(profile: Profile) -> np.dtype:
    """:data:`SAMPLE_DTYPE` followed by one float64 field per physical column of `profile`
    (``gyrox_rad_s`` ..., as its units say), packed as the extension writes them."""
    return np.dtype(SAMPLE_DTYPE.descr + [(name, "<f8") for name, _ in profile.columns])


def _has_sample_fields(samples: Any) -> bool:
    names = getattr(getattr(samples, "dtype", None), "names", None)
    return bool(names) and names[: len(SAMPLE_DTYPE.names)] == SAMPLE_DTYPE.names


class Block(np.ndarray):  # type: ignore[type-arg]
    """Samples in :data:`SAMPLE_DTYPE`, with the gaps seen in front of them (``gaps``) and what
    the values are in (``metadata``).

    With a sensor profile (``profile=`` of :func:`gyrovane.open` and
    :func:`gyrovane.read_capture`) each sample also has its physical values, as float64 fields
    after the counts, named by the quantity, the axis and the unit (``gyrox_rad_s``,
    ``accelz_m_s2``, ``temp_c`` ...), and ``metadata`` names the profile and the units.

    A plain structured array in every other way; arrays derived from a block (slices,
    concatenations) keep its metadata but carry no gaps, since their indices would no longer
    fit.
    """

    gaps: Tuple[Gap, ...]
    metadata: Metadata

    def __new__(cls, samples: Any, gaps: Iterable[Gap] = (),
                metadata: Optional[Metadata] = None) -> "Block":
        # Samples with physical fields after the counts keep them.
        dtype = samples.dtype if _has_sample_fields(samples) else SAMPLE_DTYPE
        obj = np.asarray(samples, dtype=dtype).view(cls)
        obj.gaps = tuple(gaps)
        obj.metadata = metadata if metadata is not None else counts_metadata()
        return obj

    def __array_finalize__(self, obj: Optional[np.ndarray]) -> None:
        self.gaps = ()
        found = getattr(obj, "metadata", None)
        self.metadata = found if found is not None else counts_metadata()


def make_block(samples: np.ndarray, raw_gaps: Iterable[Tuple[int, int]],
               profile: Optional[Profile] = None) -> Block:
    """A block from the extension's rows and its (sample number, records missing) gaps, with
    the physical values of `profile` added to each row when one is given."""
    metadata = counts_metadata()
    if profile is not None:
        samples = profile.add_physical(np.ascontiguousarray(samples), physical_dtype(profile))
        metadata = profile_metadata(profile)
    if len(samples) == 0:
        return Block(samples, (), metadata)
    # The numbers jump at each gap, so a sample's index is found, not computed.
    numbers = samples["sample"]
    gaps = [Gap(int(np.searchsorted(numbers, n)), int(n), int(m)) for n, m in raw_gaps]
    return Block(samples, gaps, metadata)


def join_blocks(blocks: list, profile: Optional[Profile] = None) -> Block:
    """Several blocks of one stream as one, their gaps renumbered; none gives an empty block
    with `profile`'s fields."""
    if not blocks:
        return make_block(np.empty(0, SAMPLE_DTYPE), (), profile)
    if len(blocks) == 1:
        return blocks[0]
    gaps = []
    offset = 0
    for b in blocks:
        gaps += [Gap(g.index + offset, g.sample, g.missing) for g in getattr(b, "gaps", ())]
        offset += len(b)
    return Block(np.concatenate([np.asarray(b) for b in blocks]), gaps, blocks[0].metadata)
