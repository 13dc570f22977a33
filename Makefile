.PHONY: build test demo asan bench fuzz exitsweep
build:
	bash scripts/setup.sh
test:
	bash scripts/test.sh
demo:
	bash scripts/demo.sh
asan:
	bash scripts/asan.sh
fuzz:
	bash fuzz/run.sh
exitsweep:
	.venv/bin/python bench/exit_sweep.py
