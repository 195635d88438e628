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
