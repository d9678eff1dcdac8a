# Front door of the tree. `make run` builds and runs the agent in its console
# form beside a local management agent; `make test` builds and runs every test; both install the Debian
# packages the tree needs first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
JOBS       ?= $(shell nproc)
SANDBOX    ?= $(CURDIR)/$(BUILD)/sandbox
CMAKE_GEN  := -G Ninja

.PHONY: setup build benchmarks run run-installed test check test-asan test-tsan bench fuzz fuzz-corpora clean

setup:
	@bash scripts/setup.sh

# The benchmarks are compiled in the test build by `make benchmarks` (CI
# builds them after the suite, so they cannot rot; `make build` and `make
# test` leave them out) but only run by `make bench`, from an optimised build
# of their own.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_BUILD_BENCH=ON

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

benchmarks: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

# The local management agent (testing/agent_peer) runs beside the agent for
# as long as it runs: it hands the agent its signed policy over the sandbox's
# bootstrap pipe and gRPC, and is stopped when the agent ends.
# RULES=path (a rule file or a directory of them) adds rules of your own
# beside the run's six (RULES_ONLY=1: in their place); CONFIG=file (YAML or
# JSON) lays your settings over the run's policy and output
# (testing/local_run_config/own_config.h). The peer reads both first and
# stops the run on a fault. As root the run isolates only inside a network
# namespace of its own (scripts/isolation_netns.sh, "tk-run-PID") and, once
# the agent is configured, reports one shellcode thread of a helper by hand
# (scripts/shellcode_thread_demo.sh). scripts/local_run.sh starts them all and,
# however the run ends, stops what it started and removes the namespaces.
# The run takes part in the staged rollout of its cloud peer: the agent is
# told the digest of the peer's test credential (TARNVIK_QA_CREDENTIAL_DIGEST),
# with which the policy points the rollout at the peer, and the peer's console
# shows what the rollout asked.
# SANDBOX, RULES, RULES_ONLY and CONFIG reach the scripts through the
# environment, so that a path with spaces stays one path. The recipe's shell
# becomes the script (exec): a signal to the run's process group reaches
# make and the script, and make waits for the script, which waits for the
# agent's stop line.
run: export SANDBOX := $(SANDBOX)
run run-installed: export RULES := $(RULES)
run run-installed: export RULES_ONLY := $(RULES_ONLY)
run run-installed: export CONFIG := $(CONFIG)
PEER_ARGS = $${RULES:+--rules "$$RULES"} $${RULES_ONLY:+--rules-only} $${CONFIG:+--config "$$CONFIG"}
run: build
	exec bash scripts/local_run.sh $(BUILD)

# `make run` from an installed agent: a fresh sandbox, the build's resources
# zip installed into it with an initial configuration (the install starts the
# agent service and stops it as it ends: a service lives as long as the process
# that started it), then the agent service started again by tarnvik-sc, a real
# child through the service layer that starts the installed driver host, beside
# the local management agent until Ctrl+C stops it. The run's policy turns
# tamper protection on with the uninstall token TOKEN: once the agent stopped,
# the uninstall is tried without the token (refused with 284, of which the host
# keeps 28) and then with it, and the target prints both exit codes and what
# of the agent is left in the sandbox (only the early-launch driver file and
# its backup copy, which stay by design; the peer's CA in the certificate
# store is not looked at). The uninstalls' log is
# $(BUILD)/run-installed-uninstall.log. The recipe's shell outlives the
# Ctrl+C (`trap : INT`; the programs it starts get the signal as usual), and
# make ends with "Interrupt" once the uninstalls are done.
INSTALL_SANDBOX ?= $(CURDIR)/$(BUILD)/install-sandbox
INSTALLED = $(INSTALL_SANDBOX)/Program Files/Tarnvik/Vodazere/tarnvik-endpoint.exe
TOKEN ?= run-installed-token
UNINSTALL_LOG = $(CURDIR)/$(BUILD)/run-installed-uninstall.log
run-installed: build
	cmake --build $(BUILD) --target installer_resources_zip tarnvik-sc
	rm -rf $(INSTALL_SANDBOX); mkdir -p $(INSTALL_SANDBOX)/Windows/System32/Drivers \
	  $(INSTALL_SANDBOX)/Windows/Sysnative/Drivers
	cp $(BUILD)/install/installer/tarnvik-endpoint-resources.zip $(INSTALL_SANDBOX)/resources.zip
	cp install/installer/initial-config.yaml $(INSTALL_SANDBOX)/initial-config.yaml
	TARNVIK_SANDBOX_ROOT=$(INSTALL_SANDBOX) $(BUILD)/service/tarnvik-endpoint install \
	  --resources 'C:\resources.zip' --initial-config 'C:\initial-config.yaml' --unprotected
	trap : INT; \
	TARNVIK_SANDBOX_ROOT=$(INSTALL_SANDBOX) $(BUILD)/testing/tarnvik-agent-peer $(PEER_ARGS) \
	  --uninstall-token '$(TOKEN)' & peer=$$!; \
	TARNVIK_SANDBOX_ROOT=$(INSTALL_SANDBOX) $(BUILD)/winemu/tarnvik-sc start TarnvikEndpoint; status=$$?; \
	kill $$peer 2>/dev/null; wait $$peer; \
	TARNVIK_SANDBOX_ROOT=$(INSTALL_SANDBOX) "$(INSTALLED)" uninstall --log stdout > $(UNINSTALL_LOG) 2>&1; \
	refused=$$?; \
	echo "run-installed: uninstall without the token: exit code $$refused (28: refused with 284)"; \
	grep -m1 -o 'Invalid uninstall token.*' $(UNINSTALL_LOG); \
	TARNVIK_SANDBOX_ROOT=$(INSTALL_SANDBOX) "$(INSTALLED)" uninstall --uninstall-token '$(TOKEN)' \
	  --log stdout >> $(UNINSTALL_LOG) 2>&1; removed=$$?; \
	echo "run-installed: uninstall with the token: exit code $$removed"; \
	echo "run-installed: left of the agent in the sandbox:"; \
	cd $(INSTALL_SANDBOX) && find . -path ./ProgramData/Microsoft/SystemCertificates -prune -o \
	  \( -ipath '*tarnvik*' -o -name 'driver-*' -o -path './System Volume Information/Snapshots/{*' \) \
	  -prune -print; \
	if [ $$refused -ne 28 ] || [ $$removed -ne 0 ]; then exit 1; fi; exit $$status

test: build
	bash scripts/run_tests.sh $(BUILD) $(JOBS)

# The guard rails CI runs besides the tests: includes follow the stated
# library graph, the tree follows .clang-format, the folders converted to the
# house naming keep snake_case locals and parameters, and clang compiles every
# library source and accepts the lock annotations (it reads the build's
# compile commands, so it runs after a build); then the whole suite under
# the address and undefined-behaviour sanitizers, the whole suite under
# ThreadSanitizer, and every fuzz target of
# the clang build over its seeds.
check: setup
	python3 scripts/check_layers.py
	python3 scripts/check_layers_test.py
	python3 scripts/check_map.py
	bash scripts/check_format.sh
	$(MAKE) benchmarks
	bash scripts/check_clone_path.sh $(BUILD)
	python3 scripts/check_locals_test.py
	python3 scripts/check_locals.py $(BUILD)
	bash scripts/check_clang.sh $(BUILD)
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-corpora

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTK_SANITIZE=ON \
	  -DTK_SHARED_LIBS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600

# The whole suite under ThreadSanitizer (RelWithDebInfo): every test
# program of the build runs (scripts/run_tsan.sh, JOBS at a time) and must
# run every test it lists; races in this tree's code fail the run; those
# inside libraries built without the sanitizer (gRPC, OpenSSL, librdkafka)
# are not judged. The gate fails when a program is missing or a test of it
# fails, and first proves itself on a canary race of its own
# (testing/tsan_canary).
TSAN_BUILD ?= build-tsan
test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTK_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	bash scripts/run_tsan.sh $(TSAN_BUILD) $(JOBS)

bench: setup
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTK_BUILD_BENCH=ON -DTK_BUILD_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)

# libFuzzer programs (clang). Run one on a scratch copy of its seeds, since
# libFuzzer adds the inputs it finds to the first directory it is given:
#   cp -r fuzz/corpus/json_reader /tmp/seeds && build-fuzz/fuzz/json_reader_fuzzer /tmp/seeds
FUZZ_BUILD ?= build-fuzz
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTK_FUZZ=ON -DTK_SANITIZE=ON -DTK_BUILD_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every libFuzzer program over its seed corpus, each input once (-runs=0:
# nothing is fuzzed, so nothing is added to the corpus); the query parser's
# also over the rule corpus. The scratch files go to memory.
# A program's output is shown when it fails.
fuzz-corpora: fuzz
	@for run in $(foreach program,$(wildcard $(FUZZ_BUILD)/fuzz/*_fuzzer),\
	    $(notdir $(program)):fuzz/corpus/$(patsubst %_fuzzer,%,$(notdir $(program)))) \
	    tyq_parser_fuzzer:tyq/parser/testdata/corpus; do \
	  program=$${run%%:*}; seeds=$${run#*:}; name=$${program%_fuzzer}; \
	  log=$(FUZZ_BUILD)/corpus-$$name.log; \
	  if TMPDIR=/dev/shm $(FUZZ_BUILD)/fuzz/$$program -runs=0 $$seeds > $$log 2>&1; then \
	    echo "$$name: $$seeds ran clean"; else cat $$log; echo "$$name: failed on $$seeds"; exit 1; fi; \
	done
