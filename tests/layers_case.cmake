# One case of the include check (cmake/layers.cmake): a tree of one file in the folder LAYER
# that includes INCLUDE, checked as the real tree is; the check's output is this script's.
#   cmake -DLAYER=<folder under src/> -DINCLUDE=<header> -DWORK=<folder of its own> -P layers_case.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/${LAYER}/case.cpp "#include \"${INCLUDE}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/src -P ${CMAKE_CURRENT_LIST_DIR}/../cmake/layers.cmake
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
