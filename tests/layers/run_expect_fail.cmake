# Runs the layer check on a tree known to be bad and passes only if the
# check fails, prints every expected problem line, and reports no others.
#
#   cmake -DCHECKER=<check_layers.cmake> -DSRC_DIR=<bad src> -DEXPECTED=<file> -P run_expect_fail.cmake
#
# EXPECTED holds the exact problem lines, one a line. Counting them against
# the checker's own total catches problems reported that should not be.
cmake_minimum_required(VERSION 3.16)

foreach(var CHECKER SRC_DIR EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pass -D${var}=...")
  endif()
endforeach()

execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DSRC_DIR=${SRC_DIR}" -P "${CHECKER}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
message("${output}")

if(result EQUAL 0)
  message(FATAL_ERROR "the check passed on a tree that breaks the layers")
endif()

file(STRINGS "${EXPECTED}" expected)
list(LENGTH expected want)
set(missing 0)
foreach(line IN LISTS expected)
  string(FIND "\n${output}" "\n${line}\n" at)
  if(at EQUAL -1)
    message("not printed: ${line}")
    math(EXPR missing "${missing} + 1")
  endif()
endforeach()

if(NOT output MATCHES "\nlayers: ([0-9]+) problem")
  message(FATAL_ERROR "the check printed no problem count")
endif()
set(got "${CMAKE_MATCH_1}")

if(missing GREATER 0 OR NOT got EQUAL want)
  message(FATAL_ERROR "expected ${want} problems, the check counted ${got} and missed ${missing}")
endif()
