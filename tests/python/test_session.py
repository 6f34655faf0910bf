"""korvel.v1.Session's calls through the client: each call's main path, one refusal where the
call takes an argument, and the rich detail that refusals carry in both services."""

from __future__ import annotations

import math

import grpc
import pytest

import korvel

RECT = {"shape": "rectangle", "centre": (0.0, 0.0), "size": (2e-6, 2e-6), "depth": 1e-7, "application": "si"}


def test_training(scope):
    scenarios = scope.training_scenarios()
    assert {"eucentric", "lamella", "lift_out"} <= {s["id"] for s in scenarios}

    state = scope.training_start(id="lamella")
    assert isinstance(state, korvel.State)
    status = scope.training_status()
    assert status["info"]["id"] == "lamella"
    assert status["evaluation"]["done"] is False

    assert scope.training_stop() is None
    assert scope.training_status() is None

    with pytest.raises(korvel.Refused) as refused:
        scope.training_start(id="no_such_scenario")
    assert refused.value.code == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.field == "id"
    assert "invalid args `id` for command `training_start`" in refused.value.text


def test_queries_without_arguments(scope):
    assert scope.application_files()
    assert "holder" in scope.chamber_layout()
    assert scope.machine_presets()
    # A fresh grid under the cross, or nothing there: either answer reads.
    thinnest = scope.thinnest()
    assert thinnest is None or thinnest["thickness"] > 0


def test_recordings(scope, server):
    scope.move_stage(x=1e-4, relative=True)
    current = scope.recording_current()
    assert current["ops"]

    path = scope.recording_save(name="py-client")
    assert path.endswith("py-client.json")
    assert (server.data_dir / "recordings" / "py-client.json").exists()
    assert "py-client" in scope.recording_list()
    loaded = scope.recording_load(name="py-client")
    assert len(loaded["ops"]) == len(current["ops"])

    state = scope.restore(recording=loaded, upto=len(loaded["ops"]))
    assert isinstance(state, korvel.State)

    # Refusals: the page's texts, unchanged.
    with pytest.raises(korvel.Refused) as empty_name:
        scope.recording_save(name="")
    assert (empty_name.value.code, empty_name.value.text) == (grpc.StatusCode.FAILED_PRECONDITION, "记录名不能为空")
    with pytest.raises(korvel.Refused) as missing:
        scope.recording_load(name="no-such-recording")
    assert missing.value.code == grpc.StatusCode.FAILED_PRECONDITION
    with pytest.raises(korvel.Refused) as bad_json:
        scope.restore(recording="{not json", upto=0)
    assert (bad_json.value.code, bad_json.value.field) == (grpc.StatusCode.INVALID_ARGUMENT, "recording")


def test_pattern_estimates(scope):
    estimates = scope.estimate_patterns(patterns=[RECT, dict(RECT, size=(4e-6, 4e-6))])
    assert len(estimates) == 2
    assert 0 < estimates[0]["seconds"] < estimates[1]["seconds"]

    with pytest.raises(korvel.Refused) as refused:
        scope.estimate_patterns(patterns=[dict(RECT, shape=9)])
    assert (refused.value.code, refused.value.field, refused.value.text) == (
        grpc.StatusCode.INVALID_ARGUMENT, "patterns.shape", "unknown pattern shape")


def test_preview(scope):
    image = scope.grab_preview(beam="electron", width=64, height=48)
    assert image.shape == (48, 64) and image.dtype.name == "uint8"
    assert image.beam == "electron" and image.pixel_size > 0
    assert isinstance(image.state, korvel.State)

    with pytest.raises(korvel.Refused) as refused:
        scope.grab_preview(beam="electron", width=1, height=48)
    assert refused.value.code == grpc.StatusCode.OUT_OF_RANGE
    assert refused.value.bounds.value == 1 and refused.value.bounds.min == 16


def test_page_lists(scope):
    scope.library_save(list="positions", items=[{"name": "here", "x": 1e-3}])
    assert scope.library_load(list="positions") == [{"name": "here", "x": 1e-3}]
    with pytest.raises(korvel.Refused) as refused:
        scope.library_load(list="nope")
    assert (refused.value.code, refused.value.text) == (grpc.StatusCode.FAILED_PRECONDITION, 'unknown list nope')


def test_rich_detail_of_a_range_error(scope):
    with pytest.raises(korvel.Refused) as refused:
        scope.set_beam(beam="electron", voltage=1e9)
    r = refused.value
    assert r.code == grpc.StatusCode.OUT_OF_RANGE
    assert r.text == "voltage = 1000000000 超出允许范围 [500, 30000]（SI 单位）"
    assert r.field == "voltage"
    assert r.bounds == korvel.Bounds(1e9, 500.0, 30000.0)


def test_rich_detail_of_a_check(scope):
    with pytest.raises(korvel.Refused) as refused:
        scope.move_stage(x=math.inf)
    r = refused.value
    assert (r.code, r.text, r.field, r.bounds) == (
        grpc.StatusCode.INVALID_ARGUMENT, "x must be a finite number", "x", None)


def test_both_services_need_the_token(server):
    with korvel.connect(server.address) as stranger:
        for call in (stranger.state, stranger.training_scenarios):
            with pytest.raises(korvel.Refused) as refused:
                call()
            assert refused.value.code == grpc.StatusCode.UNAUTHENTICATED
        with pytest.raises(korvel.Refused) as refused:
            next(iter(stranger.watch()))
        assert refused.value.code == grpc.StatusCode.UNAUTHENTICATED
