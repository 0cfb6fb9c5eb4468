// The kernel texts of halvern.ksx_gpu_ops, compiled for the host after builtins.hpp.
#pragma once

extern "C" {
// With C linkage a symbol carries no parameter types, and the host_*.cpp files do not include this
// header, so a signature here that differs from its kernel text is not diagnosed when compiling or
// linking.
void int8_quantize(const float* input, signed char* output, float* scales, int rows, int cols);
void int8_dequantize(const signed char* input, const float* scales, float* output, int rows, int cols);
void grad_compress(const float* grad, unsigned char* packed_signs, float* scales, int n_elements, int group_size);
void fused_update(signed char* weight_int8, float* weight_scale, const float* grad_scales,
                  const unsigned char* grad_signs, signed char* prev_signs, float* variance, int rows, int cols,
                  int group_size, float lr, float sign_boost, float sign_brake, float var_beta, float var_eps);
}
