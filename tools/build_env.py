"""A build variant's own interpreter: a venv in which ``src.gui.plot_language``
and the compiled translations are those of one build tree.

usage: PYTHON tools/build_env.py CHECKOUT BUILD [ENV]

``src`` and ``src.gui`` are regular packages, so of two folders that each
hold a ``src`` the first on ``sys.path`` hides the other. Nothing built is
put into the checkout instead: BUILD/gui holds links to what the build made
for ``src.gui`` (the library, ``i18n/gui_*.qm``), laid out as an install lays
them out, and the venv BUILD/env (PYTHON's, with the system's site packages)
(or ENV) gets a ``.pth`` file that puts ``Finder`` first on ``sys.meta_path``. It takes
``src`` and ``src.gui`` from CHECKOUT, whatever else is on the path, with
BUILD/gui ahead of the checkout's folder on ``src.gui.__path__``: the library
is found there, every Python module in the checkout, and translations.py
takes the first ``i18n`` folder on that path. Every interpreter started
from the venv, children through ``sys.executable`` included, finds them so,
whatever their environment says; each variant has its own venv, so variants
run side by side in one checkout.

This file is copied into the venv as the module that the ``.pth`` file imports.
"""

import os
import sys
from importlib.machinery import ModuleSpec, PathFinder

MODULE = "_plot_language_build"


class Finder:
    """Finds ``src`` and ``src.gui`` in the checkout, the build's folder
    first on ``src.gui``'s path; every other name is left to the others."""

    def __init__(self, checkout: str, package: str) -> None:
        self.checkout = checkout
        self.package = package

    def find_spec(self, name: str, path: list[str] | None = None,
                  target: object = None) -> ModuleSpec | None:
        if name == "src":
            return PathFinder.find_spec(name, [self.checkout])
        if name == "src.gui":
            spec = PathFinder.find_spec(name, [os.path.join(self.checkout, "src")])
            if spec is not None and spec.submodule_search_locations is not None:
                spec.submodule_search_locations.insert(0, self.package)
            return spec
        return None

    def invalidate_caches(self) -> None:
        pass


def install(checkout: str, package: str) -> None:
    """Puts the finder first on ``sys.meta_path`` (the ``.pth`` file's line)."""
    sys.meta_path.insert(0, Finder(checkout, package))


def _write(path: str, text: str) -> None:
    # Replaced whole, so that an interpreter starting meanwhile reads the old
    # file or the new one, never half of one.
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return
    except FileNotFoundError:
        pass
    temporary = f"{path}.{os.getpid()}"
    with open(temporary, "w", encoding="utf-8") as new:
        new.write(text)
    os.replace(temporary, path)


def _link(target: str, link: str) -> None:
    temporary = f"{link}.{os.getpid()}"
    os.symlink(os.path.relpath(target, os.path.dirname(link)), temporary)
    os.replace(temporary, link)


def lay_out(build: str) -> str:
    """BUILD/gui: links to the build's library and compiled translations."""
    package = os.path.join(build, "gui")
    os.makedirs(os.path.join(package, "i18n"), exist_ok=True)
    for name in os.listdir(build):
        if name.startswith("plot_language.") and name.endswith(".so"):
            _link(os.path.join(build, name), os.path.join(package, name))
        elif name.startswith("gui_") and name.endswith(".qm"):
            _link(os.path.join(build, name), os.path.join(package, "i18n", name))
    return package


def make_env(env: str, checkout: str, package: str) -> None:
    """The venv ``env`` of this interpreter, with the finder installed in it."""
    if not os.path.exists(os.path.join(env, "pyvenv.cfg")):
        import venv

        venv.EnvBuilder(system_site_packages=True, symlinks=True, with_pip=False).create(env)
    import sysconfig

    site = sysconfig.get_path("purelib", scheme="venv", vars={"base": env, "platbase": env})
    with open(__file__, encoding="utf-8") as source:
        _write(os.path.join(site, f"{MODULE}.py"), source.read())
    _write(os.path.join(site, f"{MODULE}.pth"),
           f"import {MODULE}; {MODULE}.install({checkout!r}, {package!r})\n")


def main(argv: list[str]) -> int:
    if len(argv) not in (2, 3):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    checkout, build = (os.path.abspath(arg) for arg in argv[:2])
    env = os.path.abspath(argv[2]) if len(argv) == 3 else os.path.join(build, "env")
    make_env(env, checkout, lay_out(build))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
