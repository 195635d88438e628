# Thin wrapper over CMake: `make` builds the programs, `make test` builds and runs every test
# (it needs GoogleTest), `make example` runs the tool on the bundled example data.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure test example install clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

# The test suite needs GoogleTest; configuring for it says so when it is missing.
test: configure
	cmake -S . -B $(BUILD) -DQUILLON_TESTS=ON > /dev/null
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The tool's main job on the bundled example: a few hundred simulated events and their reads.
example: all
	mkdir -p $(BUILD)/example
	$(BUILD)/quillon.estimate -s 36 -d example/data/txdb.bed -f example/data/fzm.txt -b example/data/irm.txt \
	  -1 example/data/reads_1.txt -2 example/data/reads_2.txt -o $(BUILD)/example/example
	@echo "Results: $(BUILD)/example/example.ratio, $(BUILD)/example/example.nums and $(BUILD)/example/example.log"
	@echo "The simulated true ratios are in example/data/truth.tsv."

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
