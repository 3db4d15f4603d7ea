"""The built library: its dynamic symbol table."""

from __future__ import annotations

import shlex
import shutil
import subprocess
from pathlib import Path

import pytest


def defined_dynamic_symbols(library: Path) -> list[tuple[str, str]]:
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", str(library)],
                             capture_output=True, text=True, check=True).stdout
    return [(fields[-2], fields[-1]) for fields in (line.split() for line in listing.splitlines())
            if fields]


def linked_without_the_version_script(library: Path, out: Path) -> Path:
    """The library linked again as its build links it, but without the
    version script: as a linker that takes none (macOS's, Windows') links it."""
    build = library.parent
    ninja = shutil.which("ninja")
    if ninja is None or not (build / "build.ninja").is_file():
        pytest.skip("the library does not come from a ninja build tree")
    commands = subprocess.run([ninja, "-C", str(build), "-t", "commands", library.name],
                              capture_output=True, text=True, check=True).stdout
    link = shlex.split(commands.splitlines()[-1])
    if "--coverage" in link or "-fprofile-arcs" in link:
        # gcc's coverage runtime (libgcov) keeps its own symbols visible without the script;
        # only the coverage build links it, and no user gets that build.
        pytest.skip("the coverage build links gcc's coverage runtime")
    assert link[link.index("-o") + 1] == library.name
    link[link.index("-o") + 1] = str(out)
    link = [arg for arg in link if not arg.startswith("-Wl,--version-script")]
    subprocess.run(link, cwd=build, capture_output=True, text=True, check=True)
    return out


@pytest.mark.parametrize("version_script", [True, False], ids=["as_built", "without_version_script"])
def test_library_exports_only_the_module_init_function(module, version_script, tmp_path):
    library = Path(module.__file__).resolve()
    if not version_script:
        # Hidden visibility alone must keep everything else in: that is all
        # a build whose linker takes no version script has.
        library = linked_without_the_version_script(library, tmp_path / library.name)
    assert defined_dynamic_symbols(library) == [("T", "PyInit_plot_language")]
