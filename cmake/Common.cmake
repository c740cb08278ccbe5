# Shared settings and helpers for every subsystem.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(KB_WINDOWS ON)
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX NO_DSHOW_STRSAFE _WIN32_WINNT=0x0601)
  # No MinGW runtime DLL: everything static but the system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;--prefix=${CMAKE_BINARY_DIR}/wineprefix")
else()
  set(KB_WINDOWS OFF)
endif()

# Floating-point contraction stays off everywhere: the colour formula must round as written.
add_compile_options(-Wall -Wextra -ffp-contract=off)

# GoogleTest: Debian's package natively, built from Debian's sources for Windows.
if(NOT KB_FUZZ)
  if(KB_WINDOWS)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    if(NOT TARGET GTest::gtest)
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/OwnMain.cmake)

# kb_add_test(<name> SOURCES ... [LIBS ...] [CHILD_MAIN] [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT s])
# One executable, one CTest test. Windows tests run under Wine through the emulator.
# CHILD_MAIN: the test can re-launch itself as child processes (tests/support/child_process.h).
function(kb_add_test name)
  cmake_parse_arguments(T "CHILD_MAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(T_CHILD_MAIN)
    list(APPEND T_SOURCES ${KB_CHILD_MAIN})
    list(APPEND T_LIBS kb_test_support)
  endif()
  kb_brings_own_main(own_main ${T_SOURCES})
  if(KB_WINDOWS AND KB_CRASH_EXIT)
    list(APPEND T_SOURCES ${KB_CRASH_EXIT})  # a crash on any thread fails the test
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  if(NOT T_CHILD_MAIN AND NOT own_main)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()

# kb_wanted(<out> <dir>): whether a subsystem folder (or its tests, benchmarks, fuzzers) is built.
# A folder of tests, benchmarks or fuzzers is named after its subsystem, alone or as a prefix
# ("base_streaming" belongs to base).
function(kb_wanted out dir)
  string(REGEX REPLACE "[/_].*" "" top "${dir}")
  if(top IN_LIST KB_SUBSYSTEMS)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# kb_add_folder(<dir>): adds a listed folder of the current one. A listed folder that is not there
# fails the configure: nothing listed is skipped in silence.
macro(kb_add_folder dir)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir} is listed but has no CMakeLists.txt")
  endif()
  add_subdirectory(${dir})
endmacro()
