# Checks that every include under src/ runs downward in the layer order the libraries link
# in (src/CMakeLists.txt):
#   core <- shell <- config <- stacks, operator, updater <- control_server <- desktop
#   core <- control_framing <- control_server
#   shell <- shell_gtk <- desktop
# lld resolves symbols across static libraries whatever their order, so an upward include
# would still link; this check is what refuses it. It also refuses a GTK, GLib or WebKit
# header anywhere but in shell_gtk/.
#   cmake -DSRC=<repo>/src -P layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_core core)
set(allowed_shell core shell)
set(allowed_shell_gtk core shell shell_gtk)
set(allowed_stacks core shell stacks)
set(allowed_operator core operator operator_crypto)
set(allowed_updater core shell config updater)
# The control server's framing, admission budget and route table: core alone, so that what
# tests and fuzzes them builds without the program.
set(allowed_control_framing core control_framing)
set(allowed_control_server core shell config stacks operator operator_crypto control_framing control_server)
set(allowed_desktop core shell shell_gtk config stacks operator operator_crypto updater control_framing control_server
    desktop)

set(bad "")
foreach(layer core shell shell_gtk stacks operator updater control_framing control_server desktop)
  file(GLOB files ${SRC}/${layer}/*.cpp ${SRC}/${layer}/*.hpp)
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel ${SRC} ${f})
    file(STRINGS ${f} includes REGEX "^#include \"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" folder "${line}")
      if(NOT folder IN_LIST allowed_${layer})
        string(APPEND bad "  ${rel}: ${line}\n")
      endif()
    endforeach()
    # A folder's test seams (<folder>/testing.hpp) are for the tests, benchmarks and fuzz
    # targets, and for the sources of that folder that implement them.
    file(STRINGS ${f} seams REGEX "^#include \"[a-z_]+/testing\\.hpp\"")
    foreach(line IN LISTS seams)
      string(REGEX REPLACE "^#include \"([a-z_]+)/.*" "\\1" folder "${line}")
      if(NOT folder STREQUAL layer OR NOT f MATCHES "\\.cpp$")
        string(APPEND bad "  ${rel}: ${line} (test seams are for the tests and their own folder's sources)\n")
      endif()
    endforeach()
    if(NOT layer STREQUAL "shell_gtk")
      file(STRINGS ${f} toolkit REGEX "^#include <(gtk|gdk|gdk-pixbuf|glib|gio|webkit2|jsc|JavaScriptCore|libsoup)[-/.]")
      foreach(line IN LISTS toolkit)
        string(APPEND bad "  ${rel}: ${line} (only shell_gtk/ includes GTK and WebKit)\n")
      endforeach()
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "includes out of place:\n${bad}")
endif()
message(STATUS "every include runs downward")
