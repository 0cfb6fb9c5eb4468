
// One element-wise step on int8 weights: decode the sign gradient, apply sign
// momentum and variance normalisation, re-quantise with the unchanged row scale.
// Products and sums are written as _rn intrinsics so that nothing is fused into
// a multiply-add; the order is the one stated, left to right.
extern "C" __global__ void fused_update(
    signed char* __restrict__ weight_int8,
    float* __restrict__ weight_scale,
    const float* __restrict__ grad_scales,
    const unsigned char* __restrict__ grad_signs,
    signed char* __restrict__ prev_signs,
    float* __restrict__ variance,
    const int rows,
    const int cols,
    const int group_size,
    const float lr,
    const float sign_boost,
    const float sign_brake,
    const float var_beta,
    const float var_eps)
{
    const long long idx = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    const long long total = (long long)rows * cols;
    if (idx >= total) return;
    const long long row = idx / cols;

    const int grad_sign = ((grad_signs[idx >> 3] >> (int)(idx & 7)) & 1) ? 1 : -1;
    const float grad = __fmul_rn((float)grad_sign, grad_scales[idx / group_size]);

    const float mult = grad_sign == (int)prev_signs[idx] ? sign_boost : sign_brake;
    prev_signs[idx] = (signed char)grad_sign;

    const float var = __fadd_rn(__fmul_rn(var_beta, variance[idx]),
                                __fmul_rn(__fmul_rn(__fsub_rn(1.0f, var_beta), grad), grad));
    variance[idx] = var;
    const float grad_norm = grad / __fadd_rn(sqrtf(var), var_eps);

    const float w_scale = weight_scale[row];
    float weight = __fmul_rn((float)weight_int8[idx], w_scale);
    weight = __fsub_rn(weight, __fmul_rn(__fmul_rn(lr, mult), grad_norm));
    int q = __float2int_rn(weight / w_scale);
    q = min(max(q, -127), 127);
    weight_int8[idx] = (signed char)q;
}
