# The two commands of the README, and the benchmarks.
#   make run   installs what is missing (the packages, the polkit action), builds the program in
#              Release and starts quorlin-ruziz
#   make test  installs what is missing, builds with the sanitizers, runs every suite and prints the
#              slowest twenty tests
#   make bench builds in Release and runs every benchmark; it fails when one fails or misses its bound
#   make tsan  builds the core and engine suites with ThreadSanitizer (construction/tsan) and runs
#              them; any report fails the run. Not part of CI. scripts/tsan.supp silences the
#              system libraries only, never our own code.
JOBS ?= $(shell nproc)

.PHONY: run test bench tsan paquets paquets-interop action-polkit construire-programme construire-release construire-test

paquets:
	@scripts/installer-paquets.sh

# The independent MLS implementation (npm ts-mls, pinned by its lock file) that the interop
# tests and the MLS benchmark run beside ours.
# Debian ships npm apart from nodejs; Node builds that bundle npm must not get it twice.
paquets-interop: paquets
	@command -v npm >/dev/null || { s=; [ "$$(id -u)" -ne 0 ] && s=sudo; \
	  $$s apt-get update -q && DEBIAN_FRONTEND=noninteractive $$s apt-get install -y -q npm; }
	npm ci --prefix tests/interop --no-audit --no-fund

# Each build folder is configured once, and again when this file changes: afterwards the build
# itself runs CMake again when a CMakeLists.txt or a globbed folder changes. Configuring at every
# run cost a second or more before `make run` started anything.
construction/release/.configuree: Makefile | paquets
	cmake -S . -B construction/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQR_TESTS=OFF
	@touch $@

construire-release: paquets construction/release/.configuree
	cmake --build construction/release -j $(JOBS)

# What `run` starts and nothing more: the program and the engine stand-in it runs beside it.
construire-programme: paquets construction/release/.configuree
	@cmake --build construction/release -j $(JOBS) --target quorlin-ruziz baresip-quorlin

# The program's polkit action, which the identity confirmation before a sensitive action asks for:
# installed system-wide the way the packages are (through sudo when not root), only when missing
# or changed.
ACTION_POLKIT := /usr/share/polkit-1/actions/re.quorlin.ruziz.policy
action-polkit:
	@cmp -s programmes/re.quorlin.ruziz.policy $(ACTION_POLKIT) || { s=; [ "$$(id -u)" -ne 0 ] && s=sudo; \
	  echo "Installation de l'action polkit $(ACTION_POLKIT)"; \
	  $$s install -D -m 0644 programmes/re.quorlin.ruziz.policy $(ACTION_POLKIT); }

run: construire-programme action-polkit
	./construction/release/programmes/quorlin-ruziz

# The sanitizer build is the one CI makes on a two-core machine: source files compiled sixteen at a
# time (their headers and templates worked out once for the sixteen), unoptimised, with line tables
# only (what the sanitizers' reports need): a third of the time of one optimised file at a time.
# Its programs are linked at a fixed address: each of the suite's thousand tests is a process of its
# own, and relocating a position-independent test program at every start took half its start-up.
construction/test/.configuree: Makefile | paquets
	cmake -S . -B construction/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_SANITISEURS=ON \
	  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O0" -DCMAKE_C_FLAGS_DEBUG="-g1 -O0" \
	  -DCMAKE_EXE_LINKER_FLAGS="-no-pie"
	@touch $@

construire-test: paquets construction/test/.configuree
	cmake --build construction/test -j $(JOBS)

# Most tests spend their time waiting for a page, an engine or a peer: two more run than there are
# cores. The slowest tests are printed at the end, passed or not, so that a slow test is seen when added.
TESTS_PARALLELES ?= $(shell echo $$(( $(JOBS) + 2 )))
test: construire-test paquets-interop
	scripts/environnement-test.sh ctest --test-dir construction/test --output-on-failure -j $(TESTS_PARALLELES) \
	  --output-junit $(CURDIR)/construction/test/resultats-tests.xml; code=$$?; \
	  scripts/tests-plus-lents.py construction/test/resultats-tests.xml; exit $$code

# Every benchmark runs, and the run fails at the end when any of them failed or missed its bound.
bench: construire-release paquets-interop
	@echecs=; for b in construction/release/bench/bench_*; do echo "== $$b"; "$$b" || echecs="$$echecs $$b"; done; \
	  echo "== scripts/bench-cadre.sh"; scripts/bench-cadre.sh construction/release || echecs="$$echecs scripts/bench-cadre.sh"; \
	  if [ -n "$$echecs" ]; then echo "bench : en échec :$$echecs" >&2; exit 1; fi

tsan: paquets
	cmake -S . -B construction/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQR_TSAN=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1"
	cmake --build construction/tsan -j $(JOBS) --target test_coeur test_moteur
	TSAN_OPTIONS="suppressions=$(CURDIR)/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1" \
	  scripts/environnement-test.sh ctest --test-dir construction/tsan --output-on-failure -j $(JOBS) \
	  -L '^(coeur|moteur)$$'
