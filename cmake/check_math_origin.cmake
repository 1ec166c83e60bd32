# Fails unless every renamed math symbol in the core library comes from the musl members this
# build compiled from source: each archive member that defines or needs a qv_musl_ symbol must be
# byte for byte one of the objects in RENAMED_DIR, and every qv_musl_ symbol the library needs
# must be defined in it.
#   cmake -DAR=<ar> -DNM=<nm> -DLIBRARY=<core.a> -DRENAMED_DIR=<dir> -P check_math_origin.cmake

execute_process(COMMAND "${NM}" -A --format=posix "${LIBRARY}"
    OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}: ${_err}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_members "")
set(_defined "")
set(_needed "")
foreach(_line IN LISTS _lines)
    # "library[member]: symbol kind ..."
    if(_line MATCHES "^[^[]*\\[([^]]+)\\]: (qv_musl_[^ ]+) ([A-Za-z])")
        set(_member "${CMAKE_MATCH_1}")
        set(_symbol "${CMAKE_MATCH_2}")
        set(_kind "${CMAKE_MATCH_3}")
        if(_kind STREQUAL "U")
            list(APPEND _needed "${_symbol}")
        else()
            list(APPEND _defined "${_symbol}")
            list(APPEND _members "${_member}")
        endif()
    endif()
endforeach()
if(NOT _defined)
    message(FATAL_ERROR "${LIBRARY} defines no renamed math symbol")
endif()
foreach(_symbol IN LISTS _needed)
    if(NOT _symbol IN_LIST _defined)
        message(FATAL_ERROR "${LIBRARY} needs ${_symbol}, which no member defines")
    endif()
endforeach()

list(REMOVE_DUPLICATES _members)
set(_scratch "${CMAKE_CURRENT_BINARY_DIR}/check_math_origin")
file(MAKE_DIRECTORY "${_scratch}")
foreach(_member IN LISTS _members)
    set(_built "${RENAMED_DIR}/${_member}")
    if(NOT EXISTS "${_built}")
        message(FATAL_ERROR "${LIBRARY}: ${_member} defines renamed math symbols but is not one "
            "of the members compiled from musl's source (${RENAMED_DIR})")
    endif()
    execute_process(COMMAND "${AR}" p "${LIBRARY}" "${_member}"
        OUTPUT_FILE "${_scratch}/${_member}" RESULT_VARIABLE _rc)
    file(SHA256 "${_scratch}/${_member}" _in_library)
    file(SHA256 "${_built}" _compiled)
    if(NOT _rc EQUAL 0 OR NOT _in_library STREQUAL _compiled)
        message(FATAL_ERROR "${LIBRARY}: ${_member} differs from ${_built}, compiled from source")
    endif()
endforeach()
list(LENGTH _members _count)
message(STATUS "${LIBRARY}: its renamed math symbols come from ${_count} members compiled from source")
