"""Builds the korvel package with its gRPC stubs, generated from rpc/*.proto at build time."""

import atexit
import pathlib
import shutil
import sys
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import generate_stubs  # noqa: E402


class BuildWithStubs(build_py):
    """The ordinary build, plus korvel/_pb generated into the build folder."""

    def run(self):
        super().run()
        generate_stubs.generate(pathlib.Path(self.build_lib))


# The build's files (build/, korvel.egg-info) go to a folder of their own outside the checkout,
# removed when the build ends: installing from ./clients/python leaves the tree as it was.
OUTSIDE = pathlib.Path(tempfile.mkdtemp(prefix="korvel-client-build-"))
atexit.register(shutil.rmtree, OUTSIDE, ignore_errors=True)

setup(
    cmdclass={"build_py": BuildWithStubs},
    options={"build": {"build_base": str(OUTSIDE / "build")}, "egg_info": {"egg_base": str(OUTSIDE)}},
)
