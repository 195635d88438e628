# The Snakemake workflow of workflow/ on the tiny study, with the programs of this build. Exit
# status 77 (snakemake, HISAT2, multiqc or a program of the suite missing) shows as skipped.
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
quillon_test_labels(workflow_tiny road pipeline snakemake hisat2 multiqc)
# The three aligners of the workflow on the same reads, and a sample with a BAM of its own (exit
# status 77 when HISAT2, STAR, bowtie2 or samtools is missing).
add_test(NAME workflow_roads
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/workflow_roads.py
    --source ${PROJECT_SOURCE_DIR} --bin ${PROJECT_BINARY_DIR} --work ${PROJECT_BINARY_DIR}/workflow-roads)
set_tests_properties(workflow_roads PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The workflow's helper scripts (read length, prior) on small files.
add_test(NAME workflow_scripts
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/workflow_scripts_test.py
    --source ${PROJECT_SOURCE_DIR} --bin ${PROJECT_BINARY_DIR})
set_tests_properties(workflow_scripts PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
quillon_test_labels(workflow_roads road pipeline snakemake hisat2 star bowtie2 samtools multiqc)
quillon_test_labels(workflow_scripts unit pipeline)
