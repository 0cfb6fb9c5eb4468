"""Plain versions of the arithmetic of halvern's modules, in NumPy and torch.

Each states its steps the straightforward way and in the order they must
happen, independently of the extension modules. The tests compare the modules
with them bit for bit and the benchmarks time them as the baseline:

- `gradient`: the gradient code and the compensated mean (NumPy).
- `submitter_round`: a submitter round, decode to written gradients.
- `stage_codec`: the stage runner's compressed tensor code.
- `ksx_codes`: the KSX weight, residual and sign codes.
- `ksx_layers`: what the KSX layers compute on their buffers.
- `ksx_update`: the KSX layers' streaming weight update.
- `gpu_kernels`: the CUDA kernels of halvern.ksx_gpu_ops (NumPy float32).
"""
