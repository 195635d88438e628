# quillon.sam2map: SAM/BAM/CRAM alignments to the mapping files of quillon.estimate.
# It needs htslib; without it the rest of the project still builds, unless QUILLON_SAM2MAP is ON.
set(QUILLON_SAM2MAP AUTO CACHE STRING "Build quillon.sam2map: ON, OFF, or AUTO (when htslib is found)")
if(QUILLON_SAM2MAP STREQUAL "OFF")
  return()
endif()
find_package(PkgConfig)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(HTS IMPORTED_TARGET htslib)
endif()
if(NOT HTS_FOUND)
  if(QUILLON_SAM2MAP STREQUAL "ON")
    message(FATAL_ERROR "quillon.sam2map needs htslib: apt-get install libhts-dev pkg-config")
  endif()
  message(STATUS "htslib not found (apt-get install libhts-dev pkg-config): quillon.sam2map is not built")
  return()
endif()

add_library(quillon_sam2map STATIC src/sam2map.cpp src/genome_records.cpp src/projection.cpp src/tx_run.cpp)
target_include_directories(quillon_sam2map PUBLIC src)
target_link_libraries(quillon_sam2map PUBLIC quillon_core quillon_transcripts PkgConfig::HTS)

add_executable(quillon.sam2map src/quillon.sam2map.cpp)
target_link_libraries(quillon.sam2map PRIVATE quillon_sam2map)
install(TARGETS quillon.sam2map RUNTIME DESTINATION bin)

if(QUILLON_TESTS)
  quillon_gtest(sam2map_test unit LIBS quillon_sam2map)
  quillon_gtest(projection_test unit LIBS quillon_sam2map)
  quillon_gtest(tx_run_test unit LIBS quillon_sam2map)

  # End-to-end: the real binaries on the fixtures, one CTest test per group of cases. Exit
  # status 77 (a tool such as samtools is missing) shows as skipped.
  set(SAM2MAP_WORK ${CMAKE_CURRENT_BINARY_DIR}/sam2map-e2e)
  foreach(group fixtures formats options failures shapes fzm)
    add_test(NAME sam2map_e2e_${group}
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/sam2map_e2e.sh ${group}
        $<TARGET_FILE:quillon.sam2map> $<TARGET_FILE:quillon.estimate>
        ${PROJECT_SOURCE_DIR}/tests/data/sam2map ${SAM2MAP_WORK}/${group})
    set_tests_properties(sam2map_e2e_${group} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endforeach()
  foreach(group fixtures options shapes)
    quillon_test_labels(sam2map_e2e_${group} e2e)
  endforeach()
  foreach(group formats failures fzm)
    quillon_test_labels(sam2map_e2e_${group} e2e samtools)
  endforeach()

  # The whole road with bedtools, bowtie2 and samtools on a small simulated genome.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    add_test(NAME sam2map_road
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/sam2map_road.py
        --sam2map $<TARGET_FILE:quillon.sam2map> --estimate $<TARGET_FILE:quillon.estimate>
        --work ${CMAKE_CURRENT_BINARY_DIR}/sam2map-road)
    set_tests_properties(sam2map_road PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
    quillon_test_labels(sam2map_road road bedtools bowtie2 samtools)
  else()
    message(STATUS "python3 not found: the sam2map road test is left out")
  endif()
endif()
