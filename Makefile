.PHONY: build test demo asan bench fuzz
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
