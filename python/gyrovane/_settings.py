"""The sensor's settings as enumerations, and the checks that turn what a caller passes into
them: a member (``Gain.G8``), its value (``4``), or text as the command line takes it: the name
(``"G8"``, any case), the figure the name carries (``"8"``) or the code (``"code:4"``).

The members are spelled out for readers and type checkers; the extension holds the protocol's
own table, and the import fails if the two ever differ."""

from __future__ import annotations

import enum
from typing import Optional, Type, TypeVar, Union

from ._gyrovane import FILTER_NAMES, GAIN_NAMES, RATE_NAMES, RECORDS_PER_SECOND


class _SettingEnum(enum.IntEnum):
    """A setting that prints as its name: ``G8``, not the protocol's code 4, which Python 3.11's
    ``IntEnum`` would print."""

    def __str__(self) -> str:
        return self.name

    def __format__(self, spec: str) -> str:
        return format(self.name, spec)


class Gain(_SettingEnum):
    """The gain setting: the figure in the name is the factor (``G8`` amplifies eight times)."""

    G1 = 0
    G2 = 1
    G4 = 2
    G5 = 3
    G8 = 4
    G10 = 5
    G16 = 6
    G20 = 7


class Filter(_SettingEnum):
    """The filter setting."""

    F0 = 0
    F1 = 1
    F2 = 2
    F3 = 3


class Rate(_SettingEnum):
    """The output rate: records per second in the name (``I100`` is 100 a second)."""

    I500 = 0
    I250 = 1
    I166 = 2
    I100 = 3
    I50 = 4
    I20 = 5
    I10 = 6
    I5 = 7
    I2 = 8
    I1 = 9

    @property
    def per_second(self) -> int:
        """Records per second at this setting."""
        return RECORDS_PER_SECOND[self.value]


for _kind, _names in ((Gain, GAIN_NAMES), (Filter, FILTER_NAMES), (Rate, RATE_NAMES)):
    if [m.name for m in _kind] != list(_names):  # pragma: no cover - a protocol change
        raise ImportError(f"gyrovane: {_kind.__name__} differs from the extension's {_names}")


#: What marks text as the protocol's code of a setting ("code:4"), as on the command line.
CODE_PREFIX = "code:"

Setting = TypeVar("Setting", Gain, Filter, Rate)
SettingLike = Union[Gain, Filter, Rate, int, str]


def parse_setting(kind: Type[Setting], value: object, what: str) -> Setting:
    """`value` as a member of `kind`; TypeError for a value of the wrong type, ValueError for
    one outside the enumeration."""
    choices = " ".join(m.name for m in kind)
    if isinstance(value, kind):
        return value
    if isinstance(value, enum.Enum) or isinstance(value, bool):
        raise TypeError(f"{what} must be a {kind.__name__} member, its name or its value, "
                        f"not {value!r}")
    if isinstance(value, int):
        try:
            return kind(value)
        except ValueError:
            raise ValueError(f"{what} must be one of {choices} or a value from 0 to "
                             f"{len(kind) - 1}, not {value}") from None
    if isinstance(value, str):
        text = value.strip().upper()
        for member in kind:
            # The name, or the figure it carries, as the command line takes them: "G8" or "8".
            if text in (member.name, member.name[1:]):
                return member
        if text.startswith(CODE_PREFIX.upper()) and text[len(CODE_PREFIX):].isascii() \
                and text[len(CODE_PREFIX):].isdigit():
            code = int(text[len(CODE_PREFIX):])
            if code < len(kind):
                return kind(code)
        raise ValueError(f"{what} must be one of {choices}, the figure alone or "
                         f"{CODE_PREFIX}0-{len(kind) - 1}, not {value!r}")
    raise TypeError(f"{what} must be a {kind.__name__} member, its name or its value, "
                    f"not {type(value).__name__}")


def parse_optional(kind: Type[Setting], value: object, what: str) -> Optional[Setting]:
    return None if value is None else parse_setting(kind, value, what)
