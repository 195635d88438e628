# quillon.events: the event database from a genome annotation. Its option -g (the form
# sequences) reads the genome through htslib's faidx; without htslib the program is built
# without -g.
add_library(quillon_events STATIC
  src/annotation.cpp
  src/events.cpp
  src/event_files.cpp
)
target_include_directories(quillon_events PUBLIC src)
target_link_libraries(quillon_events PUBLIC quillon_core)

set(QUILLON_EVENTS_GENOME AUTO CACHE STRING
  "Build quillon.events with -g (form sequences, needs htslib): ON, OFF, or AUTO (when htslib is found)")
set(events_genome OFF)
if(NOT QUILLON_EVENTS_GENOME STREQUAL "OFF")
  # HTS_FOUND stays in the cache from an earlier configure, the imported target does not.
  if(NOT TARGET PkgConfig::HTS)
    find_package(PkgConfig)
    if(PKG_CONFIG_FOUND)
      pkg_check_modules(HTS IMPORTED_TARGET htslib)
    endif()
  endif()
  if(HTS_FOUND AND TARGET PkgConfig::HTS)
    set(events_genome ON)
  elseif(QUILLON_EVENTS_GENOME STREQUAL "ON")
    message(FATAL_ERROR "quillon.events -g needs htslib: apt-get install libhts-dev pkg-config")
  else()
    message(STATUS "htslib not found (apt-get install libhts-dev pkg-config): quillon.events is built without -g")
  endif()
endif()
if(events_genome)
  target_sources(quillon_events PRIVATE src/genome.cpp)
  target_link_libraries(quillon_events PUBLIC PkgConfig::HTS)
  target_compile_definitions(quillon_events PUBLIC QUILLON_EVENTS_GENOME)
endif()

add_executable(quillon.events src/quillon.events.cpp)
target_link_libraries(quillon.events PRIVATE quillon_events)
install(TARGETS quillon.events RUNTIME DESTINATION bin)

if(QUILLON_TESTS)
  quillon_gtest(annotation_test unit LIBS quillon_events)
  quillon_gtest(events_test unit LIBS quillon_events)
  quillon_gtest(events_e2e_test e2e LIBS quillon_events)
  target_compile_definitions(events_e2e_test PRIVATE QUILLON_EVENTS_BIN="$<TARGET_FILE:quillon.events>")
  add_dependencies(events_e2e_test quillon.events)
endif()

if(QUILLON_TESTS)
  # Real annotations from Debian packages, checked by a reader of their own (status 77: the
  # package servers cannot be reached, shown as skipped).
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME events_real_annotations
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/events_real.sh $<TARGET_FILE:quillon.events>
        $<TARGET_FILE:quillon.estimate> ${PROJECT_SOURCE_DIR}/tests/events_check.py
        ${CMAKE_CURRENT_BINARY_DIR}/events-real)
    set_tests_properties(events_real_annotations PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    quillon_test_labels(events_real_annotations road pipeline net)
  else()
    message(STATUS "python3 not found: the test of quillon.events on real annotations is left out")
  endif()
endif()

if(QUILLON_TESTS AND Python3_Interpreter_FOUND)
  add_test(NAME events_generated_annotations
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/events_generated.sh $<TARGET_FILE:quillon.events>
      ${PROJECT_SOURCE_DIR}/tests/events_check.py ${PROJECT_SOURCE_DIR}/bench/events_gen.py
      ${CMAKE_CURRENT_BINARY_DIR}/events-generated $<IF:$<BOOL:${events_genome}>,genome,no-genome>)
  set_tests_properties(events_generated_annotations PROPERTIES TIMEOUT 300)
  quillon_test_labels(events_generated_annotations road pipeline)
endif()

# The README's road from the example annotation to ratios, with bowtie2 and samtools (status 77:
# one is missing, shown as skipped).
if(QUILLON_TESTS AND Python3_Interpreter_FOUND AND TARGET quillon.sam2map AND events_genome)
  add_test(NAME events_road
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/events_road.py --source ${PROJECT_SOURCE_DIR}
      --events $<TARGET_FILE:quillon.events> --sam2map $<TARGET_FILE:quillon.sam2map>
      --estimate $<TARGET_FILE:quillon.estimate> --prior $<TARGET_FILE:quillon.prior>
      --work ${CMAKE_CURRENT_BINARY_DIR}/events-road)
  set_tests_properties(events_road PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  quillon_test_labels(events_road road bowtie2 samtools)
endif()

# The .psi estimate on a road whose genes hold transcripts that add reads to the events' middle
# exons, against the simulated ratios (status 77: bowtie2 is missing, shown as skipped).
if(QUILLON_TESTS AND Python3_Interpreter_FOUND AND TARGET quillon.sam2map AND events_genome)
  add_test(NAME psi_road
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/psi_road.py --source ${PROJECT_SOURCE_DIR}
      --events $<TARGET_FILE:quillon.events> --sam2map $<TARGET_FILE:quillon.sam2map>
      --estimate $<TARGET_FILE:quillon.estimate> --work ${CMAKE_CURRENT_BINARY_DIR}/psi-road)
  set_tests_properties(psi_road PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  quillon_test_labels(psi_road road pipeline bowtie2)
endif()
