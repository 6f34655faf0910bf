"""Training content through the client: seeded starts, the scenario files that failed to load,
exams saved and re-checked, and the debrief's markers."""

from __future__ import annotations

import json

import grpc
import pytest

import korvel


def refusal(call, **kwargs) -> korvel.Refused:
    with pytest.raises(korvel.Refused) as refused:
        call(**kwargs)
    return refused.value


def settled(state: korvel.State) -> korvel.State:
    """The start state without what depends on how long ago the start was: the stage still on
    its way to the drawn position, and the chamber's slow drifts."""
    out = korvel.State()
    out.CopyFrom(state)
    for field in ("stage", "specimen", "systems", "precursor_cured", "moving", "pending"):
        out.ClearField(field)
    for beam in (out.electron, out.ion):
        beam.ClearField("sample_distance")
    return out


def test_a_seeded_start_is_the_same_twice(scope):
    first = scope.training_start(id="eucentric", seed=1234, difficulty=2)
    first_ops = scope.recording_current()["ops"]
    again = scope.training_start(id="eucentric", seed=1234, difficulty=2)
    assert settled(again) == settled(first)
    assert again.stage_target == first.stage_target
    assert scope.recording_current()["ops"] == first_ops
    recording = scope.recording_current()
    assert (recording["seed"], recording["difficulty"]) == (1234, 2)
    status = scope.training_status()
    assert status["info"]["id"] == "eucentric"

    # The faults come from the seed: as built, or with another seed, the start differs.
    assert settled(scope.training_start(id="eucentric")) != settled(first)
    assert settled(scope.training_start(id="eucentric", seed=4321, difficulty=2)) != settled(first)
    scope.training_stop()


def test_an_exam_started_stopped_and_verified(scope, server):
    scope.training_start(id="eucentric", seed=77, exam=True)
    assert scope.training_status()["info"]["id"] == "eucentric"
    # No restore while the exam runs: the page's text.
    r = refusal(scope.restore, recording=scope.recording_current())
    assert (r.code, r.text) == (grpc.StatusCode.FAILED_PRECONDITION, "考试进行中，不能恢复记录")
    scope.move_stage(x=1e-4, relative=True)
    scope.training_stop()

    names = [n for n in scope.exam_results() if n.startswith("eucentric-77-d0-")]
    assert len(names) == 1
    verdict = scope.training_verify(name=names[0])
    assert verdict["ok"] is True, verdict["reason"]
    assert verdict["evaluation"]["total"] >= 0

    # An edited score no longer matches its checksum.
    saved = json.loads((server.data_dir / "Exams" / f"{names[0]}.json").read_text(encoding="utf-8"))
    saved["score"]["total"] += 10
    (server.data_dir / "Exams" / "edited.json").write_text(json.dumps(saved), encoding="utf-8")
    assert "edited" in scope.exam_results()
    edited = scope.training_verify(name="edited")
    assert edited["ok"] is False
    assert "校验值不符" in edited["reason"]


def test_scenario_files_that_failed_to_load(scope, server):
    folder = server.data_dir / "Scenarios"
    folder.mkdir(exist_ok=True)
    broken = folder / "broken.json"
    broken.write_text('{\n  "id": "broken",\n  "title": \n}\n', encoding="utf-8")
    try:
        errors = scope.training_scenario_errors()
        [error] = [e for e in errors if e["file"] == "broken.json"]
        assert (error["message"], error["line"], error["column"]) == ("expected value", 4, 1)
        # The file scenarios that load, and the built-ins, are still on offer.
        assert {"eucentric", "lamella", "lift_out"} <= {s["id"] for s in scope.training_scenarios()}
    finally:
        broken.unlink()
    assert not [e for e in scope.training_scenario_errors() if e["file"] == "broken.json"]


def test_the_debrief_marks_a_refusal(scope):
    scope.training_start(id="lamella")
    with pytest.raises(korvel.Refused):
        scope.set_beam(beam="electron", voltage=1e9)
    recording = scope.recording_current()
    markers = scope.training_debrief()
    refusals = [m for m in markers if m["kind"] == "refusal"]
    assert refusals and refusals[-1]["index"] == len(recording["ops"])
    # A recording given explicitly, as JSON text or as a mapping, reads the same.
    assert scope.training_debrief(recording=recording) == markers
    assert scope.training_debrief(recording=json.dumps(recording)) == markers
    scope.training_stop()


# One refusal of each new call that takes an argument: the page command's code, field and text.
REFUSALS = [
    ("training_start", dict(id="eucentric", seed=1, difficulty=9), grpc.StatusCode.OUT_OF_RANGE, "difficulty",
     None),
    ("training_start", dict(id="no_such_scenario", seed=1), grpc.StatusCode.INVALID_ARGUMENT, "id",
     "invalid args `id` for command `training_start`"),
    ("training_verify", dict(name=""), grpc.StatusCode.FAILED_PRECONDITION, None, "记录名不能为空"),
    ("training_verify", dict(name="no-such-exam"), grpc.StatusCode.FAILED_PRECONDITION, None, None),
    ("training_debrief", dict(recording="{not json"), grpc.StatusCode.INVALID_ARGUMENT, "recording", None),
]


@pytest.mark.parametrize("method, kwargs, code, field, text", REFUSALS)
def test_refusals(scope, method, kwargs, code, field, text):
    r = refusal(getattr(scope, method), **kwargs)
    assert (r.code, r.field) == (code, field), r.text
    if text is not None:
        assert text in r.text
    if method == "training_start" and code == grpc.StatusCode.OUT_OF_RANGE:
        assert r.bounds == korvel.Bounds(9.0, 0.0, 3.0)
