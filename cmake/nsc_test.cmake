# The test programs' helpers: nsc_test and the settings it applies. Every
# folder declares its tests with nsc_test beside its code; the test groups
# are ctest labels (docs/testing.md), which tools/run's phases select by.

enable_testing()
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Under Wine one wineserver gives UDP port 4048 to one rig at a time (Wine
# binds a datagram socket on a loopback address to every address). Tests
# that start rig controllers there each take a rig slot, which tools/run
# makes (a network namespace with a wineserver of its own); cmake/wine-run
# runs them in it, or one at a time where ctest hands out no slots.
set(NSC_WINE_RIG_PROPERTIES RESOURCE_GROUPS rig_slot:1
    ENVIRONMENT NSC_WINE_RIG=1)

# Wine's Direct3D presents on a thread of its own, over the X connection
# that the window's own thread uses too; a window that changes size while a
# present is under way leaves both waiting on that connection for ever
# (Wine 8 with libX11 1.8), and a present can stall for good beside the
# screen reads of the drawn views' tests. Programs whose windows present
# through Direct2D have Wine present on the calling thread instead.
set(NSC_WINE_D2D_PROPERTIES
    ENVIRONMENT_MODIFICATION WINE_D3D_CONFIG=set:csmt=0x0)

# Most tests wait on real time (peers, time-outs, a camera's frame rate)
# far more than they compute, so tools/run gives ctest several jobs a core.
# Tests that keep a core busy from start to end (the decoder on rendered
# scenes) each take this many of those jobs, about one core's worth.
set(NSC_TEST_JOBS_PER_CORE 4)

# Programs with a test of half a minute or more are started first, so that
# none of those is left running alone at the end of a run.
set(NSC_LONG_TEST_COST 100)

# The test programs' own sources (*_test.cpp) are compiled at -O1 in the
# optimised builds and at -O0 in the debug ones (the sanitizer builds
# optimise the rest at -O1). They only drive the library, the rig and the
# peers, which keep the build's optimisation; -O2's further passes over the
# expanded assertions took about half of the build's compile time and buy
# the tests nothing.
function(nsc_light_test_sources target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "_test\\.cpp$")
  if(sources)
    set_source_files_properties(${sources}
      PROPERTIES COMPILE_OPTIONS "$<IF:$<CONFIG:Debug>,-O0,-O1>")
  endif()
endfunction()

# nsc_test(name [RIG] [CPU] [LONG] [THREADS] [WHOLE_SCAN] [NO_ASAN]
#          [NO_TSAN] [D2D] [AFTER fixture] sources...
#          [CASE_LABELS label:regex...])
# A GoogleTest program `name` of `sources`, linked with the rig and the
# test main, built beside the other programs in the build folder and run
# from there. Its tests carry the labels of the groups it is in:
#   RIG         rig: starts rig controllers (a rig slot under Wine, see
#               NSC_WINE_RIG_PROPERTIES)
#   CPU         cpu: computes from start to end (NSC_TEST_JOBS_PER_CORE
#               jobs each)
#   LONG        long: has tests of half a minute or more (started first,
#               NSC_LONG_TEST_COST)
#   THREADS     threads: runs threads against each other (the
#               ThreadSanitizer build runs these)
#   WHOLE_SCAN  whole-scan: maps on the rig in real time; under the
#               sanitizers and Wine these run after the rest
#   NO_ASAN     no-asan: left out under AddressSanitizer
#   NO_TSAN     no-tsan: left out under ThreadSanitizer
# CASE_LABELS (last, as it takes what follows) gives single tests of the
# program a label more: each entry is a label and a regular expression over
# the test names, as "no-tsan:SearchFindsTheLens". D2D marks programs whose windows present through
# Direct2D and change size (see NSC_WINE_D2D_PROPERTIES). AFTER names a
# ctest fixture whose set-up runs before the program's tests.
function(nsc_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg
    "RIG;CPU;LONG;D2D;THREADS;WHOLE_SCAN;NO_ASAN;NO_TSAN" "AFTER"
    "CASE_LABELS")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  target_link_libraries(${name} PRIVATE nsc_rig nsc_test_main)
  target_compile_definitions(${name} PRIVATE
    NSC_TESTDATA="${NSC_TESTDATA_PATH}")
  nsc_light_test_sources(${name})
  set(properties TIMEOUT 300)
  if(arg_CPU)
    list(APPEND properties PROCESSORS ${NSC_TEST_JOBS_PER_CORE})
  endif()
  if(arg_LONG)
    list(APPEND properties COST ${NSC_LONG_TEST_COST})
  endif()
  if(arg_RIG AND WIN32)
    list(APPEND properties ${NSC_WINE_RIG_PROPERTIES})
  endif()
  if(arg_D2D AND WIN32)
    list(APPEND properties ${NSC_WINE_D2D_PROPERTIES})
  endif()
  if(arg_AFTER)
    list(APPEND properties FIXTURES_REQUIRED ${arg_AFTER})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    TEST_LIST ${name}_TESTS
    PROPERTIES ${properties})
  # Each flag's label is its name in lower case, "-" for "_".
  set(labels "")
  foreach(flag RIG CPU LONG THREADS WHOLE_SCAN NO_ASAN NO_TSAN)
    if(arg_${flag})
      string(TOLOWER "${flag}" label)
      string(REPLACE "_" "-" label "${label}")
      list(APPEND labels ${label})
    endif()
  endforeach()
  nsc_label_discovered_tests(${name} "${labels}" ${arg_CASE_LABELS})
endfunction()

# nsc_label_discovered_tests(program labels [label:regex...]): after
# ctest has listed `program`'s tests, gives each of them `labels`, and the
# label of each entry whose regular expression its name matches. The labels
# cannot go with gtest_discover_tests' PROPERTIES, which takes no list; and
# they are set on the stand-in test of a program that is not built, so that
# a phase that selects the program by its labels fails on it.
function(nsc_label_discovered_tests program labels)
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${program}_labels.cmake")
  set(cases "")
  foreach(entry ${ARGN})
    if(NOT entry MATCHES "^([a-z-]+):(.+)$")
      message(FATAL_ERROR "${program}: CASE_LABELS entry not label:regex: ${entry}")
    endif()
    string(APPEND cases
      "    if(test MATCHES [==[${CMAKE_MATCH_2}]==])\n"
      "      list(APPEND labels ${CMAKE_MATCH_1})\n"
      "    endif()\n")
  endforeach()
  set(stand_in "")
  if(labels)
    string(CONCAT stand_in "else()\n"
      "  set_tests_properties(${program}_NOT_BUILT PROPERTIES LABELS [==[${labels}]==])\n")
  endif()
  file(WRITE "${file}"
    "if(DEFINED ${program}_TESTS)\n"
    "  foreach(test IN LISTS ${program}_TESTS)\n"
    "    set(labels [==[${labels}]==])\n"
    "${cases}"
    "    if(labels)\n"
    "      set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\")\n"
    "    endif()\n"
    "  endforeach()\n"
    "${stand_in}"
    "endif()\n")
  # After the program's own include, which lists its tests.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# nsc_rig_camera_test(name sources...): a rig test program that starts the
# network camera program (NSC_RIG_CAMERA_FOR_TESTS).
function(nsc_rig_camera_test name)
  nsc_test(${name} RIG ${ARGN})
  if(TARGET nsc_rig_camera)
    add_dependencies(${name} nsc_rig_camera)
  endif()
  target_compile_definitions(${name} PRIVATE
    NSC_RIG_CAMERA_PROGRAM="${NSC_RIG_CAMERA_FOR_TESTS}")
endfunction()
