# Keeps the production sources' includes in order (cmake -DROOT=<source
# folder> -P this file), over compass, state, device, settings, factory,
# daemon, tools and host:
#  - every #include "..." names its file by its path from the project root
#    ("host/vdriver/vdriver.h", not "vdriver.h");
#  - no two units include each other. A unit is a source and its header
#    (X.cpp or X.c, and X.h): the includes of X.h count for X.cpp too. A
#    header without a source of its own (shared declarations, inline
#    bodies) is part of every unit that includes it, so its includes count
#    for those units. When unit a includes a header of unit b and b one of
#    a, both are named.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()

set(folders compass state device settings factory daemon tools host)
set(files "")
foreach(folder ${folders})
  file(GLOB_RECURSE found RELATIVE "${ROOT}" "${ROOT}/${folder}/*.h"
       "${ROOT}/${folder}/*.c" "${ROOT}/${folder}/*.cpp")
  list(APPEND files ${found})
endforeach()
list(SORT files)

# The includes of each file that name production files (inc_<file>), and
# the units: the stems that have a source.
set(errors "")
set(units "")
foreach(file ${files})
  string(REGEX REPLACE "\\.(h|c|cpp)$" "" stem "${file}")
  if(file MATCHES "\\.(c|cpp)$")
    list(APPEND units "${stem}")
  endif()
  get_filename_component(dir "${file}" DIRECTORY)
  set("inc_${file}" "")
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1"
           name "${line}")
    set(path "${name}")
    if(NOT name MATCHES "/")
      list(APPEND errors "${file}: #include \"${name}\" names no folder")
      # Still followed below, as the compiler finds it beside the file.
      if(EXISTS "${ROOT}/${dir}/${name}")
        set(path "${dir}/${name}")
      endif()
    endif()
    if(path IN_LIST files)
      list(APPEND "inc_${file}" "${path}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES units)

# The units each unit includes (deps_<unit>), with the include that shows
# it (how_<unit>_<other>), following headers without a source.
foreach(unit ${units})
  set(queue "")
  foreach(ext h c cpp)
    if("${unit}.${ext}" IN_LIST files)
      list(APPEND queue "${unit}.${ext}")
    endif()
  endforeach()
  set(seen ${queue})
  set("deps_${unit}" "")
  while(queue)
    list(POP_FRONT queue file)
    foreach(path ${inc_${file}})
      string(REGEX REPLACE "\\.(h|c|cpp)$" "" other "${path}")
      if(other IN_LIST units)
        if(NOT other STREQUAL unit AND NOT other IN_LIST deps_${unit})
          list(APPEND "deps_${unit}" "${other}")
          set("how_${unit}_${other}" "${file} includes ${path}")
        endif()
      elseif(NOT path IN_LIST seen)
        list(APPEND seen "${path}")
        list(APPEND queue "${path}")
      endif()
    endforeach()
  endwhile()
endforeach()

foreach(a ${units})
  foreach(b ${deps_${a}})
    if(a STRLESS b AND a IN_LIST deps_${b})
      list(APPEND errors
           "${a} and ${b} include each other: ${how_${a}_${b}}, ${how_${b}_${a}}")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(errors)
  list(LENGTH errors n)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "Include check failed (${n} findings):\n  ${text}")
endif()
list(LENGTH units unitCount)
message(STATUS "Includes: ${count} production files in ${unitCount} units, every include names its folder, no two units include each other")
