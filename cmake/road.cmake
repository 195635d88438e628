# Tests of the realistic evaluation road's building blocks (bench/road/harness.py): the truth of
# an event from the transcripts that hold its forms, fragment counts, the incomplete annotation,
# the peers' ratios, the figures and the step runner. Python only, about a second.
if(NOT QUILLON_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the road harness's tests are left out")
  return()
endif()
add_test(NAME road_harness
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/road_harness_test.py)
set_tests_properties(road_harness PROPERTIES TIMEOUT 60)
quillon_test_labels(road_harness unit pipeline)

# The road itself on 20,000 read pairs, with Debian's bowtie2, salmon and kallisto beside
# quillon (status 77: one of them is missing, shown as skipped); about half a minute.
if(TARGET quillon.sam2map AND events_genome)
  add_test(NAME road_quick
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/road_quick.py --bin ${PROJECT_BINARY_DIR}
      --work ${PROJECT_BINARY_DIR}/road-quick)
  set_tests_properties(road_quick PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
  quillon_test_labels(road_quick road pipeline net bowtie2 salmon kallisto)
endif()
