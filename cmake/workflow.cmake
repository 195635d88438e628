# The Snakemake workflow of workflow/ on the tiny study, with the programs of this build. Exit
# status 77 (snakemake, bowtie2, multiqc or a program of the suite missing) shows as skipped.
if(NOT QUILLON_TESTS)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "python3 not found: the workflow test is left out")
  return()
endif()
add_test(NAME workflow_tiny
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/workflow_tiny.py
    --source ${PROJECT_SOURCE_DIR} --bin ${PROJECT_BINARY_DIR} --work ${PROJECT_BINARY_DIR}/workflow-tiny)
set_tests_properties(workflow_tiny PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
quillon_test_labels(workflow_tiny road pipeline snakemake bowtie2 multiqc)
