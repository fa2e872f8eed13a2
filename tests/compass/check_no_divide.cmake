# The compass library uses no divide instruction and no divide helper of the
# compiler's runtime (cmake -DOBJDUMP=<objdump> -DLIB=<libqxsc.a> -P this).
if(NOT OBJDUMP OR NOT LIB)
  message(FATAL_ERROR "OBJDUMP and LIB must be set")
endif()
execute_process(COMMAND ${OBJDUMP} -d ${LIB} OUTPUT_VARIABLE text
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIB}")
endif()
# x86 div/idiv, ARM sdiv/udiv, and the runtime's division helpers.
string(REGEX MATCHALL
       "[ \t](i?div[bwlq]?|[su]div)[ \t][^\n]*|<(__aeabi_[ui]?l?div[a-z]*|__u?div[sd]i3|__u?mod[sd]i3)[^\n]*"
       hits "${text}")
if(hits)
  list(JOIN hits "\n  " list)
  message(FATAL_ERROR "divide instructions in ${LIB}:\n  ${list}")
endif()
string(LENGTH "${text}" size)
message(STATUS "no divide instruction in ${LIB} (${size} characters of code)")
