# The test programs and the labels of every test, so that `ctest -L LABEL` (and each CI stage)
# chooses tests by what they do rather than by their names:
#   unit       functions on their own, in memory
#   e2e        the built programs run on small fixture files, their outputs compared exactly
#   threads    work on several threads (the ThreadSanitizer stage runs these)
#   road       a whole road of simulated data through the suite and Debian's tools, checked
#              against the truth it was drawn from
#   pipeline   a road whose time goes mostly to Debian's tools and the Python simulators; the
#              sanitizer stage leaves these to the normal build
#   net        downloads a Debian package with apt-get into the build folder (skipped when the
#              package servers cannot be reached)
#   docs       the documentation checked against the programs
# and, for a test that needs a Debian tool beyond the build, the tool's name (bowtie2, samtools,
# bedtools, snakemake, salmon, kallisto, multiqc, hisat2, star): without it the test is skipped,
# and `make test` says so before it runs anything (cmake/test_plan.cmake).
#
# A GoogleTest program per file of tests/, so that a label's programs can be built alone
# (target tests-LABEL, such as tests-threads for the ThreadSanitizer build).

# The helpers every test program shares: a temporary folder, whole files, running the built
# programs (whose paths it is given, and which it builds first), and the reference read loop
# that the chunked one is judged by.
add_library(quillon_test_util STATIC tests/test_util.cpp tests/reference_loop.cpp)
target_link_libraries(quillon_test_util PUBLIC quillon_core GTest::gtest_main)
target_compile_definitions(quillon_test_util PUBLIC
  QUILLON_BIN="$<TARGET_FILE:quillon.estimate>"
  QUILLON_PRIOR_BIN="$<TARGET_FILE:quillon.prior>"
  QUILLON_TABLE_BIN="$<TARGET_FILE:quillon.table>"
  QUILLON_DIFF_BIN="$<TARGET_FILE:quillon.diff>"
  QUILLON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QUILLON_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(quillon_test_util quillon.estimate quillon.prior quillon.table quillon.diff)

# quillon_label(TARGET LABEL...): the target is built by tests-LABEL for each label.
function(quillon_label target)
  foreach(label ${ARGN})
    if(NOT TARGET tests-${label})
      add_custom_target(tests-${label})
    endif()
    add_dependencies(tests-${label} ${target})
  endforeach()
endfunction()

# quillon_gtest(NAME LABEL... [LIBS LIBRARY...]): the program NAME from tests/NAME.cpp, each of
# its tests with the labels given.
function(quillon_gtest name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} tests/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${T_LIBS} quillon_test_util)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The tests are known only once the program is built and lists them (in ${name}_TESTS), so
  # their labels are set by a script that CTest reads after the list.
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${script}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_UNPARSED_ARGUMENTS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  quillon_label(${name} ${T_UNPARSED_ARGUMENTS})
endfunction()

# The Debian tools that tests need beyond the build, each a label of the tests that need it
# and the name of its package.
set(QUILLON_TEST_TOOLS bowtie2 samtools bedtools snakemake salmon kallisto multiqc hisat2 star)

# quillon_test_labels(TEST LABEL...): the labels of a test that is not a GoogleTest program.
function(quillon_test_labels test)
  set_tests_properties(${test} PROPERTIES LABELS "${ARGN}")
  foreach(label ${ARGN})
    set_property(GLOBAL APPEND PROPERTY quillon_tests_${label} ${test})
  endforeach()
endfunction()

# Once every test and program is known: CTest runs cmake/test_plan.cmake before the tests, which says which
# of them will be skipped for a missing tool and which download a Debian package.
function(quillon_test_plan)
  # Some tests install the whole suite, so every program (and the man pages) is built before the
  # test programs.
  foreach(program quillon.events quillon.sam2map quillon.plot quillon.qc man)
    if(TARGET ${program})
      add_dependencies(quillon_test_util ${program})
    endif()
  endforeach()
  set(data "${PROJECT_BINARY_DIR}/test_plan_data.cmake")
  file(WRITE "${data}" "set(tools ${QUILLON_TEST_TOOLS})\n")
  foreach(label ${QUILLON_TEST_TOOLS} net)
    get_property(tests GLOBAL PROPERTY quillon_tests_${label})
    file(APPEND "${data}" "set(needs_${label} ${tests})\n")
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/CTestCustom.cmake"
    "set(CTEST_CUSTOM_PRE_TEST \"\\\"${CMAKE_COMMAND}\\\" -DDATA=${data} -P ${PROJECT_SOURCE_DIR}/cmake/test_plan.cmake\")\n")
endfunction()
