"""Plays the lamella-thinning scenario to its end, fast-forwarding the stage and the mills.

    python3 lamella.py [--address 127.0.0.1:50051] [--token-file F]

A cell of grid 1 goes under the electron column's cross; the stage goes to the eucentric
height and tilts to the column angle, so the ion beam meets the surface square on and the cell
sits at the centre of the ion image; the ice over the cell is milled off, then a trench on either
side of a 340 nm wall (the beam's tails take some 70 nm off each face); the stage tilts back flat,
and the thinnest-lamella measurement under the cross reads the wall's thickness.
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


def cross_on_holder(state: korvel.State) -> Tuple[float, float]:
    """The holder point under the electron column's centre cross (x, y)."""
    e, p = state.electron, state.specimen
    th, ox, oy = e.scan_rotation, e.image_offset.x, e.image_offset.y
    chamber = (ox * math.cos(th) - oy * math.sin(th), ox * math.sin(th) + oy * math.cos(th), 0.0)
    q = _rotate_x(chamber, -p.tilt)
    q = (q[0] - p.x, q[1] - p.y, q[2] - p.z)
    h = _rotate_x(_rotate_z(q, -p.rotation), -p.pretilt)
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

    # Eucentric height, then the ion beam square to the surface.
    scope.move_stage(z=scope.state().specimen.z, relative=True)
    scope.fast_forward("stage")
    scope.move_stage(tilt=scope.state().machine.column_angle)
    scope.fast_forward("stage")

    # The ice over the cell, then the two trenches.
    scope.start_patterning(patterns=[rectangle((0.0, 0.0), (12e-6, 12e-6), 6e-7)], speed=MILL_SPEED)
    scope.fast_forward("patterning")
    offset = HALF_WALL + 2e-6
    scope.start_patterning(patterns=[rectangle((0.0, offset), (10e-6, 4e-6), 4e-6),
                                     rectangle((0.0, -offset), (10e-6, 4e-6), 4e-6)], speed=MILL_SPEED)
    scope.fast_forward("patterning")

    # Flat again, the wall under the cross seen from straight above.
    scope.move_stage(tilt=0.0)
    scope.fast_forward("stage")
    return scope.training_status()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1:50051")
    parser.add_argument("--token-file", type=pathlib.Path)
    args = parser.parse_args()
    token = args.token_file.read_text().strip() if args.token_file else None

    started = time.monotonic()
    with korvel.connect(args.address, token=token) as scope:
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
