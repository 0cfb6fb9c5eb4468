from halvern.ksx_layers._selftest import run
run(globals())
