# Transcript-level evidence from genome alignments: read pairs matched against the annotation's
# transcripts, their EM, and an event's ratio from its transcripts.
add_library(quillon_transcripts STATIC src/transcripts.cpp)
target_include_directories(quillon_transcripts PUBLIC src)
target_link_libraries(quillon_transcripts PUBLIC quillon_events)

if(QUILLON_TESTS)
  add_executable(transcripts_tests tests/transcripts_test.cpp)
  target_link_libraries(transcripts_tests PRIVATE quillon_transcripts GTest::gtest_main)
  gtest_discover_tests(transcripts_tests DISCOVERY_TIMEOUT 60)
endif()

# bench/tx_estimate: the estimate of every event from a name-grouped genome BAM and the
# annotation, for bench/road/tx_evaluate.py (needs htslib, as quillon.sam2map does).
if(TARGET quillon_sam2map)
  add_executable(tx_estimate bench/tx_estimate.cpp)
  target_link_libraries(tx_estimate PRIVATE quillon_sam2map)
endif()

# End to end: reads of the example genes through Debian's HISAT2 into tx_estimate (status 77:
# a tool is missing).
if(QUILLON_TESTS AND TARGET tx_estimate)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME tx_road
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/tx_road.py --bin ${PROJECT_BINARY_DIR}
        --source ${PROJECT_SOURCE_DIR} --work ${PROJECT_BINARY_DIR}/tx-road)
    set_tests_properties(tx_road PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endif()
endif()

# The estimate through the programs: HISAT2 -> quillon.sam2map --gtf -> quillon.estimate --psi --tx
# -> quillon.table, outputs compared with tests/data/tx (status 77: a tool is missing).
if(QUILLON_TESTS AND TARGET quillon.sam2map AND Python3_Interpreter_FOUND)
  add_test(NAME tx_wire
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/tx_wire.py --bin ${PROJECT_BINARY_DIR}
      --source ${PROJECT_SOURCE_DIR} --work ${PROJECT_BINARY_DIR}/tx-wire)
  set_tests_properties(tx_wire PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  quillon_test_labels(tx_wire road samtools hisat2)
endif()

# A stranded library's reads on two antisense genes with the same exons: each gene its own
# estimate, PREFIX.tx compared with tests/data/tx_strand (status 77: a tool is missing).
if(QUILLON_TESTS AND TARGET quillon.sam2map AND Python3_Interpreter_FOUND)
  add_test(NAME tx_strand
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/tx_strand.py --bin ${PROJECT_BINARY_DIR}
      --source ${PROJECT_SOURCE_DIR} --work ${PROJECT_BINARY_DIR}/tx-strand)
  set_tests_properties(tx_strand PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  quillon_test_labels(tx_strand road hisat2)
endif()
