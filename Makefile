# make test:    installs what is missing, builds both presets and runs every test.
# make run:     builds everything and starts the program with its local backend.
# make benchmark: the backend's Release build against nginx under wrk on loopback
#               (backend/benchmark.sh, which installs nginx-light and wrk as root).
# make fuzz:    the backend's two fuzz targets, side by side, for FUZZ_SECONDS each
#               (default 600; make test runs them for 30 s).
# make package: builds the installer and the portable zip into build/windows/package;
#               with SIGN_CERT=cert.pem SIGN_KEY=key.pem (and SIGN_TIMESTAMP=address
#               of a timestamp server) FenroVPN.exe and the installer are signed.

# Everything the builds and tests take from Debian.
PACKAGES := cmake ninja-build g++ pkg-config \
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 \
	nlohmann-json3-dev libgtest-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl \
	chromium xvfb xauth tinyproxy fonts-noto-color-emoji fonts-symbola \
	nsis osslsigncode zip unzip libx11-dev clang libclang-rt-14-dev
JOBS := $(shell nproc)

# Signing is as this run of make asks: a build without SIGN_CERT is unsigned.
SIGNING := -DFENRO_SIGN_CERT="$(if $(SIGN_CERT),$(abspath $(SIGN_CERT)))" \
	-DFENRO_SIGN_KEY="$(if $(SIGN_KEY),$(abspath $(SIGN_KEY)))" \
	-DFENRO_SIGN_TIMESTAMP="$(SIGN_TIMESTAMP)"

FUZZ_SECONDS := 600

.PHONY: test run package deps build clean benchmark fuzz

test: build
	ctest --preset native -j $(JOBS)
	ctest --preset windows -j $(JOBS)

run: build
	tools/run.sh

build: deps
	cmake --preset native
	cmake --build --preset native -j $(JOBS)
	cmake --preset windows $(SIGNING)
	cmake --build --preset windows -j $(JOBS)

package: deps
	cmake --preset windows $(SIGNING)
	cmake --build --preset windows --target fenro_package -j $(JOBS)

# The backend alone in its Release build, as operators run it; the script
# installs what it needs besides the build's own packages.
benchmark:
	cmake --preset backend-release
	cmake --build --preset backend-release -j $(JOBS)
	backend/benchmark.sh build/backend-release/backend/fenro-backend

# Inputs they find stay in build/native/backend-fuzz/*-work, with any that fails.
fuzz: deps
	cmake --preset native
	cmake --build --preset native --target backend_fuzzers -j $(JOBS)
	@dir=build/native/backend-fuzz; status=0; \
	backend/fuzz/run.sh $$dir/exchange_fuzzer $(FUZZ_SECONDS) $$dir/exchange-work >$$dir/exchange.log 2>&1 & e=$$!; \
	backend/fuzz/run.sh $$dir/oracle_fuzzer $(FUZZ_SECONDS) $$dir/oracle-work >$$dir/oracle.log 2>&1 & o=$$!; \
	wait $$e || status=1; wait $$o || status=1; \
	for f in exchange oracle; do echo "$$f: $$(grep -E '^Done|SUMMARY' $$dir/$$f.log | tail -n 1) ($$dir/$$f.log)"; done; \
	exit $$status

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	command -v node >/dev/null && command -v npm >/dev/null || missing="$$missing nodejs npm"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -ne 0 ]; then \
	    echo "Missing Debian packages:$$missing" >&2; \
	    echo "Run 'make test' as root, or install them first: sudo apt-get install$$missing" >&2; \
	    exit 1; \
	  fi; \
	  echo "Installing:$$missing"; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing </dev/null; \
	fi
	@if [ -f package-lock.json ] && ! npm ls --silent >/dev/null 2>&1; then npm ci --no-audit --no-fund; fi

clean:
	rm -rf build
