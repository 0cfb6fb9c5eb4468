// The kernel text fused_update.cu, compiled for the host.
#include "halvern/cuda_host/builtins.hpp"
#include "fused_update.cu"
