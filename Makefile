# Entry points: `make run` builds the programs and starts the dashboard, `make test` builds and runs
# every test (and installs what only the tests need: GoogleTest, Chromium, clang, Node.js...).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
# One compiler cache for every checkout of this user (its other settings are in CMakeLists.txt).
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: deps test-deps real-clis browser-tools build build-all run test test-asan fuzz bench format format-check clean \
  windows-deps windows windows-check windows-ci

# What building and running needs.
deps:
	@bash scripts/install-deps.sh

# And what only the tests need.
test-deps:
	@bash scripts/install-deps.sh --test

# The real Codex CLI and Claude Code at pinned versions, inside the build tree (tests/real uses them).
real-clis: test-deps
	@bash scripts/install-real-clis.sh $(BUILD)

# playwright-core at a pinned version inside the build tree (the page tests drive Debian's chromium).
browser-tools: test-deps
	@bash scripts/install-browser-tools.sh $(BUILD)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_UNITY=ON

# The programs only: the command line (and its legacy name) and the desktop launcher.
APP_TARGETS = vantle-ai trelvo vantle-launcher
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(APP_TARGETS)

# Everything, tests included. The configuration is run again so that it finds GoogleTest and
# Node.js once test-deps has installed them.
build-all: test-deps $(BUILD)/build.ninja
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The dashboard on http://127.0.0.1:4783 (a machine without a browser opener just serves).
run: build
	./$(BUILD)/vantle-ai ui

test: build-all real-clis browser-tools
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTLE_SANITIZE=ON

# The page's browser tests run once, in `make test`: the sanitizer build's dashboard is covered by the
# dashboard suites, and the page itself does not change with the build.
test-asan: test-deps real-clis $(ASAN_BUILD)/build.ninja
	cmake -S . -B $(ASAN_BUILD)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  VANTLE_REAL_CLIS=$(CURDIR)/$(BUILD)/real-clis/node_modules/.bin \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '^Page'

# Every fuzz target of the sanitizer build: its seed corpus, then random inputs for FUZZ_SECONDS each.
# For long libFuzzer runs by hand: cmake -DVANTLE_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ (see CMakeLists.txt).
FUZZ_SECONDS ?= 15
fuzz: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz
	@for src in tests/fuzz/fuzz_*.cpp; do t=$$(basename $$src .cpp); \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ./$(ASAN_BUILD)/$$t tests/fuzz/corpus/$${t#fuzz_} $(FUZZ_SECONDS) || exit 1; done

bench: build
	cmake --build $(BUILD) --target $$(cmake --build $(BUILD) --target help | grep -o '^bench_[a-z_]*' | tr '\n' ' ')
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b || exit 1; done

format: test-deps
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# The format, and no folder of src including a folder that includes it back.
format-check: test-deps
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h')
	python3 scripts/folder-cycles.py src

# Windows: cross-built with mingw-w64 into $(WIN_BUILD) (the libraries Debian ships for Linux only are
# built once from Debian's source packages into $(WIN_DEPS)); the tests run under wine.
WIN_BUILD ?= build-windows
WIN_DEPS ?= $(CURDIR)/$(WIN_BUILD)/deps
WIN_TARGETS = vantle-ai trelvo $(if $(wildcard launcher/windows.cmake),vantle-launcher)
windows-deps:
	@JOBS=$(JOBS) bash scripts/install-windows-deps.sh $(WIN_DEPS)

$(WIN_BUILD)/build.ninja:
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DVANTLE_WINDOWS_DEPS=$(WIN_DEPS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

windows: windows-deps $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS) --target $(WIN_TARGETS)

# Every Windows test under wine, with one wineserver kept warm for the whole run.
windows-check: windows-deps $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS)
	bash scripts/windows-tests.sh $(WIN_BUILD) -j $(JOBS)

# The CI stage: only the programs and the tests it runs (the platform layer, a whole job through
# the command line and the dashboard, a few unit tests) are built.
# Unoptimised (-O0), in a build folder of its own: compiling is most of the stage's time.
WIN_CI_BUILD ?= build-windows-ci
windows-ci: windows-deps
	cmake -S . -B $(WIN_CI_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DVANTLE_WINDOWS_DEPS=$(WIN_DEPS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WINDOWS_OPT=-O0
	cmake --build $(WIN_CI_BUILD) -j $(JOBS) --target windows-ci-tests
	bash scripts/windows-tests.sh $(WIN_CI_BUILD) -j $(JOBS) -R "$$(cat $(WIN_CI_BUILD)/windows-ci-tests.txt)"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD)
