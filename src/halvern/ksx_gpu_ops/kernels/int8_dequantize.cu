
// Code times row scale, one thread per element. The global index is formed in
// 64 bits, so it never wraps for any grid allowed by the launch.
extern "C" __global__ void int8_dequantize(
    const signed char* __restrict__ input,
    const float* __restrict__ scales,
    float* __restrict__ output,
    const int rows,
    const int cols)
{
    const long long idx = (long long)blockIdx.x * blockDim.x + threadIdx.x;
    const long long total = (long long)rows * cols;
    if (idx >= total) return;
    output[idx] = (float)input[idx] * scales[idx / cols];
}
