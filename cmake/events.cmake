# quillon.events: the event database from a genome annotation. Its option -g (the form
# sequences) reads the genome through htslib's faidx; without htslib the program is built
# without -g.
add_library(quillon_events STATIC
  src/annotation.cpp
  src/events.cpp
  src/event_files.cpp
  src/staged_output.cpp
)
target_include_directories(quillon_events PUBLIC src)
target_link_libraries(quillon_events PUBLIC quillon_core)

if(NOT HTS_FOUND AND NOT QUILLON_EVENTS_GENOME STREQUAL "OFF")
  find_package(PkgConfig)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(HTS IMPORTED_TARGET htslib)
  endif()
endif()
if(HTS_FOUND)
  target_sources(quillon_events PRIVATE src/genome.cpp)
  target_link_libraries(quillon_events PUBLIC PkgConfig::HTS)
  target_compile_definitions(quillon_events PUBLIC QUILLON_EVENTS_GENOME)
else()
  message(STATUS "htslib not found (apt-get install libhts-dev pkg-config): quillon.events is built without -g")
endif()

add_executable(quillon.events src/quillon.events.cpp)
target_link_libraries(quillon.events PRIVATE quillon_events)
install(TARGETS quillon.events RUNTIME DESTINATION bin)
