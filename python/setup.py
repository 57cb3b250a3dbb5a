"""Builds the `gyrovane` package: the pure-Python layer and the `gyrovane._gyrovane` extension.

The extension is compiled here from the project's own C++ sources, found beside this folder, so
the package and the command-line host always run the same control, links and simulated sensor.
Which files make up each library, the warning flags and the version are read from the CMake
files, so there is one list of each.
"""

from __future__ import annotations

import os
import re
import sys
import threading
import time
from pathlib import Path

from pybind11.setup_helpers import (
    ParallelCompile,
    Pybind11Extension,
    build_ext,
    naive_recompile,
    no_recompile,
)
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
GENERATED = HERE / "build" / "generated"
# Compiler processes at once unless GYROVANE_BUILD_JOBS says otherwise.
BUILD_JOBS = 2
PROGRESS_MARK = "gyrovane-build:"

# The libraries of the C++ tree the extension needs, by CMake target: the core and the sensor
# layer that every host stands on, the client of a daemon that owns sensors, and the analysis (the Allan deviation) with the sensor
# profiles it stands on.
CORE_TARGETS = [
    "gyrovane_core",
    "gyrovane_timing",
    "gyrovane_sim",
    "gyrovane_links",
    "gyrovane_capture",
    "gyrovane_sensor",
    "gyrovane_profile",
    "gyrovane_analysis",
    "gyrovane_remote",
    "gyrovane_text",
]


def cmake_text() -> list[tuple[Path, str]]:
    """Each CMakeLists.txt of the libraries, with its folder and without its comments."""
    parts = []
    for path in [ROOT / "CMakeLists.txt", ROOT / "link" / "CMakeLists.txt",
                 ROOT / "capture" / "CMakeLists.txt", ROOT / "sensor" / "CMakeLists.txt",
                 ROOT / "profile" / "CMakeLists.txt", ROOT / "analysis" / "CMakeLists.txt",
                 ROOT / "remote" / "CMakeLists.txt"]:
        text = path.read_text(encoding="utf-8")
        parts.append((path.parent, re.sub(r"#[^\n]*", "", text)))
    return parts


def target_sources(target: str) -> list[str]:
    """The .cpp files CMake builds into `target` on Linux, as absolute paths."""
    found: list[str] = []
    for folder, text in cmake_text():
        for call in re.finditer(
            r"(?:add_library|target_sources)\(\s*" + re.escape(target) + r"\s+([^)]*)\)", text
        ):
            for token in call.group(1).split():
                if token.endswith(".cpp"):
                    found.append(str((folder / token).resolve()))
    if not found:
        raise RuntimeError(f"no sources of {target} found in the CMake files")
    return found


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*Gyrovane\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project VERSION in CMakeLists.txt")
    return match.group(1)


def warning_flags() -> list[str]:
    """The flags that make warnings errors in every build of the project's own code."""
    text = (ROOT / "cmake" / "Warnings.cmake").read_text(encoding="utf-8")
    match = re.search(r"else\(\)\s*target_compile_options\(gyrovane_warnings INTERFACE([^)]*)\)",
                      text)
    if not match:
        raise RuntimeError("no warning flags in cmake/Warnings.cmake")
    return match.group(1).split()


def write_version_header(version: str) -> None:
    """about/version.h, as CMake's configure_file makes it."""
    major, minor, patch = (version.split(".") + ["0", "0"])[:3]
    text = (ROOT / "about" / "version.h.in").read_text(encoding="utf-8")
    values = {
        "GYROVANE_TITLE": "Gyrovane",
        "PROJECT_VERSION_MAJOR": major,
        "PROJECT_VERSION_MINOR": minor,
        "PROJECT_VERSION_PATCH": patch,
        "PROJECT_VERSION": version,
    }
    text = re.sub(r"@(\w+)@", lambda m: values[m.group(1)], text)
    out = GENERATED / "about" / "version.h"
    out.parent.mkdir(parents=True, exist_ok=True)
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


def progress(text: str) -> None:
    """A line of the build's progress, marked so that scripts/python-venv.sh can show it alone
    while pip keeps the rest of the compiler's output to itself."""
    print(f"{PROGRESS_MARK} {text}", file=sys.stderr, flush=True)


class BuildExt(build_ext):
    """Puts Python's and pybind11's headers on the system include path, so the project's
    warning flags apply to its own code only, and tells each C++ file as it is compiled: the
    extension is a few dozen files, minutes of work on a small machine."""

    def build_extensions(self) -> None:
        import sysconfig

        import pybind11

        system = [pybind11.get_include(), sysconfig.get_paths()["include"]]
        for ext in self.extensions:
            ext.include_dirs = [d for d in ext.include_dirs if d not in system]
            ext.extra_compile_args = [arg for d in system for arg in ("-isystem", d)] + list(
                ext.extra_compile_args
            )
        total = sum(len(ext.sources) for ext in self.extensions)
        jobs = os.environ.get("GYROVANE_BUILD_JOBS", str(BUILD_JOBS))
        progress(f"compiling the extension: {total} C++ files, {jobs} at a time "
                 "(GYROVANE_BUILD_JOBS)")
        started = time.monotonic()
        done = 0
        lock = threading.Lock()
        compile_one = self.compiler._compile  # type: ignore[attr-defined]

        def compile_with_progress(obj: str, src: str, *args: object) -> None:
            nonlocal done
            compile_one(obj, src, *args)
            with lock:
                done += 1
                elapsed = int(time.monotonic() - started)
                name = os.path.relpath(src, ROOT)
                progress(f"[{done}/{total}] {elapsed // 60}:{elapsed % 60:02} {name}")

        self.compiler._compile = compile_with_progress  # type: ignore[attr-defined]
        super().build_extensions()
        elapsed = int(time.monotonic() - started)
        progress(f"the extension is built and linked in {elapsed // 60}:{elapsed % 60:02}")


def libnats_flags() -> tuple[list[str], list[str]] | None:
    """Debian's libnats (libnats-dev) through pkg-config: its compile and link flags, or None
    where it is not installed (then ``gyrovane.pull`` says so when called)."""
    import shutil
    import subprocess

    if shutil.which("pkg-config") is None:
        return None
    try:
        cflags = subprocess.run(["pkg-config", "--cflags", "libnats"], check=True,
                                capture_output=True, text=True).stdout.split()
        libs = subprocess.run(["pkg-config", "--libs", "libnats"], check=True,
                              capture_output=True, text=True).stdout.split()
    except subprocess.CalledProcessError:
        return None
    return cflags, libs


# The fleet library's pull reader and what it reads with (the batch payload, the subjects, the
# connection), without the publisher and its spool: the package only reads a stream back.
FLEET_PULL_SOURCES = ["batch_payload.cpp", "pull_reader.cpp", "subjects.cpp", "jetstream_pull.cpp",
                      "nats_connection.cpp"]

VERSION = project_version()
write_version_header(VERSION)

sources = sorted(str(p) for p in (HERE / "src").glob("*.cpp"))
for target in CORE_TARGETS:
    sources += target_sources(target)
NATS = libnats_flags()
macros = [("FMT_HEADER_ONLY", "1"), ("GYROVANE_VERSION_TEXT", f'"{VERSION}"'),
          ("TOML_HEADER_ONLY", "0"), ("TOML_SHARED_LIB", "1")]
nats_compile: list[str] = []
nats_link: list[str] = []
if NATS is not None:
    sources += [str(ROOT / "fleet" / name) for name in FLEET_PULL_SOURCES]
    macros.append(("GYROVANE_HAVE_LIBNATS", "1"))
    nats_compile, nats_link = NATS

extension = Pybind11Extension(
    "gyrovane._gyrovane",
    sources,
    cxx_std=20,
    include_dirs=[str(ROOT), str(GENERATED)],
    # toml++ as Debian builds it: a shared library, as its CMake package links it.
    define_macros=macros,
    # The Allan deviation's inner loop is vectorised by OpenMP's simd directive (no runtime).
    extra_compile_args=warning_flags() + ["-O2", "-fopenmp-simd"] + nats_compile,
    libraries=["dl", "tomlplusplus"],
    extra_link_args=nats_link,
)

# GYROVANE_INCREMENTAL=1 recompiles only the .cpp files newer than their objects: quick while
# working on one file, but blind to header changes, so never the default.
ParallelCompile(
    "GYROVANE_BUILD_JOBS",
    default=BUILD_JOBS,
    needs_recompile=naive_recompile if os.environ.get("GYROVANE_INCREMENTAL") == "1" else no_recompile,
).install()

setup(
    name="gyrovane",
    version=VERSION,
    description="Streams a six-axis inertial sensor into NumPy arrays",
    packages=["gyrovane"],
    package_dir={"": "."},
    package_data={"gyrovane": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    cmdclass={"build_ext": BuildExt},
    python_requires=">=3.9",
    install_requires=["numpy"],
    zip_safe=False,
)
