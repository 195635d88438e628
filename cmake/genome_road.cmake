# quillon.sam2map --db on genome alignments: the exact road (SAM files written from the known
# origins of reads cut from the forms, and Debian's HISAT2 on the same reads) and the README's
# road through HISAT2 and STAR beside bowtie2 to the forms. Status 77: a tool is missing.
if(NOT QUILLON_TESTS OR NOT TARGET quillon.sam2map OR NOT events_genome)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()
foreach(road exact aligners)
  add_test(NAME genome_road_${road}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/genome_road.py ${road} --bin ${PROJECT_BINARY_DIR}
      --source ${PROJECT_SOURCE_DIR} --work ${PROJECT_BINARY_DIR}/genome-road-${road})
  set_tests_properties(genome_road_${road} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
quillon_test_labels(genome_road_exact road samtools hisat2)
quillon_test_labels(genome_road_aligners road pipeline samtools hisat2 star bowtie2)
