"""The microscope object: both services of one server behind keyword-argument calls."""

from __future__ import annotations

import json
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import grpc
import numpy as np

from korvel._pb import korvel_pb2, korvel_pb2_grpc
from korvel.errors import Refused, from_rpc_error
from korvel.image import Image

#: The instrument's state: a ``korvel.v1.StateReply`` message (fields as in rpc/korvel.proto).
State = korvel_pb2.StateReply

# ---- Codes of the enumerations (rpc/korvel.proto's header) ----

_BEAMS = {"electron": 1, "ion": 2}
_BEAM_NAMES = {v: k for k, v in _BEAMS.items()}
_SPECIES = {"xe": 1, "ar": 2, "o2": 3, "n2": 4, "ga": 5}
_DETECTORS = {"etd": 1, "tld": 2, "ice": 3}
_MODES = {"se": 1, "bse": 2, "si": 3}
_GASES = {"pt_dep": 1, "c_dep": 2, "w_dep": 3, "ins_dep": 4, "enh_etch": 5}
_SHAPES = {"rectangle": 1, "regular_cross_section": 2, "cleaning_cross_section": 3, "line": 4, "circle": 5}
_FUNCTIONS = {"focus": 1, "stigmator": 2, "contrast_brightness": 3}
_SYSTEM = {"pump": 1, "vent": 2, "sleep": 3, "wake_up": 4, "home_stage": 5, "set_cryo": 6, "take_over": 7}
_NEEDLE = {"insert": 1, "retract": 2, "stop": 3, "rotate": 4, "lift_out": 5, "place_down": 6,
           "adaptor_on": 7, "adaptor_off": 8}
_FILMS = {"none": 0, "continuous": 1, "holey": 2}
_LOADS = {"empty": 0, "cells": 1, "tissue": 2}

Code = Union[str, int]
Pair = Tuple[float, float]
Token = Optional[str]
Tls = Union[None, bool, bytes, str]


def _code(table: Mapping[str, int], value: Optional[Code], what: str) -> int:
    """An enumeration value by name (or by its code, passed through); 0 when not given."""
    if value is None:
        return 0
    if isinstance(value, int):
        return value
    try:
        return table[value]
    except KeyError:
        raise ValueError(f"unknown {what} {value!r}; one of {', '.join(table)}") from None


def _vec2(pair: Optional[Sequence[float]]) -> Optional[korvel_pb2.Vec2]:
    return None if pair is None else korvel_pb2.Vec2(x=float(pair[0]), y=float(pair[1]))


def _pattern(p: Mapping[str, Any]) -> korvel_pb2.Pattern:
    """A pattern from a mapping with the keys of ``korvel.v1.Pattern`` (names for the codes)."""
    known = {"shape", "centre", "size", "depth", "gas", "rotation", "application", "dwell_time", "overlap",
             "refresh_time"}
    unknown = set(p) - known
    if unknown:
        raise ValueError(f"unknown pattern keys {sorted(unknown)}")
    m = korvel_pb2.Pattern(shape=_code(_SHAPES, p.get("shape", "rectangle"), "shape"),
                           depth=float(p.get("depth", 0.0)), gas=_code(_GASES, p.get("gas"), "gas"),
                           rotation=float(p.get("rotation", 0.0)), application=p.get("application", "") or "",
                           refresh_time=float(p.get("refresh_time", 0.0)))
    if p.get("centre") is not None:
        m.centre.CopyFrom(_vec2(p["centre"]))
    if p.get("size") is not None:
        m.size.CopyFrom(_vec2(p["size"]))
    for key in ("dwell_time", "overlap"):
        if p.get(key) is not None:
            setattr(m, key, float(p[key]))
    return m


def _set(message: Any, **fields: Any) -> Any:
    """Sets the fields that were given (not None) on a request message."""
    for key, value in fields.items():
        if value is None:
            continue
        if isinstance(value, korvel_pb2.Vec2):
            getattr(message, key).CopyFrom(value)
        else:
            setattr(message, key, value)
    return message


def _image(reply: korvel_pb2.GrabImageReply) -> Image:
    pixels = np.frombuffer(reply.pixels, dtype=np.uint8).reshape(reply.height, reply.width)
    return Image(pixels, _BEAM_NAMES.get(reply.beam, ""), reply.pixel_size, reply.state)


def _json(reply: korvel_pb2.JsonReply) -> Any:
    return json.loads(reply.json) if reply.json else None


class Watch:
    """The state stream: iterate to get each changed state; ``cancel()`` (or leaving a ``with``
    block) ends it. Ends by itself when the server stops."""

    def __init__(self, call: Any) -> None:
        self._call = call

    def __iter__(self) -> "Watch":
        return self

    def __next__(self) -> State:
        try:
            return next(self._call)
        except grpc.RpcError as error:
            if error.code() == grpc.StatusCode.CANCELLED:
                raise StopIteration from None
            raise from_rpc_error(error) from None

    def cancel(self) -> None:
        """Ends the stream."""
        self._call.cancel()

    def __enter__(self) -> "Watch":
        return self

    def __exit__(self, *exc: object) -> None:
        self.cancel()


class Microscope:
    """One simulator behind its two services. Made by :func:`connect`; closes its channel when
    used as a context manager or with :meth:`close`."""

    def __init__(self, channel: grpc.Channel, token: Token = None, timeout: Optional[float] = 120.0) -> None:
        self._channel = channel
        self._metadata = (("authorization", f"Bearer {token}"),) if token else ()
        self._timeout = timeout
        self._microscope = korvel_pb2_grpc.MicroscopeStub(channel)
        self._session = korvel_pb2_grpc.SessionStub(channel)

    # ---- Life ----

    def close(self) -> None:
        """Closes the channel."""
        self._channel.close()

    def __enter__(self) -> "Microscope":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _call(self, method: Callable[..., Any], request: Any, timeout: Optional[float] = None) -> Any:
        try:
            return method(request, metadata=self._metadata, timeout=timeout or self._timeout)
        except grpc.RpcError as error:
            raise from_rpc_error(error) from None

    # ---- State and stage ----

    def state(self) -> State:
        """The instrument's state now."""
        return self._call(self._microscope.GetState, korvel_pb2.EmptyRequest())

    def move_stage(self, *, x: Optional[float] = None, y: Optional[float] = None, z: Optional[float] = None,
                   tilt: Optional[float] = None, rotation: Optional[float] = None, relative: bool = False) -> State:
        """Starts a stage move (m, rad); axes not given stay where they are."""
        r = _set(korvel_pb2.MoveStageRequest(relative=relative), x=x, y=y, z=z, tilt=tilt, rotation=rotation)
        return self._call(self._microscope.MoveStage, r)

    def stop_stage(self) -> State:
        """Stops the stage."""
        return self._call(self._microscope.StopStage, korvel_pb2.EmptyRequest())

    def link_z(self) -> State:
        """Links Z to the electron column's focus."""
        return self._call(self._microscope.LinkZ, korvel_pb2.EmptyRequest())

    def set_pretilt(self, *, pretilt: float) -> State:
        """Sets the holder's pretilt (rad)."""
        return self._call(self._microscope.SetPretilt, korvel_pb2.SetPretiltRequest(pretilt=pretilt))

    # ---- Columns and images ----

    def set_beam(self, *, beam: Code, voltage: Optional[float] = None, current: Optional[float] = None,
                 working_distance: Optional[float] = None, horizontal_field_width: Optional[float] = None,
                 stigmator: Optional[Pair] = None, beam_shift: Optional[Pair] = None,
                 scan_rotation: Optional[float] = None, on: Optional[bool] = None, blanked: Optional[bool] = None,
                 dwell_time: Optional[float] = None, line_integration: Optional[int] = None,
                 resolution: Optional[Tuple[int, int]] = None, brightness: Optional[float] = None,
                 contrast: Optional[float] = None, species: Optional[Code] = None, detector: Optional[Code] = None,
                 mode: Optional[Code] = None) -> State:
        """Changes the settings given of one column (``beam`` "electron" or "ion"); the others stay."""
        r = _set(korvel_pb2.SetBeamRequest(beam=_code(_BEAMS, beam, "beam")), voltage=voltage, current=current,
                 working_distance=working_distance, horizontal_field_width=horizontal_field_width,
                 stigmator=_vec2(stigmator), beam_shift=_vec2(beam_shift), scan_rotation=scan_rotation, on=on,
                 blanked=blanked, dwell_time=dwell_time, line_integration=line_integration,
                 brightness=brightness, contrast=contrast)
        if resolution is not None:
            r.resolution_width, r.resolution_height = int(resolution[0]), int(resolution[1])
        r.species = _code(_SPECIES, species, "species")
        r.detector = _code(_DETECTORS, detector, "detector")
        r.mode = _code(_MODES, mode, "mode")
        return self._call(self._microscope.SetBeam, r)

    def set_focus(self, *, beam: Code, working_distance: float) -> State:
        """Focuses a column at a working distance (m)."""
        r = korvel_pb2.SetFocusRequest(beam=_code(_BEAMS, beam, "beam"), working_distance=working_distance)
        return self._call(self._microscope.SetFocus, r)

    def set_field_width(self, *, beam: Code, horizontal_field_width: float) -> State:
        """Sets a column's horizontal field width (m)."""
        r = korvel_pb2.SetFieldWidthRequest(beam=_code(_BEAMS, beam, "beam"),
                                            horizontal_field_width=horizontal_field_width)
        return self._call(self._microscope.SetFieldWidth, r)

    def run_auto_function(self, *, beam: Code, function: Code) -> State:
        """Runs "focus", "stigmator" or "contrast_brightness" on a column."""
        r = korvel_pb2.RunAutoFunctionRequest(beam=_code(_BEAMS, beam, "beam"),
                                              function=_code(_FUNCTIONS, function, "function"))
        return self._call(self._microscope.RunAutoFunction, r)

    def presets(self, *, beam: Code) -> korvel_pb2.PresetsReply:
        """A column's preset voltages, currents, resolutions, dwell times, species and detectors."""
        return self._call(self._microscope.GetPresets, korvel_pb2.GetPresetsRequest(beam=_code(_BEAMS, beam, "beam")))

    def grab_image(self, *, beam: Code, width: int, height: int, dwell_time: Optional[float] = None,
                   frames: Optional[int] = None) -> Image:
        """Takes an image of ``width`` x ``height`` pixels (dwell time in s; the column's when not given)."""
        r = korvel_pb2.GrabImageRequest(beam=_code(_BEAMS, beam, "beam"), width=width, height=height,
                                        dwell_time=dwell_time or 0.0, frames=frames or 0)
        return _image(self._call(self._microscope.GrabImage, r))

    def grab_preview(self, *, beam: Code, width: int, height: int, dwell_time: Optional[float] = None,
                     frames: Optional[int] = None) -> Image:
        """An image as :meth:`grab_image` takes it, without taking a frame number (the page's live view)."""
        r = korvel_pb2.GrabImageRequest(beam=_code(_BEAMS, beam, "beam"), width=width, height=height,
                                        dwell_time=dwell_time or 0.0, frames=frames or 0)
        return _image(self._call(self._session.GrabPreview, r))

    # ---- Patterning ----

    def start_patterning(self, *, patterns: Iterable[Mapping[str, Any]], speed: float = 1.0) -> State:
        """Starts milling or depositing ``patterns`` (mappings with korvel.v1.Pattern's keys; shape,
        gas by name), ``speed`` times faster than real time."""
        r = korvel_pb2.StartPatterningRequest(patterns=[_pattern(p) for p in patterns], speed=speed)
        return self._call(self._microscope.StartPatterning, r)

    def stop_patterning(self) -> State:
        """Stops the patterning job."""
        return self._call(self._microscope.StopPatterning, korvel_pb2.EmptyRequest())

    def estimate_patterns(self, *, patterns: Iterable[Mapping[str, Any]]) -> List[Dict[str, Any]]:
        """Time and dose of each pattern with the ion column as it is set."""
        r = korvel_pb2.EstimatePatternsRequest(patterns=[_pattern(p) for p in patterns])
        return _json(self._call(self._session.EstimatePatterns, r))

    def application_files(self) -> List[Dict[str, Any]]:
        """The patterning application files and their parameters."""
        return _json(self._call(self._session.ApplicationFiles, korvel_pb2.EmptyRequest()))

    def fast_forward(self, *which: str) -> State:
        """Runs the named pending processes ("patterning", "stage", "needle", "gis_heating",
        "vacuum", "cryo"; all when none is named) to their end at once."""
        return self._call(self._microscope.FastForward, korvel_pb2.FastForwardRequest(which=list(which)))

    # ---- Specimen, machine and systems ----

    def set_samples(self, *, grid1: Mapping[str, Any], grid2: Mapping[str, Any], clear_edits: bool = False) -> State:
        """Loads the two grids: mappings with ``mesh``, ``film`` ("none", "continuous", "holey")
        and ``load`` ("empty", "cells", "tissue")."""
        def grid(g: Mapping[str, Any]) -> korvel_pb2.GridConfig:
            return korvel_pb2.GridConfig(mesh=int(g.get("mesh", 0)), film=_code(_FILMS, g.get("film"), "film"),
                                         load=_code(_LOADS, g.get("load"), "load"))
        r = korvel_pb2.SetSamplesRequest(samples=korvel_pb2.SpecimenConfig(grid1=grid(grid1), grid2=grid(grid2)),
                                         clear_edits=clear_edits)
        return self._call(self._microscope.SetSamples, r)

    def set_machine(self, *, preset: str = "", column_angle: float, sem_wd: float, fib_wd: float,
                    ion_source: str = "", tilt_min: float, tilt_max: float) -> State:
        """Sets the instrument's geometry (see :meth:`machine_presets`)."""
        machine = korvel_pb2.Machine(preset=preset, column_angle=column_angle, sem_wd=sem_wd, fib_wd=fib_wd,
                                     ion_source=ion_source, tilt_min=tilt_min, tilt_max=tilt_max)
        return self._call(self._microscope.SetMachine, korvel_pb2.SetMachineRequest(machine=machine))

    def machine_presets(self) -> List[Dict[str, Any]]:
        """The instrument presets and their geometry."""
        return _json(self._call(self._session.MachinePresets, korvel_pb2.EmptyRequest()))

    def chamber_layout(self) -> Dict[str, Any]:
        """Where the detectors, GIS needles and the manipulator sit in the chamber."""
        return _json(self._call(self._session.ChamberLayout, korvel_pb2.EmptyRequest()))

    def system(self, *, action: Code, n2_flow: Optional[float] = None, heat_exchanger_in: Optional[bool] = None,
               shield_in: Optional[bool] = None, refill_dewar: Optional[bool] = None) -> State:
        """A vacuum or cryo action: "pump", "vent", "sleep", "wake_up", "home_stage" or
        "set_cryo" (with its settings); or "take_over", which records that an instructor took
        the controls and changes nothing else."""
        r = _set(korvel_pb2.SystemRequest(action=_code(_SYSTEM, action, "action")), n2_flow=n2_flow,
                 heat_exchanger_in=heat_exchanger_in, shield_in=shield_in, refill_dewar=refill_dewar)
        return self._call(self._microscope.System, r)

    def set_gas(self, *, gas: Code, heat: Optional[bool] = None, insert: Optional[bool] = None,
                open: Optional[bool] = None, flow: Optional[float] = None,
                temperature: Optional[float] = None) -> State:
        """Changes one GIS port ("pt_dep", "c_dep", "w_dep", "ins_dep", "enh_etch"; °C)."""
        r = _set(korvel_pb2.SetGasRequest(gas=_code(_GASES, gas, "gas")), heat=heat, insert=insert, open=open,
                 flow=flow, temperature=temperature)
        return self._call(self._microscope.SetGas, r)

    def sputter_coat(self, *, seconds: float, current_ma: float) -> State:
        """Sputter-coats the specimen for ``seconds`` at ``current_ma`` milliamperes."""
        r = korvel_pb2.SputterCoatRequest(seconds=seconds, current_ma=current_ma)
        return self._call(self._microscope.SputterCoat, r)

    # ---- Needle ----

    def needle(self, *, action: Code, rotation: float = 0.0) -> State:
        """A manipulator action: "insert", "retract", "stop", "rotate" (to ``rotation`` rad),
        "lift_out", "place_down", "adaptor_on", "adaptor_off"."""
        r = korvel_pb2.NeedleRequest(action=_code(_NEEDLE, action, "action"), rotation=rotation)
        return self._call(self._microscope.Needle, r)

    def needle_move(self, *, x: Optional[float] = None, y: Optional[float] = None, z: Optional[float] = None,
                    relative: bool = False) -> State:
        """Moves the needle tip (m, chamber frame)."""
        r = _set(korvel_pb2.NeedleMoveRequest(relative=relative), x=x, y=y, z=z)
        return self._call(self._microscope.NeedleMove, r)

    # ---- Training ----

    def training_scenarios(self) -> List[Dict[str, Any]]:
        """The scenarios: id, title, task, hints and par time."""
        return _json(self._call(self._session.TrainingScenarios, korvel_pb2.EmptyRequest()))

    def training_start(self, *, id: str, seed: Optional[int] = None, difficulty: Optional[int] = None,
                       exam: Optional[bool] = None) -> State:
        """Starts a scenario (an id as :meth:`training_scenarios` lists them); the state is reset to
        its start, then the faults drawn from ``seed`` at ``difficulty`` (0, as built, to 3) are
        applied. The same seed and difficulty give the same start. ``exam=True`` starts an exam:
        no hints, a time limit, no restore, and its result saved when it ends (see
        :meth:`exam_results`). An exam under way ends and is saved first."""
        r = _set(korvel_pb2.TrainingStartRequest(id=id), seed=seed, difficulty=difficulty, exam=exam)
        return self._call(self._session.TrainingStart, r)

    def training_scenario_errors(self) -> List[Dict[str, Any]]:
        """The scenario files of the server's data folder that failed to load: "file", "message",
        "line" and "column" (0 where the message has no position)."""
        return _json(self._call(self._session.TrainingScenarioErrors, korvel_pb2.EmptyRequest()))

    def exam_results(self) -> List[str]:
        """The names of the saved exam results, for :meth:`training_verify`."""
        return _json(self._call(self._session.ExamResults, korvel_pb2.EmptyRequest()))

    def training_verify(self, *, name: str) -> Dict[str, Any]:
        """Re-checks a saved exam result by replaying it in a fresh simulator: "ok", the "reason"
        when it does not match (an edited result, another program version) and the recomputed
        "evaluation"."""
        return _json(self._call(self._session.TrainingVerify, korvel_pb2.NameRequest(name=name)))

    def training_debrief(self, *, recording: Union[Mapping[str, Any], str, None] = None) -> List[Dict[str, Any]]:
        """The markers on a recording's timeline (this session's when not given): "kind"
        ("refusal", "check" or "score"), "index" (the ``upto`` of :meth:`restore` that jumps
        there), "t" (s), "text", "ok" and "total"."""
        r = korvel_pb2.TrainingDebriefRequest()
        if recording is not None:
            r.recording = recording if isinstance(recording, str) else json.dumps(recording)
        return _json(self._call(self._session.TrainingDebrief, r))

    def training_status(self) -> Optional[Dict[str, Any]]:
        """The running scenario's checks and score ("evaluation" with "done" and "total"); None while none runs.
        While an exam runs only the checks' labels and pass marks come back ("withheld" says why)."""
        return _json(self._call(self._session.TrainingStatus, korvel_pb2.EmptyRequest()))

    def training_stop(self) -> None:
        """Stops the running scenario."""
        self._call(self._session.TrainingStop, korvel_pb2.EmptyRequest())

    def thinnest(self) -> Optional[Dict[str, Any]]:
        """The thinnest lamella under the electron column's cross: thickness (m), material and
        direction; None where there is none. Refused (:class:`Refused`) while an exam runs."""
        return _json(self._call(self._session.Thinnest, korvel_pb2.EmptyRequest()))

    # ---- Recordings ----

    def recording_current(self) -> Dict[str, Any]:
        """This session's recording so far."""
        return _json(self._call(self._session.RecordingCurrent, korvel_pb2.EmptyRequest()))

    def recording_save(self, *, name: str) -> str:
        """Saves the recording in the server's data folder; the file's path."""
        return _json(self._call(self._session.RecordingSave, korvel_pb2.NameRequest(name=name)))

    def recording_list(self) -> List[str]:
        """The saved recordings' names."""
        return _json(self._call(self._session.RecordingList, korvel_pb2.EmptyRequest()))

    def recording_load(self, *, name: str) -> Dict[str, Any]:
        """A saved recording."""
        return _json(self._call(self._session.RecordingLoad, korvel_pb2.NameRequest(name=name)))

    def restore(self, *, recording: Union[Mapping[str, Any], str], upto: Optional[int] = None) -> State:
        """Replays the first ``upto`` operations of a recording (all when not given) from a fresh instrument."""
        if upto is None:
            data = json.loads(recording) if isinstance(recording, str) else recording
            upto = len(data.get("ops", ()))
        text = recording if isinstance(recording, str) else json.dumps(recording)
        return self._call(self._session.Restore, korvel_pb2.RestoreRequest(recording=text, upto=upto))

    # ---- The page's saved lists ----

    def library_load(self, *, list: str) -> List[Any]:
        """A saved list of the page: "positions" or "pattern-sets"."""
        return _json(self._call(self._session.LibraryLoad, korvel_pb2.LibraryRequest(list=list)))

    def library_save(self, *, list: str, items: Sequence[Any]) -> None:
        """Replaces a saved list of the page."""
        r = korvel_pb2.LibrarySaveRequest(list=list, items=json.dumps(items))
        self._call(self._session.LibrarySave, r)

    # ---- Changes ----

    def watch(self) -> Watch:
        """The state now, then the state whenever it changes (at most 20 times a second, and
        always after a move, a mill or a fast-forward ends)::

            with scope.watch() as states:
                for state in states:
                    if not state.moving:
                        break
        """
        try:
            call = self._session.WatchState(korvel_pb2.EmptyRequest(), metadata=self._metadata)
        except grpc.RpcError as error:
            raise from_rpc_error(error) from None
        return Watch(call)


def connect(address: str, token: Token = None, tls: Tls = None, *, timeout: Optional[float] = 120.0) -> Microscope:
    """Connects to a Korvel server's gRPC address ("127.0.0.1:50051").

    Args:
        address: host and port.
        token: the server's access token, sent as ``authorization: Bearer <token>``.
        tls: None for plain TCP; True for TLS checked against the system's roots; the PEM of the
            certificate to trust (bytes, or a path to the file) for a server with its own.
        timeout: seconds each call may take.
    """
    if tls is None or tls is False:
        channel = grpc.insecure_channel(address)
    else:
        roots = None
        if isinstance(tls, bytes):
            roots = tls
        elif isinstance(tls, str):
            with open(tls, "rb") as f:
                roots = f.read()
        channel = grpc.secure_channel(address, grpc.ssl_channel_credentials(root_certificates=roots))
    return Microscope(channel, token=token, timeout=timeout)
