// The kernel text grad_compress.cu, compiled for the host.
#include "halvern/cuda_host/builtins.hpp"
#include "grad_compress.cu"
