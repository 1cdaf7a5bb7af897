"""A source build where pkg-config finds no PCRE2 stops at configure with the
names of the packages to install, not with pkg-config's bare complaint."""

import os
import shutil
import subprocess

import pytest

from testdata import ROOT


def test_missing_pcre2_names_the_packages(tmp_path):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake")
    env = dict(os.environ, PKG_CONFIG_LIBDIR=str(tmp_path / "empty"), PKG_CONFIG_PATH="")
    done = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DVANTREL_BUILD_MODULE=OFF"],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    for package in ("libpcre2-dev", "pcre2-devel", "pkg-config"):
        assert package in message, message
