import os
import shutil
import subprocess

import pytest

from orvane.mod.tradeapi.ctp import sysinfo_probe

COMPILER = shutil.which("c++") or shutil.which("g++")

# Collectors interposed ahead of the library beside the module, each with the
# vendor's entry point: (body, expected result).
COLLECTORS = {
    "untouched": ("", b""),
    "zero_inside": ('std::memcpy(b, "ab\\0cd", 6);', b"ab"),
    "full": ("std::memset(b, 'x', 344);", b"x" * 344),
    "length_given": ('std::snprintf(b, 16, "%d", n);', b"344"),
}


def test_stand_in_collector_is_found_beside_the_module():
    info = sysinfo_probe.get_system_info()
    assert isinstance(info, bytes) and info.startswith(b"os=") and b"\x00" not in info
    assert sysinfo_probe.get_system_info.__doc__.startswith("get_system_info() -> bytes")
    assert "CTP_GetSystemInfo" in sysinfo_probe.get_system_info.__doc__
    with pytest.raises(TypeError):
        sysinfo_probe.get_system_info(1)


def _preload(lib):
    # After whatever the run preloads already (a sanitizer runtime must stay first).
    before = os.environ.get("LD_PRELOAD")
    return str(lib) if not before else before + ":" + str(lib)


@pytest.mark.skipif(COMPILER is None, reason="needs a C++ compiler to build the collectors")
@pytest.mark.parametrize("name", sorted(COLLECTORS))
def test_interposed_collector(name, tmp_path, run_fresh):
    body, expected = COLLECTORS[name]
    src = tmp_path / "collector.cpp"
    src.write_text("#include <cstdio>\n#include <cstring>\n"
                   "int CTP_GetSystemInfo(char* b, int& n) { %s return 0; }\n" % body)
    lib = tmp_path / "libcollector.so"
    subprocess.run([COMPILER, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True, timeout=60)
    proc = run_fresh("""
        from orvane.mod.tradeapi.ctp import sysinfo_probe
        print(sysinfo_probe.get_system_info().hex())
    """, env={"LD_PRELOAD": _preload(lib)})
    assert bytes.fromhex(proc.stdout.strip()) == expected
