// The kernel text int8_quantize.cu, compiled for the host.
#include "halvern/cuda_host/builtins.hpp"
#include "int8_quantize.cu"
