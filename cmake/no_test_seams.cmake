# Checks that the shipped program carries none of the variables through which the tests'
# build of the program moves its pid file or shortens its wait for the Qorlan server: those
# are read only by the test program (tests/e2e/programs/), never by orvik-desktop.
#   cmake -DPROGRAM=<build>/orvik-desktop -P no_test_seams.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "no program at ${PROGRAM}")
endif()
file(STRINGS "${PROGRAM}" found REGEX "ORVIK_PID_FILE|ORVIK_QORLAN_READY_LIMIT_MS")
if(found)
  message(FATAL_ERROR "${PROGRAM} reads test variables:\n${found}")
endif()
message(STATUS "no test variable in ${PROGRAM}")
