"""A sensor's samples read back from the NATS JetStream stream its daemon publishes to."""

from __future__ import annotations

import datetime as _dt
import os
from typing import List, Optional, Sequence, Union

from ._gyrovane import CAN_PULL as _CAN_PULL, pull as _pull
from ._samples import Block, Gap

PathLike = Union[str, "os.PathLike[str]"]


def _servers(url: Union[str, Sequence[str]]) -> List[str]:
    if isinstance(url, str):
        servers = [u for u in url.split(",") if u]
    else:
        servers = [u for u in url if isinstance(u, str) and u]
        if len(servers) != len(url):
            raise TypeError("url must be a str or a sequence of str")
    if not servers:
        raise ValueError("url names no NATS server")
    return servers


def _since_us(since: Union[None, str, _dt.datetime]) -> Optional[int]:
    if since is None:
        return None
    if isinstance(since, str):
        text = since[:-1] + "+00:00" if since.endswith("Z") else since
        try:
            since = _dt.datetime.fromisoformat(text)
        except ValueError:
            raise ValueError(f"since {since!r}: not an ISO 8601 time, such as "
                             "2024-12-18T09:30:00Z") from None
    if not isinstance(since, _dt.datetime):
        raise TypeError("since must be a datetime or an ISO 8601 str")
    if since.tzinfo is None:
        raise ValueError("since must say its time zone (UTC: 2024-12-18T09:30:00Z)")
    delta = since - _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
    return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds


def _whole(value: object, what: str) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if value < 0 or (what == "count" and value == 0):
        raise ValueError(f"{what} must be {'positive' if what == 'count' else 'at least 0'}")
    return value


def pull(
    serial: str,
    url: Union[str, Sequence[str]] = "nats://127.0.0.1:4222",
    since: Union[None, str, _dt.datetime] = None,
    session: Optional[int] = None,
    count: Optional[int] = None,
    creds: Optional[PathLike] = None,
    prefix: Optional[str] = None,
) -> Block:
    """A sensor's samples from the NATS JetStream stream its daemon publishes to
    (``gyrovane daemon --nats``), as ``gyrovane pull`` reads them: through a durable pull
    consumer with explicit acks, in sample order however the batches were stored, each sample
    once, with the samples missing in ``gaps`` (the seam between two streams too).

    The same structured array as :func:`read_capture` gives, in :data:`SAMPLE_DTYPE`: times in
    seconds from the first stream's start, as the daemon timed the samples.

    Args:
        serial: the sensor's serial number.
        url: a NATS server, several comma-separated, or a sequence of them (one cluster).
        since: only samples taken at or after this time (an aware datetime or ISO 8601 UTC).
        session: only this stream, by its id (a stream's start in UTC microseconds, as its
            events and ``gyrovane pull``'s metadata name it).
        count: at most this many samples, the first.
        creds: a NATS credentials file (.creds).
        prefix: the subject prefix the daemon published under (default: any
            ``gyrovane.HOSTNAME``).

    Raises:
        RuntimeError: when the stream cannot be reached or read, holds no sample of the sensor
            that matches, or this build of the package has no NATS client (libnats).
    """
    if not isinstance(serial, str) or not serial:
        raise TypeError("serial must be a non-empty str")
    if prefix is not None and not isinstance(prefix, str):
        raise TypeError("prefix must be a str")
    credentials = "" if creds is None else os.fspath(creds)
    if not isinstance(credentials, str):
        raise TypeError("creds must be text, not bytes")
    rows, gaps, _ = _pull(serial, _servers(url), credentials, prefix or "", _since_us(since),
                          _whole(session, "session"), _whole(count, "count"))
    return Block(rows, [Gap(index, sample, missing) for index, sample, missing in gaps])


#: Whether this build of the package can pull from NATS (it was built with libnats).
CAN_PULL: bool = _CAN_PULL
