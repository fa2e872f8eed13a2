# Keeps Android.bp honest (cmake -DROOT=<source folder>
# -DSOURCES=<a,b,...> -P this file), SOURCES being the device-side sources
# the host build lists (qxmd_device_sources in the CMake files):
#  - every file it names exists (a "dir/*" pattern: the folder exists);
#  - it names every source of that list, and every source it names in those
#    folders is in the list: the two builds compile the same files;
#  - every .cpp file of those folders is in the list, so that a new file is
#    not left out of both.
cmake_minimum_required(VERSION 3.20)
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
file(READ "${ROOT}/Android.bp" bp)
# Comments may mention names freely.
string(REGEX REPLACE "//[^\n]*" "" bp "${bp}")

set(errors "")
string(REGEX MATCHALL "\"[A-Za-z0-9_./*-]+\\.(cpp|c|h|rc)\"|\"[A-Za-z0-9_./-]+/\\*\"" named "${bp}")
foreach(item ${named})
  string(REPLACE "\"" "" path "${item}")
  if(path MATCHES "/\\*$")
    string(REGEX REPLACE "/\\*$" "" dir "${path}")
    if(NOT IS_DIRECTORY "${ROOT}/${dir}")
      list(APPEND errors "Android.bp names ${path}, but ${dir} is not a folder")
    endif()
  elseif(NOT EXISTS "${ROOT}/${path}")
    list(APPEND errors "Android.bp names ${path}, which does not exist")
  endif()
endforeach()

if(NOT SOURCES)
  message(FATAL_ERROR "SOURCES is not set")
endif()
string(REPLACE "," ";" host "${SOURCES}")
foreach(src ${host})
  string(FIND "${bp}" "\"${src}\"" at)
  if(at EQUAL -1)
    list(APPEND errors "${src} is built on the host but missing from Android.bp")
  endif()
endforeach()

set(folders compass state device settings factory daemon tools tests/compass)
foreach(item ${named})
  string(REPLACE "\"" "" path "${item}")
  get_filename_component(dir "${path}" DIRECTORY)
  if(path MATCHES "\\.cpp$" AND dir IN_LIST folders AND NOT path IN_LIST host)
    list(APPEND errors "Android.bp names ${path}, which the host build does not list")
  endif()
endforeach()
foreach(folder ${folders})
  if(folder STREQUAL "tests/compass")
    file(GLOB sources RELATIVE "${ROOT}" "${ROOT}/${folder}/test_*.cpp")
  else()
    file(GLOB sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cpp")
  endif()
  foreach(src ${sources})
    if(NOT src IN_LIST host)
      list(APPEND errors "${src} is in no source list of the host build")
    endif()
  endforeach()
endforeach()

list(LENGTH named count)
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "Android.bp check failed:\n  ${text}")
endif()
list(LENGTH host hostCount)
message(STATUS "Android.bp: ${count} named files, all present; the same ${hostCount} device-side sources as the host build")
