# The own-main rule of kb_add_test, run as a script: cmake -P own_main_rule_test.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OwnMain.cmake)

set(failures 0)
# Each row: expected result, then the test's sources ('|' between them).
set(rows
    "TRUE|main.cpp"
    "TRUE|foo_test.cpp|src/main.cpp"
    "TRUE|/work/x/main.c"
    "FALSE|domain_test.cpp"
    "FALSE|/home/main/checkout/tests/foo_test.cpp"
    "FALSE|/main/foo_test.cpp"
    "FALSE|main_test.cpp"
    "FALSE|test_main.cpp"
    "FALSE|main.cpp.in"
    "FALSE|mains.cpp"
    "FALSE|main.h")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(POP_FRONT fields expected)
  kb_brings_own_main(got ${fields})
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "own main of '${fields}': expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} rows failed")
endif()
