# libFuzzer targets, built only with clang and -DQUILLON_FUZZ=ON:
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUILLON_FUZZ=ON -DQUILLON_TESTS=OFF
#   cmake --build build-fuzz --target fuzzers
# Every target links its own copy of the library sources built with the fuzzer's coverage
# instrumentation, AddressSanitizer and UBSan, so the normal build is left as it is.
option(QUILLON_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QUILLON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "QUILLON_FUZZ needs clang (CXX=clang++); the fuzz targets are not built")
    return()
  endif()

  # Any undefined behaviour stops the run at once, so libFuzzer records it as a crash.
  set(QUILLON_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

  # The library's own source list, so that files added to it are fuzzed too.
  get_target_property(quillon_fuzz_sources quillon_core SOURCES)
  # The estimator's loops over the 1000 grid points (estimate.cpp, likelihood.cpp) would
  # call the comparison hooks millions of times per input and slow fuzzing several times over;
  # they compare counts and grid indices, which no byte of an input maps to, so those files keep
  # edge coverage and the sanitizers but not the comparison tracing.
  set(quillon_fuzz_grid_sources ${quillon_fuzz_sources})
  list(FILTER quillon_fuzz_grid_sources INCLUDE REGEX "(^|/)(estimate|likelihood)\\.cpp$")
  list(FILTER quillon_fuzz_sources EXCLUDE REGEX "(^|/)(estimate|likelihood)\\.cpp$")
  add_library(quillon_fuzz_grid OBJECT ${quillon_fuzz_grid_sources})
  target_include_directories(quillon_fuzz_grid PRIVATE src)
  target_link_libraries(quillon_fuzz_grid PRIVATE ${QUILLON_CODECS})
  target_compile_options(quillon_fuzz_grid PRIVATE -fsanitize=fuzzer-no-link -fno-sanitize-coverage=trace-cmp ${QUILLON_FUZZ_SAN})

  add_library(quillon_fuzz_core STATIC ${quillon_fuzz_sources} $<TARGET_OBJECTS:quillon_fuzz_grid>)
  target_include_directories(quillon_fuzz_core PUBLIC src)
  target_compile_definitions(quillon_fuzz_core PUBLIC QUILLON_VERSION="${PROJECT_VERSION}")
  target_compile_options(quillon_fuzz_core PRIVATE -fsanitize=fuzzer-no-link ${QUILLON_FUZZ_SAN})
  target_link_libraries(quillon_fuzz_core PUBLIC ${QUILLON_CODECS} m)
  # The pictures are rendered through librsvg where the build has it (src/picture.cpp is then
  # compiled with QUILLON_HAVE_PNG), so the fuzzed library needs its headers and libraries too.
  if(QUILLON_HAVE_PNG)
    target_link_libraries(quillon_fuzz_core PUBLIC PkgConfig::RSVG)
  endif()

  # The annotation reader and event finder of quillon.events, without the genome part.
  get_target_property(quillon_fuzz_events_sources quillon_events SOURCES)
  list(FILTER quillon_fuzz_events_sources EXCLUDE REGEX "(^|/)genome\\.cpp$")
  add_library(quillon_fuzz_events STATIC ${quillon_fuzz_events_sources})
  target_include_directories(quillon_fuzz_events PUBLIC src)
  target_compile_options(quillon_fuzz_events PRIVATE -fsanitize=fuzzer-no-link ${QUILLON_FUZZ_SAN})
  target_link_libraries(quillon_fuzz_events PUBLIC quillon_fuzz_core)

  add_custom_target(fuzzers)
  foreach(name fuzz_txdb fuzz_models fuzz_mapping fuzz_annotation fuzz_tx)
    add_executable(${name} fuzz/${name}.cpp fuzz/fuzz_input.cpp)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${QUILLON_FUZZ_SAN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE quillon_fuzz_core quillon_fuzz_events)
    add_dependencies(fuzzers ${name})
  endforeach()
endif()
