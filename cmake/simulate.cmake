# Tests of the RNA-seq simulator example/simulate_rnaseq.py: on made-up data (with bowtie2), and on
# the real annotation and abundances of Debian's r-bioc-ballgown, whose .deb is downloaded once into
# the build folder's debs/ and unpacked, not installed. Exit status 77 (bowtie2 or the package not
# at hand) shows as skipped.
if(NOT QUILLON_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the simulator's tests are left out")
  return()
endif()
foreach(group made real)
  add_test(NAME simulate_rnaseq_${group}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/simulate_rnaseq_test.py ${group}
      --work ${CMAKE_CURRENT_BINARY_DIR}/simulate-${group} --debs ${CMAKE_BINARY_DIR}/debs)
  set_tests_properties(simulate_rnaseq_${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
quillon_test_labels(simulate_rnaseq_made unit pipeline bowtie2)
quillon_test_labels(simulate_rnaseq_real unit pipeline net)
