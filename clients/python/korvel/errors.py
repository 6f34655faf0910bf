"""The client's two exceptions: :class:`Refused`, a call the simulator refused (with the rich
error detail of the refusal), and :class:`Unavailable`, a call that never reached it."""

from __future__ import annotations

import dataclasses
from typing import Optional

import grpc

from korvel._pb import google_rpc_pb2

_DETAILS_KEY = "grpc-status-details-bin"
_BAD_REQUEST = "type.googleapis.com/google.rpc.BadRequest"
_ERROR_INFO = "type.googleapis.com/google.rpc.ErrorInfo"


@dataclasses.dataclass(frozen=True)
class Bounds:
    """A value outside its allowed range: the value and the range [min, max]."""

    value: float
    min: float
    max: float


class Refused(Exception):
    """A call the simulator refused, or one that failed on its way.

    Attributes:
        code: the gRPC status code (``grpc.StatusCode``).
        text: the simulator's text, unchanged.
        field: the request field at fault, or ``None`` when the refusal names none.
        bounds: for a value out of range, its :class:`Bounds`; otherwise ``None``.
    """

    def __init__(self, code: grpc.StatusCode, text: str, field: Optional[str] = None,
                 bounds: Optional[Bounds] = None) -> None:
        super().__init__(f"{code.name}: {text}")
        self.code = code
        self.text = text
        self.field = field
        self.bounds = bounds

    @classmethod
    def from_rpc_error(cls, error: grpc.RpcError) -> "Refused":
        """The exception for a failed call, with its rich detail when it carries one."""
        code = error.code() if hasattr(error, "code") else grpc.StatusCode.UNKNOWN
        text = error.details() if hasattr(error, "details") else str(error)
        field, bounds = None, None
        trailing = error.trailing_metadata() if hasattr(error, "trailing_metadata") else None
        for key, value in trailing or ():
            if key != _DETAILS_KEY:
                continue
            status = google_rpc_pb2.Status.FromString(value)
            for detail in status.details:
                if detail.type_url == _BAD_REQUEST:
                    bad = google_rpc_pb2.BadRequest.FromString(detail.value)
                    for violation in bad.field_violations:
                        field = violation.field or None
                elif detail.type_url == _ERROR_INFO:
                    info = google_rpc_pb2.ErrorInfo.FromString(detail.value)
                    if info.reason == "OUT_OF_RANGE":
                        m = info.metadata
                        bounds = Bounds(_number(m.get("value")), _number(m.get("min")), _number(m.get("max")))
                        field = m.get("field") or field
        return cls(code, text or "", field, bounds)


class Unavailable(Exception):
    """The server could not be reached, or the connection dropped: nothing was refused, the call
    may be tried again once the server is back.

    Attributes:
        code: ``grpc.StatusCode.UNAVAILABLE``.
        text: gRPC's text about the transport.
    """

    def __init__(self, code: grpc.StatusCode, text: str) -> None:
        super().__init__(f"{code.name}: {text}")
        self.code = code
        self.text = text


def from_rpc_error(error: grpc.RpcError) -> Exception:
    """:class:`Unavailable` for a transport failure, :class:`Refused` for everything else."""
    code = error.code() if hasattr(error, "code") else grpc.StatusCode.UNKNOWN
    if code == grpc.StatusCode.UNAVAILABLE:
        text = error.details() if hasattr(error, "details") else str(error)
        return Unavailable(code, text or "")
    return Refused.from_rpc_error(error)


def _number(text: Optional[str]) -> float:
    if text is None:
        return float("nan")
    return float(text.replace("NaN", "nan"))
