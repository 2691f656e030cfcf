"""The module's surface: entry point, attributes, exception classes, class objects."""

import ctypes
import shutil
import subprocess
import weakref

import pytest

import kvharbor
from conftest import run_python

# Every name the module adds, in the order it adds them.
CLASSES = ["HarborEngine", "EngineRpcClient", "PyLoadState", "TransferEngine"]
EXPECTED_ORDER = CLASSES + ["KvHarborError", "KvHarborServiceError", "KvHarborBusinessError"]


def test_all_lists_the_attributes_in_their_fixed_order():
    assert kvharbor.__all__ == EXPECTED_ORDER
    for name in EXPECTED_ORDER:
        assert hasattr(kvharbor, name), name
    module_attrs = [name for name in vars(kvharbor) if name in EXPECTED_ORDER]
    assert module_attrs == EXPECTED_ORDER


def test_docstring_has_two_lines_naming_the_module():
    lines = kvharbor.__doc__.split("\n")
    assert len(lines) == 2
    assert "extension module" in lines[0]
    assert '"kvharbor"' in lines[1] and "from kvharbor import HarborEngine" in lines[1]


def test_exception_hierarchy():
    base = kvharbor.KvHarborError
    service, business = kvharbor.KvHarborServiceError, kvharbor.KvHarborBusinessError
    assert service.__mro__ == (service, base, Exception, BaseException, object)
    assert business.__mro__ == (business, base, Exception, BaseException, object)
    assert not issubclass(service, business) and not issubclass(business, service)
    for cls, name in [(base, "KvHarborError"), (service, "KvHarborServiceError"),
                      (business, "KvHarborBusinessError")]:
        assert cls.__module__ == "kvharbor"
        assert cls.__name__ == name
        assert cls.__doc__ is None
    with pytest.raises(base) as caught:
        raise service("x")
    assert str(caught.value) == "x" and caught.value.args == ("x",)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_plain_objects(name):
    cls = getattr(kvharbor, name)
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_instances_have_no_dict_and_no_weak_references():
    state = kvharbor.PyLoadState()
    assert not hasattr(state, "__dict__")
    with pytest.raises(AttributeError):
        state.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(state)


def test_a_second_init_returns_the_same_module(module_path):
    init = ctypes.PyDLL(str(module_path)).PyInit_kvharbor
    init.restype = ctypes.py_object
    assert init() is kvharbor


def test_reimport_after_removal_gives_the_same_module():
    result = run_python("import sys, kvharbor\n"
                        "first = kvharbor\n"
                        "del sys.modules['kvharbor']\n"
                        "import kvharbor\n"
                        "assert kvharbor is first\n")
    assert result.returncode == 0, result.stderr


def test_a_second_interpreter_cannot_import_the_module():
    result = run_python("import kvharbor, _xxsubinterpreters as interpreters\n"
                        "sub = interpreters.create()\n"
                        "try:\n"
                        "    interpreters.run_string(sub, 'import kvharbor')\n"
                        "except interpreters.RunFailedError as e:\n"
                        "    print(e)\n")
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout
    assert "kvharbor cannot be initialized in more than one interpreter" in result.stdout


def test_the_module_exports_only_its_entry_point(module_path):
    nm = shutil.which("nm")
    assert nm, "binutils' nm is needed to read the dynamic symbol table"
    out = subprocess.run([nm, "-D", "--defined-only", str(module_path)], check=True,
                         capture_output=True, text=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_kvharbor"]


def test_import_sets_up_logging_once_without_writing_anything():
    result = run_python("import kvharbor, importlib; kvharbor.PyLoadState()",
                        env={"KVHARBOR_LOG": "trace"})
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
