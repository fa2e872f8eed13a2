# Checks that every relative link and picture of the project's documents
# (README.md, CONTRIBUTING.md, docs/*.md) names a file or folder that exists.
#   cmake -DROOT=<source dir> -P tests/docs/check_links.cmake
# A target is taken relative to the document's folder, without its #anchor;
# web links (http, https, mailto) and links to an anchor of the same page are
# not checked. Code blocks and `code spans` are skipped: they show commands,
# not links.
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source dir> -P check_links.cmake")
endif()

set(documents "${ROOT}/README.md" "${ROOT}/CONTRIBUTING.md")
file(GLOB pages "${ROOT}/docs/*.md")
list(APPEND documents ${pages})

# List elements are split at ';' except inside square brackets, which
# markdown is full of, and after a backslash: all three are replaced by
# control characters first. Each line gets a leading '|' so that an empty
# line stays a list element and the line numbers stay right.
string(ASCII 1 SEMI)
string(ASCII 2 OPEN)
string(ASCII 3 CLOSE)
string(ASCII 4 BACKSLASH)

set(broken "")
set(checked 0)
foreach(doc IN LISTS documents)
  file(RELATIVE_PATH doc_name "${ROOT}" "${doc}")
  if(NOT EXISTS "${doc}")
    list(APPEND broken "${doc_name}: the document is missing")
    continue()
  endif()
  get_filename_component(doc_dir "${doc}" DIRECTORY)
  file(READ "${doc}" text)
  string(REPLACE ";" "${SEMI}" text "${text}")
  string(REPLACE "[" "${OPEN}" text "${text}")
  string(REPLACE "]" "${CLOSE}" text "${text}")
  string(REPLACE "\\" "${BACKSLASH}" text "${text}")
  string(REPLACE "\n" ";|" lines "|${text}")
  set(line_no 0)
  set(in_code FALSE)
  foreach(line IN LISTS lines)
    math(EXPR line_no "${line_no} + 1")
    string(SUBSTRING "${line}" 1 -1 line)
    if(line MATCHES "^[ ]*```")
      if(in_code)
        set(in_code FALSE)
      else()
        set(in_code TRUE)
      endif()
      continue()
    endif()
    if(in_code OR line MATCHES "^    ")
      continue()
    endif()
    string(REGEX REPLACE "`[^`]*`" "" line "${line}")
    string(REGEX MATCHALL "${CLOSE}\\([^)]*\\)" links "${line}")
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^${CLOSE}\\(<?([^ )>]*)>?.*\\)$" "\\1" target "${link}")
      if(target STREQUAL "" OR target MATCHES "^#" OR target MATCHES "^(https?|mailto):")
        continue()
      endif()
      string(REGEX REPLACE "#.*$" "" path "${target}")
      math(EXPR checked "${checked} + 1")
      if(NOT EXISTS "${doc_dir}/${path}")
        list(APPEND broken "${doc_name}:${line_no}: ${target} does not exist")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  string(REPLACE ";" "\n  " report "${broken}")
  message(FATAL_ERROR "broken links:\n  ${report}")
endif()
message(STATUS "docs links: ${checked} links resolve")
