"""The release build, as scripts/release and verify-release both run it: the
package target of a checked-out tree, for i686, without tests, with every
setting that decides the zip given each time."""
import os
import re

from floor import contract


def configure_command(tree, build, python, settings):
    return ["cmake", "-S", tree, "-B", build, f"-DCMAKE_TOOLCHAIN_FILE={tree}/cmake/mingw-i686.cmake",
            "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DQLOOKUP_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={python}",
            *settings]


def package_command(build):
    return ["cmake", "--build", build, "--target", "package", "-j", str(os.cpu_count() or 1)]


def release_env(env, *also):
    """env less what would change the release's bytes: its time is its
    commit's, whatever the calling shell says."""
    return {key: value for key, value in env.items() if key not in ("SOURCE_DATE_EPOCH", *also)}


def made_zip(build):
    """The zip the build made, for the version it was configured with (a
    build folder may hold an older version's too); "" when there is none."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
            version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", cache.read(), re.M)
    except OSError:
        return ""
    made = os.path.join(build, contract.zip_name(version.group(1))) if version else ""
    return made if made and os.path.isfile(made) and not os.path.islink(made) else ""
