"""Client of the Korvel FIB-SEM training simulator.

    import korvel
    with korvel.connect("127.0.0.1:50051", token=None, tls=None) as scope:
        scope.move_stage(x=1e-3, y=0.0)
        image = scope.grab_image(beam="electron", width=256, height=192)

Every quantity is in SI units (metres, radians, seconds, volts, amperes). Refusals raise
:class:`Refused`; a server that cannot be reached, or a connection that drops, raises
:class:`Unavailable`.
"""

import pkgutil

# The generated stubs (korvel._pb) may live in another folder named korvel on sys.path: the
# build tree's, when the package is used from the checkout.
__path__ = pkgutil.extend_path(__path__, __name__)

from korvel.errors import Bounds, Refused, Unavailable  # noqa: E402
from korvel.image import Image  # noqa: E402
from korvel.microscope import Microscope, State, Watch, connect  # noqa: E402

__all__ = ["Bounds", "Image", "Microscope", "Refused", "State", "Unavailable", "Watch", "connect"]
