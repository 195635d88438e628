# The documentation, and what `make install` puts beside the programs: a man page per program, built with pandoc from
# its page in docs/ (the programs do not need pandoc: without it the pages stay Markdown), and
# under share/quillon/ the workflow with its tiny study and the example data and simulators it
# uses, so that an installed suite runs a study without the source tree (the Snakefile finds the
# installed programs on PATH).
include(GNUInstallDirs)
set(QUILLON_MAN AUTO CACHE STRING "Build the man pages from docs/ with pandoc: ON, OFF, or AUTO (when pandoc is found)")
set(quillon_pandoc "")
if(NOT QUILLON_MAN STREQUAL "OFF")
  find_program(QUILLON_PANDOC pandoc)
  if(QUILLON_PANDOC)
    set(quillon_pandoc ${QUILLON_PANDOC})
  elseif(QUILLON_MAN STREQUAL "ON")
    message(FATAL_ERROR "the man pages need pandoc: apt-get install pandoc")
  else()
    message(STATUS "pandoc not found (apt-get install pandoc): the man pages are not built")
  endif()
endif()
if(quillon_pandoc)
  set(pages)
  foreach(program quillon.estimate quillon.events quillon.sam2map quillon.prior quillon.table quillon.diff
          quillon.plot quillon.qc)
    if(NOT TARGET ${program})
      continue()
    endif()
    string(TOUPPER ${program} title)
    set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${quillon_pandoc} --standalone --from markdown --to man -M title=${title} -M section=1
        -M "header=quillon manual" -M "footer=quillon ${PROJECT_VERSION}"
        -o ${page} ${PROJECT_SOURCE_DIR}/docs/${program}.md
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/${program}.md
      COMMENT "Man page ${program}.1")
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(share ${CMAKE_INSTALL_DATADIR}/quillon)
# The whole workflow (the Snakefile, its rules, scripts and configurations, the tiny study) but
# the pictures of the documentation.
install(DIRECTORY workflow/ DESTINATION ${share}/workflow
  PATTERN "*.svg" EXCLUDE PATTERN "*.png" EXCLUDE PATTERN "__pycache__" EXCLUDE)
install(PROGRAMS example/simulate_rnaseq.py DESTINATION ${share}/example)
install(FILES example/simulate.py example/genes.gtf example/genes.fa DESTINATION ${share}/example)
install(DIRECTORY example/data/ DESTINATION ${share}/example/data)
install(FILES README.md docs/formats.md docs/methods.md docs/workflow.md docs/simulate.md docs/runs.md
  docs/road.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Each program's page against its --help, the links of the pages, and the install.
if(QUILLON_TESTS)
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME docs_pages
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/docs_check.py --source ${PROJECT_SOURCE_DIR}
        --bin ${PROJECT_BINARY_DIR} --install)
    set_tests_properties(docs_pages PROPERTIES TIMEOUT 60)
    quillon_test_labels(docs_pages docs)
  endif()
endif()
