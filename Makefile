.PHONY: build test demo asan bench
build:
	bash scripts/setup.sh
test:
	bash scripts/test.sh
demo:
	bash scripts/demo.sh
asan:
	bash scripts/asan.sh
