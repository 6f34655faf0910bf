"""Plays the lamella-thinning scenario to its end, fast-forwarding the stage and the mills.

    python3 lamella.py [--address 127.0.0.1:50051] [--token-file F]

A cell of grid 1 goes under the electron column's cross; the stage tilts to the column angle, so
the ion beam meets the surface square on; the ice over the cell is milled off, then a trench on
either side of a 340 nm wall (the beam's tails take some 70 nm off each face), each placed in the
ion image from the stage's pose; the stage tilts back flat, and the thinnest-lamella measurement
under the cross reads the wall's thickness.
"""

from __future__ import annotations

import argparse
import math
import pathlib
import time
from typing import Any, Dict, Tuple

import korvel

CELL = (-5.2e-5, -4.0e-5)  # a cell of grid 1 (holder frame, m)
HALF_WALL = 1.7e-7  # m
MILL_SPEED = 100.0  # times real time, before the fast-forward


def _rotate_x(v: Tuple[float, float, float], a: float) -> Tuple[float, float, float]:
    c, s = math.cos(a), math.sin(a)
    return (v[0], c * v[1] - s * v[2], s * v[1] + c * v[2])


def _rotate_z(v: Tuple[float, float, float], a: float) -> Tuple[float, float, float]:
    c, s = math.cos(a), math.sin(a)
    return (c * v[0] - s * v[1], s * v[0] + c * v[1], v[2])


Vec3 = Tuple[float, float, float]


def _chamber_to_holder(p, v: Vec3) -> Vec3:
    q = _rotate_x(v, -p.tilt)
    q = (q[0] - p.x, q[1] - p.y, q[2] - p.z)
    return _rotate_x(_rotate_z(q, -p.rotation), -p.pretilt)


def _chamber_dir_to_holder(p, d: Vec3) -> Vec3:
    return _rotate_x(_rotate_z(_rotate_x(d, -p.tilt), -p.rotation), -p.pretilt)


def _dot(a: Vec3, b: Vec3) -> float:
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def ion_image_of(state: korvel.State, h: Vec3) -> Tuple[float, float]:
    """Where holder point h lies in the ion image plane (the coordinates of a pattern's centre):
    the ion column's scan axes through the image centre, turned into holder axes."""
    a, ion, p = state.machine.column_angle, state.ion, state.specimen
    c, s = math.cos(ion.scan_rotation), math.sin(ion.scan_rotation)
    frame_right, frame_up = (1.0, 0.0, 0.0), (0.0, math.cos(a), math.sin(a))
    right = tuple(c * r + s * u for r, u in zip(frame_right, frame_up))
    up = tuple(c * u - s * r for r, u in zip(frame_right, frame_up))
    centre = tuple(ion.image_offset.x * r + ion.image_offset.y * u for r, u in zip(right, up))
    origin = _chamber_to_holder(p, centre)
    d = (h[0] - origin[0], h[1] - origin[1], h[2] - origin[2])
    return _dot(d, _chamber_dir_to_holder(p, right)), _dot(d, _chamber_dir_to_holder(p, up))


def cross_on_holder(state: korvel.State) -> Tuple[float, float]:
    """The holder point under the electron column's centre cross (x, y)."""
    e, p = state.electron, state.specimen
    th, ox, oy = e.scan_rotation, e.image_offset.x, e.image_offset.y
    chamber = (ox * math.cos(th) - oy * math.sin(th), ox * math.sin(th) + oy * math.cos(th), 0.0)
    h = _chamber_to_holder(p, chamber)
    return h[0], h[1]


def rectangle(centre: Tuple[float, float], size: Tuple[float, float], depth: float) -> Dict[str, Any]:
    return {"shape": "rectangle", "centre": centre, "size": size, "depth": depth, "application": "ice"}


def play(scope: korvel.Microscope) -> Dict[str, Any]:
    """Plays the scenario; the final training status."""
    scope.training_start(id="lamella")
    scope.set_beam(beam="ion", blanked=True)

    # The cell under the cross.
    for _ in range(4):
        x, y = cross_on_holder(scope.state())
        scope.move_stage(x=x - CELL[0], y=y - CELL[1], relative=True)
        scope.fast_forward("stage")

    # The ion beam square to the surface: the surface's height then moves nothing in the ion image.
    scope.move_stage(tilt=scope.state().machine.column_angle)
    faced = scope.fast_forward("stage")

    # The ice over the cell, then a trench on either side of the wall.
    cx, cy = CELL
    scope.start_patterning(patterns=[rectangle(ion_image_of(faced, (cx, cy, 0.0)), (12e-6, 12e-6), 6e-7)],
                           speed=MILL_SPEED)
    scope.fast_forward("patterning")
    offset = HALF_WALL + 2e-6
    trenches = [rectangle(ion_image_of(faced, (cx, cy + side * offset, 0.0)), (10e-6, 4e-6), 4e-6)
                for side in (1.0, -1.0)]
    scope.start_patterning(patterns=trenches, speed=MILL_SPEED)
    scope.fast_forward("patterning")

    # Flat again, the wall under the cross seen from straight above.
    scope.move_stage(tilt=0.0)
    scope.fast_forward("stage")
    return scope.training_status()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051")
    parser.add_argument("--token-file", type=pathlib.Path)
    parser.add_argument("--tls-cert", help="the server's certificate (PEM) to trust: TLS toward a server with its own")
    args = parser.parse_args()
    token = args.token_file.read_text().strip() if args.token_file else None

    started = time.monotonic()
    with korvel.connect(args.address, token=token, tls=args.tls_cert) as scope:
        status = play(scope)
        thinnest = scope.thinnest()
    evaluation = status["evaluation"]
    for check in evaluation["checks"]:
        print(("ok  " if check["ok"] else "no  ") + check["label"], check.get("detail", ""))
    if thinnest:
        print(f"thinnest: {thinnest['thickness'] * 1e9:.0f} nm of {thinnest['material']}")
    print(f"done: {evaluation['done']}, total {evaluation['total']:.1f}, {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
