from halvern.gradient._selftest import run
run(globals())
