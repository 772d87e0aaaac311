# Shared build rules: warnings, sanitizers, tests, fuzz targets and benchmarks.
include(GenerateExportHeader)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# With the objects from the cache, a build's time goes to linking some two
# hundred instrumented programs against large static libraries: mold links
# them several times faster than the default linker, lld nearly as fast.
# QV_LINKER names another (bfd, gold); empty keeps the compiler's default.
if(NOT DEFINED QV_LINKER)
  include(CheckLinkerFlag)
  set(linker "")
  foreach(candidate mold lld)
    check_linker_flag(CXX -fuse-ld=${candidate} QV_LINKER_${candidate}_WORKS)
    if(QV_LINKER_${candidate}_WORKS)
      set(linker ${candidate})
      break()
    endif()
  endforeach()
  set(QV_LINKER "${linker}" CACHE STRING "Linker passed as -fuse-ld (empty: the compiler's default)")
endif()
if(QV_LINKER)
  add_link_options(-fuse-ld=${QV_LINKER})
endif()
# Static libraries serve only the links inside the tree: thin archives name
# their objects instead of copying each one into the archive again.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Fuzz builds give coverage feedback from every library, not only from the
# fuzz programs: libFuzzer is blind to the code under test otherwise. The
# fuzz programs link the fuzzer itself (qv_add_fuzzer).
if(QV_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(QV_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wundef)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QV_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wsuggest-override>)
endif()

# Our own warning set, applied per target so third-party code is not affected.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()

# Throws name their source file by its path from the source root.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache with a base directory hands the compiler source paths relative to
# the build tree; those lose the same prefix.
file(RELATIVE_PATH QV_SOURCE_FROM_BINARY ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" QV_SOURCE_FROM_BINARY "${QV_SOURCE_FROM_BINARY}")
if(QV_SOURCE_FROM_BINARY)
  add_compile_options(-fmacro-prefix-map=${QV_SOURCE_FROM_BINARY}/=)
endif()

# qv_tree_runs(out LABELS...): whether this tree builds and runs a test with
# those labels. Each tree builds only what it runs. Tests labelled "rig" need
# the card rig, which serves one test at a time: a tree configured with
# QV_RIG_TESTS=OFF (the Release tree) has none of them, and under
# ThreadSanitizer only those also labelled "tsan" are there (their threads
# span processes or follow the readers' events). Those also labelled
# "release-rig" fork beside the module's threads, which neither sanitizer
# runtime follows (see tests/support/include/qvtest/Fork.h): a tree without
# sanitizers has them with QV_RELEASE_RIG_TESTS even without QV_RIG_TESTS
# (scripts/test.sh's Release tree). Tests labelled "release" exhaust the
# process's descriptors, which the sanitizers' own reports need, or bound
# times that a sanitizer's runtime stretches, so only a tree without
# sanitizers has them.
function(qv_tree_runs out)
  set(labels ${ARGN})
  set(runs TRUE)
  if("release" IN_LIST labels AND (QV_SANITIZE OR QV_TSAN))
    set(runs FALSE)
  endif()
  if("rig" IN_LIST labels)
    set(release_rig FALSE)
    if(QV_RELEASE_RIG_TESTS AND "release-rig" IN_LIST labels AND NOT QV_SANITIZE AND NOT QV_TSAN)
      set(release_rig TRUE)
    endif()
    if((NOT QV_RIG_TESTS AND NOT release_rig) OR (QV_TSAN AND NOT "tsan" IN_LIST labels))
      set(runs FALSE)
    endif()
  endif()
  set(${out} ${runs} PARENT_SCOPE)
endfunction()

# The card rigs. CTest hands each rig test one rig (RESOURCE_GROUPS rigs:1)
# and its command enters that rig (scripts/rig-enter.sh); the rig fixture
# starts and stops them all (scripts/rig-set.sh), keeping their state in
# QV_RIG_STATE. A plain ctest reads the tree's spec of one rig, so the rig
# tests run one at a time; scripts/test.sh passes a spec of several rigs and
# starts as many, each in namespaces of its own.
set(QV_RIG_SCRIPTS ${CMAKE_SOURCE_DIR}/scripts)
set(QV_RIG_STATE ${CMAKE_BINARY_DIR}/rigs)
qv_tree_runs(QV_TREE_HAS_RIG rig tsan release-rig)
if(QV_TESTS AND QV_TREE_HAS_RIG)
  file(WRITE ${CMAKE_BINARY_DIR}/rig-spec.json
    "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"rigs\": [{\"id\": \"0\", \"slots\": 1}]}]}\n")
  set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/rig-spec.json)
endif()

# qv_rig_only(target...): programs and plug-ins that only rig tests run. A
# tree that leaves out some rig tests leaves them out of its default build;
# the rig tests it keeps depend on what they run, which still builds it.
function(qv_rig_only)
  if(NOT QV_RIG_TESTS OR QV_TSAN)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# qv_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# A GoogleTest program registered with CTest as one test; a tree that does
# not run it (qv_tree_runs) does not build it either.
# An earlier two-processor run's seconds for a test (scripts/ctest-costs.txt,
# whole seconds), 0 for a test it lacks.
function(qv_recorded_seconds name out)
  get_property(loaded GLOBAL PROPERTY QV_RECORDED_SECONDS_LOADED)
  if(NOT loaded)
    set(file "${CMAKE_SOURCE_DIR}/scripts/ctest-costs.txt")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    if(EXISTS "${file}")
      file(STRINGS "${file}" lines REGEX "^[A-Za-z0-9_]+ [0-9]+ [0-9.]+$")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^([A-Za-z0-9_]+) [0-9]+ ([0-9]+).*$" "\\1;\\2" fields "${line}")
        list(GET fields 0 test)
        list(GET fields 1 seconds)
        set_property(GLOBAL PROPERTY QV_RECORDED_SECONDS_${test} ${seconds})
      endforeach()
    endif()
    set_property(GLOBAL PROPERTY QV_RECORDED_SECONDS_LOADED TRUE)
  endif()
  get_property(seconds GLOBAL PROPERTY QV_RECORDED_SECONDS_${name})
  if(NOT seconds)
    set(seconds 0)
  endif()
  set(${out} ${seconds} PARENT_SCOPE)
endfunction()

function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;FIXTURES" ${ARGN})
  if(NOT QV_TESTS)
    return()
  endif()
  qv_tree_runs(runs ${T_LABELS})
  if(NOT runs)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  qv_warnings(${T_NAME})
  if("rig" IN_LIST T_LABELS)
    add_test(NAME ${T_NAME} COMMAND ${QV_RIG_SCRIPTS}/rig-enter.sh ${QV_RIG_STATE} $<TARGET_FILE:${T_NAME}>
      --gtest_brief=1)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  endif()
  set(timeout 300)
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${timeout})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  # Each rig serves one test at a time, so the rig tests make a few long
  # chains: they start before the others, whose cores they share meanwhile,
  # and the longest of them first. A COST set here outweighs the times CTest
  # records, so the order comes from an earlier run's times.
  if("rig" IN_LIST T_LABELS)
    qv_recorded_seconds(${T_NAME} seconds)
    math(EXPR cost "1000 + ${seconds}")
    set_tests_properties(${T_NAME} PROPERTIES COST ${cost} RESOURCE_GROUPS rigs:1)
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_FIXTURES)
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
endfunction()

# qv_add_fuzzer(NAME name SOURCES ... LIBS ... CORPUS dir)
# With QV_FUZZ the target is a libFuzzer binary; otherwise it is a CTest
# program that replays every file of the committed corpus through the target.
function(qv_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QV_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    set_property(GLOBAL APPEND PROPERTY QV_FUZZERS "${F_NAME}|${F_CORPUS}")
  elseif(QV_TESTS)
    add_executable(${F_NAME} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    qv_warnings(${F_NAME})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
    set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz-replay TIMEOUT 300)
  endif()
endfunction()

# qv_add_benchmark(NAME name SOURCES ... LIBS ...)
function(qv_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QV_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
