"""The state stream: a stage move seen while it runs and at its end, and many watchers that do
not hold up the simulator."""

from __future__ import annotations

import threading
import time

import pytest

# Bounds many times what this takes on an idle machine: the sanitizer build on 2 cores is slow.
DEADLINE_S = 120.0


def watch_until(watch, predicate, deadline_s=DEADLINE_S):
    """The first streamed state for which predicate holds; cancels the stream at the deadline."""
    timer = threading.Timer(deadline_s, watch.cancel)
    timer.start()
    try:
        for state in watch:
            if predicate(state):
                return state
    finally:
        timer.cancel()
    pytest.fail("the stream ended before the state came")


def test_a_stage_move_and_its_end(scope):
    scope.training_start(id="lamella")
    start_x = scope.state().stage.x
    with scope.watch() as states:
        first = next(states)
        assert not first.moving
        scope.move_stage(x=start_x + 5e-3)
        moving = watch_until(states, lambda s: s.moving)
        assert moving.stage_target.x == pytest.approx(start_x + 5e-3)
        ended = watch_until(states, lambda s: not s.moving)
        assert ended.stage.x == pytest.approx(start_x + 5e-3, abs=1e-7)


def test_a_fast_forward_end_is_sent(scope):
    with scope.watch() as states:
        next(states)
        scope.move_stage(x=1e-3, relative=True)
        scope.fast_forward("stage")
        target = scope.state().stage_target.x
        ended = watch_until(states, lambda s: not s.moving and s.stage.x == pytest.approx(target, abs=1e-9))
        assert "stage" not in ended.pending


def test_many_watchers_leave_the_simulator_answering(server, scope):
    watches = [scope.watch() for _ in range(50)]
    try:
        for w in watches:
            next(w)
        target = scope.move_stage(x=1e-3, relative=True).stage_target.x
        took = []
        for _ in range(20):
            started = time.monotonic()
            scope.state()
            took.append(time.monotonic() - started)
        assert max(took) < 10.0
        # Every watcher sees the move.
        for w in watches:
            watch_until(w, lambda s: s.stage_target.x == pytest.approx(target))
    finally:
        for w in watches:
            w.cancel()


def test_a_move_there_and_back_is_sent_at_its_end(scope):
    # Two moves, each fast-forwarded to its end, most likely both between two samples: the end
    # is sent (tests/rpc/watch_test.cpp shows it on an instrument whose state stands still).
    scope.training_start(id="lamella")
    x0 = scope.state().stage.x
    with scope.watch() as states:
        first = next(states)
        scope.move_stage(x=x0 + 1e-3)
        scope.fast_forward("stage")
        scope.move_stage(x=x0)
        back = scope.fast_forward("stage")
        assert not back.moving and back.stage.x == first.stage.x
        ended = watch_until(states, lambda s: not s.moving and s.stage.x == back.stage.x)
        assert "stage" not in ended.pending
