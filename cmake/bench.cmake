# Micro-benchmarks (Google Benchmark), built with the tool and never run by ctest: they print
# figures. Run build/bench_scan and build/bench_estimate; bench/run times the whole tool.
find_package(benchmark REQUIRED)
foreach(name bench_scan bench_estimate bench_events)
  add_executable(${name} bench/${name}.cpp)
  target_link_libraries(${name} PRIVATE quillon_core benchmark::benchmark)
endforeach()
