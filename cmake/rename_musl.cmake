# Renames every global symbol musl's compiled math members define with the prefix qv_musl_ and
# writes each member as OUT/<member>.o. Fails when a member needs a symbol no member defines: the
# renamed members must depend on nothing of the platform's.
#   cmake -DNM=<nm> -DOBJCOPY=<objcopy> -DOBJECTS=<obj;obj> -DOUT=<dir> -P rename_musl.cmake

set(_defined "")
set(_undefined "")
foreach(_object IN LISTS OBJECTS)
    execute_process(COMMAND "${NM}" --format=posix "${_object}"
        OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${_object}: ${_err}")
    endif()
    string(REPLACE "\n" ";" _lines "${_syms}")
    foreach(_line IN LISTS _lines)
        if(_line MATCHES "^([^ ]+) ([A-Za-z])")
            set(_name "${CMAKE_MATCH_1}")
            set(_kind "${CMAKE_MATCH_2}")
            if(_kind STREQUAL "U")
                list(APPEND _undefined "${_name}")
            elseif(_kind MATCHES "^[TDRBVW]$")
                list(APPEND _defined "${_name}")
            endif()
        endif()
    endforeach()
endforeach()
list(REMOVE_DUPLICATES _defined)
foreach(_name IN LISTS _undefined)
    if(NOT _name IN_LIST _defined)
        message(FATAL_ERROR "musl member list is incomplete: nothing defines ${_name}")
    endif()
endforeach()

set(_map "")
foreach(_name IN LISTS _defined)
    string(APPEND _map "${_name} qv_musl_${_name}\n")
endforeach()
file(WRITE "${OUT}/renames.txt" "${_map}")

foreach(_object IN LISTS OBJECTS)
    # CMake names a compiled member <member>.c.o (or .obj).
    get_filename_component(_name "${_object}" NAME)
    string(REGEX REPLACE "\\.c\\.(o|obj)$" "" _member "${_name}")
    execute_process(COMMAND "${OBJCOPY}" --redefine-syms "${OUT}/renames.txt" "${_object}"
        "${OUT}/${_member}.o" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "objcopy failed on ${_object}: ${_err}")
    endif()
endforeach()
