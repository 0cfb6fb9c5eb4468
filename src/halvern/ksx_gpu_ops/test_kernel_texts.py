"""The CUDA C kernel texts as CuPy will compile them: their declarations, and
the PTX that NVRTC makes of them with nothing but an architecture option."""
import re

import pytest

from testing.gpu_fixtures import KERNEL_NAMES, kernel_text
from testing.nvrtc import CompileError, compile_to_ptx, entry_parameters, unrounded_products_feeding_sums

PARAMETERS = {
    "int8_quantize": ["const float* __restrict__ input", "signed char* __restrict__ output",
                      "float* __restrict__ scales", "const int rows", "const int cols"],
    "int8_dequantize": ["const signed char* __restrict__ input", "const float* __restrict__ scales",
                        "float* __restrict__ output", "const int rows", "const int cols"],
    "grad_compress": ["const float* __restrict__ grad", "unsigned char* __restrict__ packed_signs",
                      "float* __restrict__ scales", "const int n_elements", "const int group_size"],
    "fused_update": ["signed char* __restrict__ weight_int8", "float* __restrict__ weight_scale",
                     "const float* __restrict__ grad_scales", "const unsigned char* __restrict__ grad_signs",
                     "signed char* __restrict__ prev_signs", "float* __restrict__ variance", "const int rows",
                     "const int cols", "const int group_size", "const float lr", "const float sign_boost",
                     "const float sign_brake", "const float var_beta", "const float var_eps"],
}
PTX_KIND = {"*": ".u64", "int": ".u32", "float": ".f32"}


def ptx_kind(declaration):
    return PTX_KIND["*" if "*" in declaration else declaration.split()[-2]]


@pytest.fixture(scope="module")
def ptx():
    return {name: compile_to_ptx(kernel_text(name), f"{name}.cu") for name in KERNEL_NAMES}


@pytest.mark.parametrize("name", KERNEL_NAMES)
def test_text_declares_one_plain_entry_with_the_documented_parameters(name):
    text = kernel_text(name)
    assert text.startswith("\n") and "#include" not in text
    entries = re.findall(r'extern "C" __global__ void (\w+)\(([^)]*)\)', text)
    assert [e[0] for e in entries] == [name]
    declared = [" ".join(p.split()) for p in entries[0][1].split(",")]
    assert declared == PARAMETERS[name]
    assert "extern __shared__" not in text  # static shared memory only


@pytest.mark.parametrize("name", KERNEL_NAMES)
def test_ptx_has_the_unmangled_entry_and_its_parameter_kinds(ptx, name):
    assert entry_parameters(ptx[name], name) == [ptx_kind(p) for p in PARAMETERS[name]]
    assert len(re.findall(r"\.entry ", ptx[name])) == 1


def arithmetic_faults(code):
    return [name for name, found in [
        ("f64", ".f64" in code),
        ("rcp", bool(re.search(r"\brcp\.", code))),
        ("fma", bool(re.search(r"\bfma\.", code))),
        ("unrounded product and sum", bool(unrounded_products_feeding_sums(code))),
    ] if found]


@pytest.mark.parametrize("name", KERNEL_NAMES)
def test_ptx_arithmetic_is_single_precision_with_true_divisions_and_no_fused_products(ptx, name):
    assert arithmetic_faults(ptx[name]) == []
    assert not re.search(r"\bmad\.[a-z0-9.]*f32", ptx[name])


def test_divisions_and_roots_are_ieee_rounded(ptx):
    assert "div.rn.f32" in ptx["int8_quantize"] and "div.rn.f32" in ptx["fused_update"]
    assert "sqrt.rn.f32" in ptx["fused_update"] and "cvt.rni.s32.f32" in ptx["fused_update"]


@pytest.mark.parametrize("body, caught", [
    ("o[0] = a * b + c;", "fma"),
    ("o[0] = (1.0 - a) * b * c;", "f64"),
    ("o[0] = a * (1.0f / b);", "rcp"),
    ("o[0] = 1.0 - a * b;", "unrounded product and sum"),  # left for ptxas to fuse
    ("o[0] = __fadd_rn(__fmul_rn(a, b), c);", None),
])
def test_the_checks_catch_what_they_look_for(body, caught):
    code = compile_to_ptx('extern "C" __global__ void k(float* o, const float a, const float b, const float c) { '
                          + body + " }")
    assert arithmetic_faults(code) == ([caught] if caught else [])


def test_a_broken_text_is_a_compile_error():
    with pytest.raises(CompileError, match="error"):
        compile_to_ptx('extern "C" __global__ void k(float* o) { o[0] = undefined_name; }')
