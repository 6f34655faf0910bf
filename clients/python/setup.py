"""Builds the korvel package with its gRPC stubs, generated from rpc/*.proto at build time."""

import pathlib
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import generate_stubs  # noqa: E402


class BuildWithStubs(build_py):
    """The ordinary build, plus korvel/_pb generated into the build folder."""

    def run(self):
        super().run()
        generate_stubs.generate(pathlib.Path(self.build_lib))


setup(cmdclass={"build_py": BuildWithStubs})
