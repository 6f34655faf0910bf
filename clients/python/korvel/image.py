"""Images as numpy arrays that carry their header."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np


class Image(np.ndarray):
    """A grey image, ``height`` rows of ``width`` 8-bit pixels, with its header as attributes.

    Attributes:
        beam: ``"electron"`` or ``"ion"``.
        pixel_size: the side of one pixel in metres (NaN when the image has no scale).
        state: the instrument's state when the image was taken (a ``StateReply``).
    """

    beam: str
    pixel_size: float
    state: Any

    def __new__(cls, pixels: np.ndarray, beam: str, pixel_size: float, state: Any) -> "Image":
        image = np.asarray(pixels, dtype=np.uint8).view(cls)
        image.beam = beam
        image.pixel_size = pixel_size
        image.state = state
        return image

    def __array_finalize__(self, source: Optional[np.ndarray]) -> None:
        self.beam = getattr(source, "beam", "")
        self.pixel_size = getattr(source, "pixel_size", float("nan"))
        self.state = getattr(source, "state", None)

    @property
    def width(self) -> int:
        """Pixels per row."""
        return int(self.shape[1])

    @property
    def height(self) -> int:
        """Rows."""
        return int(self.shape[0])
