# Keeps src/ layered: each folder is a floor, and a file may include only
# headers of its own folder or of folders below it. An include that reaches
# up a floor ties a low layer to everything above it, which is how cycles
# and "just this once" dependencies creep in; this check makes them fail.
#
#   cmake -DSRC_DIR=<path to src> -P check_layers.cmake
#
# The capture driver's tree is checked the same way, with its own floors
# and the monitor's floors it shares below all of them:
#
#   cmake -DSRC_DIR=drivers/kaptr -DLAYERS=wire,apps,flows,engine,serve -DBELOW_DIR=src
#         -DBELOW=platform,base,proto -DTOP_FILES=ON -P check_layers.cmake
#
# BELOW names folders of BELOW_DIR that every floor may include; TOP_FILES
# lets files sit beside the floors (the program's main), above them all.
#
# Prints one line per problem, as <file>:<line>: ..., so editors and CI logs
# can jump to it, and fails when there is any.
cmake_minimum_required(VERSION 3.16)

# Bottom to top. A folder absent from src/ is fine; a folder of src/ missing
# here is an error, so that whoever adds one has to decide where it sits.
if(NOT DEFINED LAYERS)
  set(LAYERS platform base proto store reports device rules tracking capture console service)
endif()
if(NOT DEFINED BELOW)
  set(BELOW "")
endif()
# Commas separate too: a test's command line keeps them whole.
string(REPLACE "," ";" LAYERS "${LAYERS}")
string(REPLACE "," ";" BELOW "${BELOW}")

if(NOT DEFINED SRC_DIR)
  message(FATAL_ERROR "layers: pass -DSRC_DIR=<path to src>")
endif()
get_filename_component(SRC_DIR "${SRC_DIR}" ABSOLUTE)
if(NOT IS_DIRECTORY "${SRC_DIR}")
  message(FATAL_ERROR "layers: ${SRC_DIR} is not a folder")
endif()

set(problems 0)
macro(report text)
  message("${text}")
  math(EXPR problems "${problems} + 1")
endmacro()

# Folders of src/, each reported once if it has no place in the order.
file(GLOB entries RELATIVE "${SRC_DIR}" LIST_DIRECTORIES true "${SRC_DIR}/*")
list(SORT entries)
set(folders "")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${SRC_DIR}/${entry}")
    list(APPEND folders "${entry}")
    if(NOT entry IN_LIST LAYERS)
      report("${entry}/: folder is not in the layer order; place it in LAYERS in check_layers.cmake")
    endif()
  endif()
endforeach()

# Sources anywhere but src/<folder>/<file> have no floor and would otherwise
# go unchecked, so they count as problems too.
file(GLOB_RECURSE sources RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.h" "${SRC_DIR}/*.cpp")
list(SORT sources)

# Placeholders for the characters that CMake's list handling would act on:
# ';' splits, '[' ']' group (a lone '[' swallows every line after it), and
# '\' escapes the ';' that replaces the newline after a continued macro line.
string(ASCII 1 SEMI)
string(ASCII 2 LBR)
string(ASCII 3 RBR)
string(ASCII 4 BSL)

set(files_checked 0)
set(includes_checked 0)
foreach(rel IN LISTS sources)
  string(REPLACE "/" ";" parts "${rel}")
  list(LENGTH parts depth)
  if(depth EQUAL 1 AND TOP_FILES)
    set(from "")
  elseif(NOT depth EQUAL 2)
    report("${rel}: not in a folder of src/ (sources live in src/<folder>/), so its layer is unknown")
    continue()
  else()
    list(GET parts 0 from)
  endif()
  math(EXPR files_checked "${files_checked} + 1")

  file(READ "${SRC_DIR}/${rel}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "[" "${LBR}" text "${text}")
  string(REPLACE "]" "${RBR}" text "${text}")
  string(REPLACE "\\" "${BSL}" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")

  set(n 0)
  # IN LISTS keeps empty elements, so empty lines still count.
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    string(REPLACE "${SEMI}" ";" header "${header}")
    string(REPLACE "${LBR}" "[" header "${header}")
    string(REPLACE "${RBR}" "]" header "${header}")
    string(REPLACE "${BSL}" "\\" header "${header}")
    math(EXPR includes_checked "${includes_checked} + 1")
    set(where "${rel}:${n}: includes \"${header}\"")

    if(NOT header MATCHES "^([^/]+)/.")
      report("${where}: no folder; include it as \"<folder>/${header}\"")
      continue()
    endif()
    set(to "${CMAKE_MATCH_1}")

    if(to IN_LIST BELOW AND NOT to IN_LIST folders)
      if(NOT EXISTS "${BELOW_DIR}/${header}" OR IS_DIRECTORY "${BELOW_DIR}/${header}")
        report("${where}: no such header in ${BELOW_DIR}")
      endif()
      continue()
    endif()
    list(FIND LAYERS "${from}" from_floor)
    list(FIND LAYERS "${to}" to_floor)
    if(from_floor GREATER_EQUAL 0 AND to_floor GREATER from_floor)
      report("${where}: ${from} may not include ${to} (above it)")
    endif()
    if(NOT to IN_LIST folders OR NOT EXISTS "${SRC_DIR}/${header}"
       OR IS_DIRECTORY "${SRC_DIR}/${header}")
      report("${where}: no such header in src")
    endif()
  endforeach()
endforeach()

# The counts go on a plain line: FATAL_ERROR text is indented and rewrapped.
set(checked "${files_checked} files and ${includes_checked} includes checked in ${SRC_DIR}")
if(problems GREATER 0)
  message("layers: ${problems} problem(s), ${checked}")
  message(FATAL_ERROR "layers: src/ is not layered, see the lines above")
endif()
message("layers: ok, ${checked}")
