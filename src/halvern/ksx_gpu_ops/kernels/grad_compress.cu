
// Group-wise gradient compression: one block per group; the scale is the mean
// |value| over the group's real count, and one sign bit per value (1 for >= 0),
// least significant bit first, padding bits 0.
//
// Summation order: each thread adds its values in index order (start + thread,
// then in steps of the block size), the lanes of each warp combine pairwise at
// distances 16, 8, 4, 2, 1, and thread 0 adds the warp sums in warp order.
//
// Group count and group end are formed so that nothing wraps for any count up
// to 2^31 - 1: n / g + (n % g != 0) groups, end = start + min(g, n - start).
extern "C" __global__ void grad_compress(
    const float* __restrict__ grad,
    unsigned char* __restrict__ packed_signs,
    float* __restrict__ scales,
    const int n_elements,
    const int group_size)
{
    __shared__ float warp_sum[32];

    const long long n = n_elements;
    const long long g = group_size;
    const long long n_groups = n / g + (n % g != 0 ? 1 : 0);
    const long long group = blockIdx.x;
    if (group >= n_groups) return;
    const long long start = group * g;
    const long long end = start + min(g, n - start);

    float sum = 0.0f;
    for (long long i = start + threadIdx.x; i < end; i += blockDim.x) {
        sum += fabsf(grad[i]);
    }

    const unsigned int lane = threadIdx.x & 31u;
    const unsigned int warp_first = threadIdx.x - lane;
    const unsigned int lanes = min(blockDim.x - warp_first, 32u);
    const unsigned int mask = lanes == 32u ? 0xffffffffu : (1u << lanes) - 1u;
    for (unsigned int offset = 16u; offset > 0u; offset >>= 1) {
        const float other = __shfl_down_sync(mask, sum, offset);
        if (lane + offset < lanes) sum += other;
    }
    if (lane == 0u) warp_sum[threadIdx.x >> 5] = sum;
    __syncthreads();

    if (threadIdx.x == 0u) {
        const unsigned int warps = (blockDim.x + 31u) >> 5;
        float total = warp_sum[0];
        for (unsigned int w = 1u; w < warps; ++w) total += warp_sum[w];
        scales[group] = total / (float)(int)(end - start);
    }

    const long long bytes_per_group = (g + 7) / 8;
    const long long byte_start = group * bytes_per_group;
    for (long long b = threadIdx.x; b < bytes_per_group; b += blockDim.x) {
        unsigned int byte = 0u;
        for (int k = 0; k < 8; ++k) {
            const long long idx = start + 8 * b + k;
            if (idx < end && grad[idx] >= 0.0f) byte |= 1u << k;
        }
        packed_signs[byte_start + b] = (unsigned char)byte;
    }
}
