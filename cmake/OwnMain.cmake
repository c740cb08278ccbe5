# kb_brings_own_main(<out> <sources...>): whether a test program brings its own main, which it does
# when one of its files is main.cpp (or main.c). Only the whole file name counts: neither a folder
# nor a file whose name merely holds "main" ("domain_test.cpp", a checkout under "main/") does.
function(kb_brings_own_main out)
  set(own FALSE)
  foreach(src IN LISTS ARGN)
    get_filename_component(file "${src}" NAME)
    if(file MATCHES "^main\\.(c|cpp)$")
      set(own TRUE)
    endif()
  endforeach()
  set(${out} ${own} PARENT_SCOPE)
endfunction()
