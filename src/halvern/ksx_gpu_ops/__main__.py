from halvern.ksx_gpu_ops._selftest import run
run(globals())
