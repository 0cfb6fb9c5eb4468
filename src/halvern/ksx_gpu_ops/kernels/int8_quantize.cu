
// Row-wise int8 quantisation: one block per row, scale = row |max| / 127 + 1e-10.
// Counts are 32-bit, but every index is formed in 64 bits so that no count up
// to 2^31 - 1 wraps, whatever the grid and block sizes.
extern "C" __global__ void int8_quantize(
    const float* __restrict__ input,
    signed char* __restrict__ output,
    float* __restrict__ scales,
    const int rows,
    const int cols)
{
    __shared__ float warp_max[32];
    __shared__ float shared_scale;

    const long long row = blockIdx.x;
    if (row >= rows) return;
    const long long base = row * cols;

    // A NaN never replaces the maximum: the comparison is strict.
    float max_val = 0.0f;
    for (long long c = threadIdx.x; c < cols; c += blockDim.x) {
        const float v = fabsf(input[base + c]);
        if (v > max_val) max_val = v;
    }

    // Within the warp, over the lanes that exist (the last warp may be partial);
    // a value shuffled from a lane outside the mask is never used.
    const unsigned int lane = threadIdx.x & 31u;
    const unsigned int warp_first = threadIdx.x - lane;
    const unsigned int lanes = min(blockDim.x - warp_first, 32u);
    const unsigned int mask = lanes == 32u ? 0xffffffffu : (1u << lanes) - 1u;
    for (unsigned int offset = 16u; offset > 0u; offset >>= 1) {
        const float other = __shfl_down_sync(mask, max_val, offset);
        if (lane + offset < lanes && other > max_val) max_val = other;
    }
    if (lane == 0u) warp_max[threadIdx.x >> 5] = max_val;
    __syncthreads();

    if (threadIdx.x == 0u) {
        const unsigned int warps = (blockDim.x + 31u) >> 5;
        float row_max = warp_max[0];
        for (unsigned int w = 1u; w < warps; ++w) {
            if (warp_max[w] > row_max) row_max = warp_max[w];
        }
        const float row_scale = row_max / 127.0f + 1e-10f;
        shared_scale = row_scale;
        scales[row] = row_scale;
    }
    __syncthreads();

    const float row_scale = shared_scale;
    for (long long c = threadIdx.x; c < cols; c += blockDim.x) {
        int q = __float2int_rn(input[base + c] / row_scale);
        q = min(max(q, -127), 127);
        output[base + c] = (signed char)q;
    }
}
