#!/usr/bin/env bash
# Installs, from Debian packages, everything the tree needs to build, run and
# test (`--bench`: and the benchmarks' anchors). Packages already present are
# skipped, so a second run is quick.
set -euo pipefail

packages=(
  # Build tools
  build-essential cmake ninja-build pkg-config ccache python3 git
  # The linker of the build: links the test programs in a fraction of the
  # time of the default one
  lld
  clang libclang-rt-14-dev clang-format
  # Test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Libraries the agent links
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libssl-dev libcurl4-openssl-dev librdkafka-dev libsqlcipher-dev
  libyara-dev liblua5.4-dev libpcre2-dev
  # The signature engine benchmark's reference scanner
  yara
  libantlr4-runtime-dev antlr4
  libyaml-dev libmsgpack-dev zlib1g-dev liblz4-dev libminizip-dev libzydis-dev
  # The hook engine's tests build an Arm64 check program and run it under qemu
  g++-aarch64-linux-gnu qemu-user
  # Test peers
  libcpp-httplib-dev tinyproxy microsocks openssl unzip zip gzip
  # Real children of the behaviour-rule tests and of `make run`'s rule set:
  # a network-facing program that starts a shell, and the downloaders
  socat curl wget
  # The README's commands that follow the output file of `make run`
  jq
  # Everyday programs of the ransomware live tests, which must be left
  # alone: image optimisers in place, and the JPEG encoder that makes their
  # photos
  optipng jpegoptim libjpeg-turbo-progs
  # lz4 command-line tool: the document log tests decompress store files
  # with it to check the on-disk format independently of our reader
  lz4
  # Headless browser: the status page tests render the page as a user's
  # browser shows it (screenshot and rendered text)
  chromium
  # Benchmarks only (never linked into the product): the reference JSON
  # library the document benchmark compares against
  rapidjson-dev
  # NTFS tools: the MFT reader's tests make and fill real NTFS images in a
  # regular file (mkntfs, ntfscp, ntfsrm), never mounted
  ntfs-3g
  # Network namespaces, conntrack rules and the NFQUEUE target for the driver
  # host's live network tests
  iproute2 nftables iptables
  # The driver host's own eBPF feeds: libbpf, and bpftool for the skeletons
  # (the programs are compiled with the clang above)
  libbpf-dev bpftool
  # Unicode character database: the query language generates its case-folding
  # tables from CaseFolding.txt at build time
  unicode-data
  # PE fixtures of the file-information tests: a second toolchain's DLL
  # layouts, and the independent PE reader the tests compare with
  gcc-mingw-w64-x86-64 gcc-mingw-w64-i686 python3-pefile lld-14 llvm-14
  # .NET assemblies of the metadata reader's tests, compiled by the tests, and
  # the readers they are compared with (sn for strong names; monodis, pedump)
  mono-mcs mono-devel mono-utils
  # Signed PE fixtures of the code-signature tests (and their second verifier)
  osslsigncode
  linux-perf
)

# `--bench`: also what only the benchmarks compare with and the tests never
# need: auditd, the anchor of the host-cost burst (the benchmark runs it with
# an exec rule for its burst). Left out by default, since its package starts
# the audit service on a machine that runs services.
if [ "${1:-}" = "--bench" ]; then
  packages+=(auditd)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
