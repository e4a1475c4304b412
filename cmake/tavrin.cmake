# Build rules shared by every folder.
#
#   tv_library(<name> SOURCES ... DEPS ...)   static library tv_<name>; include root is src/
#   tv_test(<name> SOURCES ... DEPS ... [LABELS label ...] [RESOURCE_LOCK lock])
#       a GoogleTest executable whose cases CTest runs one by one (labels: unit, integration,
#       threads; default unit)

add_library(tv_options INTERFACE)
target_compile_options(tv_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow>)
# Warnings fail the build only where the project's own presets ask for it: a packager's build
# with other flags or another compiler version must not stop on a new or false warning.
# GCC 12 reports "maybe-uninitialized" falsely for std::optional/std::expected moved out of
# statement expressions at -O2 and under the sanitizers; it stays a warning, not an error.
if(TAVRIN_WERROR)
  target_compile_options(tv_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Werror>
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-error=maybe-uninitialized>
    # clang (the fuzz preset) flags libstdc++ 12's own use of get_temporary_buffer in stable_sort.
    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wno-error=deprecated-declarations>)
endif()
target_include_directories(tv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(TAVRIN_SANITIZE STREQUAL "address")
  target_compile_options(tv_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(tv_options INTERFACE -fsanitize=address,undefined)
  add_library(tv_asan_defaults OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizer/asan_defaults.cc)
elseif(TAVRIN_SANITIZE STREQUAL "thread")
  target_compile_options(tv_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tv_options INTERFACE -fsanitize=thread)
elseif(NOT TAVRIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVRIN_SANITIZE must be address, thread or empty")
endif()
if(TAVRIN_FUZZ)
  # Coverage feedback for libFuzzer in every library a harness links; the harness executables add
  # the fuzzer's own main (fuzz/CMakeLists.txt).
  target_compile_options(tv_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# Every executable of thread tests, so that the ThreadSanitizer stage builds only those.
add_custom_target(thread_tests)

function(tv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tv_${name} STATIC ${A_SOURCES})
  target_link_libraries(tv_${name} PUBLIC tv_options ${A_DEPS})
  set_target_properties(tv_${name} PROPERTIES UNITY_BUILD ${TAVRIN_UNITY})
endfunction()

function(tv_test name)
  cmake_parse_arguments(A "" "RESOURCE_LOCK;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # A test's TIMEOUT only catches a hang. A test waits for the events it needs, so the limit is
  # sized for a machine loaded well past its core count, where the longest unit tests (megabytes
  # through the sanitised TLS fakes) take four to seven times their minute on an idle machine.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE tv_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${TAVRIN_UNITY})
  if(TARGET tv_asan_defaults)
    target_link_libraries(${name} PRIVATE tv_asan_defaults)
  endif()
  # Test code itself is not worth optimising: at -O1 its assertion macros and fixtures take a third
  # more compile time, at -O2 (the release builds, which CI builds too) up to twice as much, and the
  # code under test keeps its own level.
  target_compile_options(${name} PRIVATE -O0)
  list(GET A_LABELS 0 first_label)
  set(props LABELS ${first_label} TIMEOUT ${A_TIMEOUT})
  if(NOT "${A_RESOURCE_LOCK}" STREQUAL "")
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       PROPERTIES ${props})
  list(LENGTH A_LABELS label_count)
  if(label_count GREATER 1)
    # The discovery script flattens a list-valued property, so further labels are set by a
    # CTest include that runs after it, over the list of tests it discovered.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
         "if(DEFINED ${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
endfunction()

# One folder of src/: every .cc below it that is not a test goes into the
# static library tv_<name>; every *_test.cc into one unit-test executable <name>_tests; every
# *_itest.cc into the integration-test executable <name>_itests (they start real peers; ctest still
# runs each test in a process of its own). LOCKS takes pairs "<itest file stem> <lock>" for
# integration tests that share a machine-wide resource (port 143): each of those files becomes an
# executable <name>_<stem> of its own, so that the lock holds only its tests.
# A subfolder with a CMakeLists.txt of its own is a library of its own (the parent adds it with
# add_subdirectory) and its files are left out here: that is how the lower half of a subsystem
# (say compose/builder) becomes a library that others can use without a cycle.
# THREAD_TESTS names the stems of *_test.cc files that exercise threads: they go into a second
# executable <name>_thread_tests labelled both unit and threads, which the ThreadSanitizer stage
# builds (through the target thread_tests) and runs.
# UNIT_TIMEOUT replaces the unit tests' 300 s limit where their work is inherently long.
#   tv_folder(<name> DEPS ... [TEST_DEPS ...] [LOCKS stem lock ...] [THREAD_TESTS stem ...]
#             [UNIT_TIMEOUT seconds])
# Integration tests start real peers, and the longest move hundreds of megabytes or run ten
# synchronisation rounds: 75 s on an idle machine.
set(kIntegrationTimeout 900)

function(tv_folder name)
  cmake_parse_arguments(A "" "UNIT_TIMEOUT" "DEPS;TEST_DEPS;LOCKS;THREAD_TESTS" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB_RECURSE nested LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  set(all "")
  foreach(f ${found})
    set(keep TRUE)
    foreach(n ${nested})
      get_filename_component(ndir ${CMAKE_CURRENT_SOURCE_DIR}/${n} DIRECTORY)
      string(FIND "${f}" "${ndir}/" at)
      if(at EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND all ${f})
    endif()
  endforeach()
  set(lib_sources "")
  set(unit_sources "")
  set(thread_sources "")
  set(itest_sources "")
  foreach(f ${all})
    get_filename_component(stem ${f} NAME_WE)
    if(f MATCHES "_itest\\.cc$")
      list(APPEND itest_sources ${f})
    elseif(f MATCHES "_test\\.cc$" AND stem IN_LIST A_THREAD_TESTS)
      list(APPEND thread_sources ${f})
    elseif(f MATCHES "_test\\.cc$")
      list(APPEND unit_sources ${f})
    elseif(NOT f MATCHES "/main\\.cc$")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  if(lib_sources)
    tv_library(${name} SOURCES ${lib_sources} DEPS ${A_DEPS})
    set(self tv_${name})
  else()
    add_library(tv_${name} INTERFACE)
    target_link_libraries(tv_${name} INTERFACE tv_options ${A_DEPS})
    set(self tv_${name})
  endif()
  if(unit_sources)
    tv_test(${name}_tests SOURCES ${unit_sources} DEPS ${self} ${A_TEST_DEPS} LABELS unit
            TIMEOUT "${A_UNIT_TIMEOUT}")
  endif()
  if(thread_sources)
    tv_test(${name}_thread_tests SOURCES ${thread_sources} DEPS ${self} ${A_TEST_DEPS}
            LABELS unit threads)
    add_dependencies(thread_tests ${name}_thread_tests)
  endif()
  set(shared_itests "")
  foreach(f ${itest_sources})
    get_filename_component(stem ${f} NAME_WE)
    list(FIND A_LOCKS ${stem} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET A_LOCKS ${at} lock)
      tv_test(${name}_${stem} SOURCES ${f} DEPS ${self} ${A_TEST_DEPS} LABELS integration
              RESOURCE_LOCK "${lock}" TIMEOUT ${kIntegrationTimeout})
    else()
      list(APPEND shared_itests ${f})
    endif()
  endforeach()
  if(shared_itests)
    tv_test(${name}_itests SOURCES ${shared_itests} DEPS ${self} ${A_TEST_DEPS} LABELS integration
            TIMEOUT ${kIntegrationTimeout})
  endif()
endfunction()
