# Entry points for users and CI. Each build kind has its own folder under
# $(B), so release, sanitizer and fuzz builds never share object files.
B        ?= build
JOBS     ?= $(shell nproc 2>/dev/null || echo 2)
# The end-to-end tests mostly wait on sockets, so ctest runs twice as many
# as there are cores, and at least 4.
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); echo $$(( n * 2 > 4 ? n * 2 : 4 )))
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
PREFIX   ?= /usr/local
# Installs (as root) or names (otherwise) the packages a target needs.
DEPS     := tools/deps.sh

# ctest in a test build folder, then why each skipped end-to-end test was
# skipped (tests/e2e/run.py writes the reasons into skipped/).
CTEST_RUN = { rm -rf skipped; ctest --output-on-failure -j $(CTEST_JOBS) $(CTEST_ARGS); rc=$$?; \
	cat skipped/*.txt 2>/dev/null; exit $$rc; }

.PHONY: all release run test test-without-tls tsan fuzz soak bench bench-wildcards install deb deb-check check-unit fresh-check clean

all: release

release:
	@$(DEPS) run
	cmake -S . -B $(B)/release -DCMAKE_BUILD_TYPE=Release -DDOVRA_TESTS=OFF
	cmake --build $(B)/release -j $(JOBS)

# Serves a scratch copy of the shipped demo (uploads never touch the source
# tree) on 127.0.0.1:$(RUN_PORT) until Ctrl-C; the build is quiet unless it fails.
RUN_PORT ?= 2121
run:
	@JOBS=$(JOBS) tools/run-demo.sh $(B) $(RUN_PORT)

test:
	@$(DEPS) run test
	@tools/npm-deps.sh $(B)/node
	cmake -S . -B $(B)/test -DCMAKE_BUILD_TYPE=Debug -DDOVRA_ASAN=ON -DDOVRA_UBSAN=ON -DDOVRA_WERROR=ON
	cmake --build $(B)/test -j $(JOBS)
	@cd $(B)/test && $(CTEST_RUN)

# A build without TLS (DOVRAD_TLS=OFF): the standard library and the
# platform alone. Plain -O1, no sanitizers; its suite leaves out the TLS
# tests (CTest lists them as disabled) and runs the one that checks that
# such a build refuses the TLS keys.
test-without-tls:
	@$(DEPS) run test
	@tools/npm-deps.sh $(B)/node
	cmake -S . -B $(B)/notls -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DDOVRAD_TLS=OFF -DDOVRA_WERROR=ON
	cmake --build $(B)/notls -j $(JOBS)
	@cd $(B)/notls && $(CTEST_RUN)

tsan:
	@$(DEPS) run test
	@tools/npm-deps.sh $(B)/node
	cmake -S . -B $(B)/tsan -DCMAKE_BUILD_TYPE=Debug -DDOVRA_TSAN=ON -DDOVRA_WERROR=ON
	cmake --build $(B)/tsan -j $(JOBS)
	@cd $(B)/tsan && export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" && \
		$(CTEST_RUN)

fuzz:
	@$(DEPS) run fuzz
	CC=clang CXX=clang++ cmake -S . -B $(B)/fuzz -DCMAKE_BUILD_TYPE=Debug \
		-DDOVRA_FUZZ=ON -DDOVRA_ASAN=ON -DDOVRA_UBSAN=ON -DDOVRA_TESTS=OFF
	cmake --build $(B)/fuzz -j $(JOBS)
	@set -e; for f in fuzz/*_fuzz.cpp; do \
		[ -e "$$f" ] || continue; \
		n=$$(basename $$f .cpp); c=fuzz/corpus/$${n%_fuzz}; \
		mkdir -p $(B)/fuzz/corpus-$$n; \
		echo "== $$n for $(FUZZ_SECONDS) s"; \
		$(B)/fuzz/fuzz/$$n -max_total_time=$(FUZZ_SECONDS) -artifact_prefix=$(B)/fuzz/ \
			$(B)/fuzz/corpus-$$n $$c; \
	done

# Long load-and-fault run against the ASan/UBSan test build.
soak:
	@$(DEPS) run test
	cmake -S . -B $(B)/test -DCMAKE_BUILD_TYPE=Debug -DDOVRA_ASAN=ON -DDOVRA_UBSAN=ON -DDOVRA_WERROR=ON
	cmake --build $(B)/test -j $(JOBS)
	cd tests/e2e && DOVRA_SOAK=1 DOVRAD=$(abspath $(B)/test/dovrad) python3 -m unittest -v test_load

# Transfer, CPU, listing, session and memory figures against the release
# build, side by side with vsftpd, pure-ftpd and proftpd (as root: the peers
# come from their Debian packages), in the clear and over TLS with one
# certificate made by openssl. BENCH_ARGS passes options, e.g. --rounds 5,
# --no-tls or --baseline OLD_DOVRAD; see bench/bench.py.
BENCH_ARGS ?=
bench: release
	@$(DEPS) run bench
	python3 bench/bench.py --dovrad $(abspath $(B)/release/dovrad) --work $(abspath $(B)/bench) $(BENCH_ARGS)

# Server CPU of wildcard listings over 100,000 entries, patterns built to
# make a backtracking matcher work hard, beside glibc's fnmatch on the same.
bench-wildcards: release
	python3 bench/wildcards.py --dovrad $(abspath $(B)/release/dovrad) --work $(abspath $(B)/bench-wildcards)

# The rights are checked before anything is built, so that a user without
# them learns why at once instead of from a CMake error after the build.
# The prefix /usr keeps its configuration in /etc, which is checked too.
install:
	@for d in "$(DESTDIR)$(PREFIX)" $(if $(filter /usr /usr/,$(PREFIX)),"$(DESTDIR)/etc"); do \
		while [ ! -e "$$d" ]; do d=$$(dirname "$$d"); done; \
		if [ ! -w "$$d" ] || [ ! -x "$$d" ]; then \
			echo "make install: $$d is not writable for $$(id -un); install as root with:" >&2; \
			echo "  sudo make install$(if $(filter command line,$(origin PREFIX)), PREFIX=$(PREFIX))$(if $(DESTDIR), DESTDIR=$(DESTDIR))" >&2; \
			exit 1; \
		fi; \
	done
	@$(MAKE) --no-print-directory release
	cmake --install $(B)/release --prefix $(PREFIX)

# A Debian package of a release build of its own:
# $(B)/deb/dovrad_<version>_<arch>.deb. DEB_VERSION builds another version
# than the changelog's (to try an upgrade), DEB_MAINTAINER names the
# maintainer; both are passed every time, so the build never keeps old ones.
# The binaries get Debian's hardening flags (fortified calls, stack
# protector, read-only relocations bound at start).
DEB_VERSION    ?=
DEB_MAINTAINER ?=
DEB_CXXFLAGS   ?= -D_FORTIFY_SOURCE=2 -fstack-protector-strong
DEB_LDFLAGS    ?= -Wl,-z,relro,-z,now
deb:
	@$(DEPS) run deb
	cmake -S . -B $(B)/deb -DCMAKE_BUILD_TYPE=Release -DDOVRA_TESTS=OFF -DDOVRA_DEB=ON \
		-DCMAKE_CXX_FLAGS="$(DEB_CXXFLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(DEB_LDFLAGS)" \
		-DDEB_VERSION="$(DEB_VERSION)" -DDEB_MAINTAINER="$(DEB_MAINTAINER)"
	cmake --build $(B)/deb -j $(JOBS)
	rm -f $(B)/deb/*.deb
	cd $(B)/deb && cpack -G DEB

# The systemd unit's exposure score from `systemd-analyze security`, offline;
# fails unless it is below 2.5.
check-unit:
	@tools/check-unit.sh

# The package through lintian at its default level, and the manual pages
# through groff with every warning on: any error or warning fails.
deb-check: deb
	@$(DEPS) lint
	lintian --fail-on error,warning $(B)/deb/*.deb
	@echo "lintian: $$(basename $(B)/deb/*.deb): no error and no warning"
	@for p in docs/man/*.[1-8]; do \
		w=$$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$$p" 2>&1); \
		if [ -n "$$w" ]; then echo "$$p:"; echo "$$w"; exit 1; fi; \
		echo "man: $$p renders without warnings"; \
	done

# The README's quick start and package lines on fresh Debian 12 and 13 trees
# (debootstrap, chroot; root only; the trees are cached in $(B)/fresh), then
# the package's upgrade and purge there. Not part of make test.
# FRESH_ARGS='--suite bookworm' checks one suite.
FRESH_ARGS ?=
fresh-check:
	@$(DEPS) fresh
	python3 tools/fresh_check.py --build $(abspath $(B)) $(FRESH_ARGS)

clean:
	rm -rf $(B)
