# Sourced by the scripts beside this folder. One build directory per purpose, so that the demo,
# the test suites, the benchmarks and the package never reuse, and so hide, each other's
# settings; every configure names each option it relies on, so a directory configured by hand
# cannot change what gets built either. A new build is one more function at the end.

QV_JOBS=${QV_JOBS:-$(nproc)}

# qv_configure DIR [cmake options]: the options not given take the values below.
qv_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DQV_SANITIZE=OFF -DQV_FUZZ=OFF -DQV_WERROR=OFF -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON "$@" \
    >/dev/null
}

# qv_build DIR [targets]: everything when no target is named.
qv_build() {
  local dir=$1
  shift
  if [ $# -eq 0 ]; then
    cmake --build "$dir" -j "$QV_JOBS"
  else
    cmake --build "$dir" -j "$QV_JOBS" --target "$@"
  fi
}

# The test suites; the normal one compiles the benchmarks too, so that they keep building.
configure_test_build() { qv_configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON; }
configure_asan_build() {
  qv_configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_WERROR=ON -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
}
# Release compiled once with warnings as errors, nothing run: -O3 inlines the most, and GCC warns
# there of what -O2 never shows it.
configure_release_build() { qv_configure build-release -DCMAKE_BUILD_TYPE=Release -DQV_WERROR=ON; }
configure_demo_build() { qv_configure build-demo -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF; }
configure_bench_build() { qv_configure build-bench -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF; }
configure_package_build() {
  qv_configure build-package -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
}
configure_tsan_build() {
  qv_configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF
}
# libFuzzer needs clang; only the fuzz targets and what they link are built there.
configure_fuzz_build() {
  qv_configure build-fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_WERROR=ON -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
}
