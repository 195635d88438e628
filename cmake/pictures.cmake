# Pictures in PNG: librsvg renders the SVG that the programs draw, through cairo. Without them the
# programs still build and write SVG; a .png name is then an error that says what is missing.
set(QUILLON_PNG AUTO CACHE STRING "Write PNG pictures through librsvg and cairo: ON, OFF, or AUTO (when found)")
set(QUILLON_HAVE_PNG OFF)
if(NOT QUILLON_PNG STREQUAL "OFF")
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(RSVG IMPORTED_TARGET librsvg-2.0 cairo)
  endif()
  if(RSVG_FOUND)
    set(QUILLON_HAVE_PNG ON)
    set_source_files_properties(src/picture.cpp PROPERTIES COMPILE_DEFINITIONS QUILLON_HAVE_PNG=1)
    target_link_libraries(quillon_core PUBLIC PkgConfig::RSVG)
  elseif(QUILLON_PNG STREQUAL "ON")
    message(FATAL_ERROR "PNG pictures need librsvg and cairo: apt-get install librsvg2-dev libcairo2-dev pkg-config")
  else()
    message(STATUS "librsvg or cairo not found (apt-get install librsvg2-dev libcairo2-dev): pictures are SVG only")
  endif()
endif()

add_executable(quillon.plot src/quillon.plot.cpp)
target_link_libraries(quillon.plot PRIVATE quillon_core)
install(TARGETS quillon.plot RUNTIME DESTINATION bin)

# The quality report of a study: quillon.qc gathers the samples' quality records for MultiQC.
add_executable(quillon.qc src/quillon.qc.cpp)
target_link_libraries(quillon.qc PRIVATE quillon_core)
install(TARGETS quillon.qc RUNTIME DESTINATION bin)

# The pictures rendered by librsvg and looked at as a person would; the quality report through
# Debian's multiqc.
if(QUILLON_TESTS AND QUILLON_HAVE_PNG)
  quillon_gtest(picture_test e2e)
  target_compile_definitions(picture_test PRIVATE
    QUILLON_PLOT_BIN="$<TARGET_FILE:quillon.plot>"
    QUILLON_QC_BIN="$<TARGET_FILE:quillon.qc>")
  add_dependencies(picture_test quillon.plot quillon.qc)
endif()
