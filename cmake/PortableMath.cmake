# Elementary functions come from musl's libm as Debian compiled it, so that every platform
# computes the same bits. The members are taken out of musl's static libc (position-independent
# objects) and every symbol they define is renamed with the prefix qv_musl_, so they can neither
# bind to nor be shadowed by the platform's libm. portable_math.h declares the renamed entry
# points with hidden visibility, which keeps them private to whatever links the core.
#
# Result: QV_MUSL_MATH_OBJECTS, the renamed objects to link into the core library.

set(QV_MUSL_MEMBERS
    sin cos __sin __cos __rem_pio2 __rem_pio2_large
    exp exp_data log log_data pow pow_data
    tgamma erf floor scalbn fabs
    __math_oflow __math_uflow __math_xflow __math_invalid __math_divzero)

find_file(QV_MUSL_LIBC libc.a
    PATHS /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib
    NO_DEFAULT_PATH)
if(NOT QV_MUSL_LIBC)
    message(FATAL_ERROR
        "musl's static libc was not found under /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl; "
        "install Debian's musl-dev")
endif()
# The toolchain's own binary utilities: a cross toolchain's objects are foreign to the host's nm.
foreach(_tool AR NM OBJCOPY)
    set(QV_${_tool} "${CMAKE_${_tool}}")
    if(NOT QV_${_tool})
        message(FATAL_ERROR "the toolchain has no ${_tool}; musl's members cannot be renamed")
    endif()
endforeach()

set(_dir "${CMAKE_BINARY_DIR}/musl_math")
file(REMOVE_RECURSE "${_dir}/raw" "${_dir}/renamed")
file(MAKE_DIRECTORY "${_dir}/raw" "${_dir}/renamed")

set(_lo "")
foreach(_m IN LISTS QV_MUSL_MEMBERS)
    list(APPEND _lo "${_m}.lo")
endforeach()
execute_process(COMMAND "${QV_AR}" x "${QV_MUSL_LIBC}" ${_lo}
    WORKING_DIRECTORY "${_dir}/raw" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot extract the math members of ${QV_MUSL_LIBC}: ${_err}")
endif()

# Every global symbol the members define is renamed; every symbol they leave undefined must be
# defined by another member, except the stack protector's failure hook and, where the canary is
# a global rather than thread data (aarch64), its guard word: the platform provides both under
# the same ABI.
set(_defined "")
set(_undefined "")
foreach(_m IN LISTS QV_MUSL_MEMBERS)
    execute_process(COMMAND "${QV_NM}" --format=posix "${_dir}/raw/${_m}.lo"
        OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "nm failed on musl member ${_m}.lo")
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
list(REMOVE_DUPLICATES _undefined)
foreach(_name IN LISTS _undefined)
    if(NOT _name IN_LIST _defined AND NOT _name MATCHES "^__stack_chk_(fail|guard)$")
        message(FATAL_ERROR "musl member list is incomplete: nothing defines ${_name}")
    endif()
endforeach()

set(_map "")
foreach(_name IN LISTS _defined)
    string(APPEND _map "${_name} qv_musl_${_name}\n")
endforeach()
file(WRITE "${_dir}/renames.txt" "${_map}")

set(QV_MUSL_MATH_OBJECTS "")
foreach(_m IN LISTS QV_MUSL_MEMBERS)
    set(_out "${_dir}/${_m}.o")
    execute_process(COMMAND "${QV_OBJCOPY}" --redefine-syms "${_dir}/renames.txt"
        "${_dir}/raw/${_m}.lo" "${_dir}/renamed/${_m}.o" RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "objcopy failed on musl member ${_m}.lo: ${_err}")
    endif()
    # Unchanged objects keep their timestamps, so reconfiguring relinks nothing.
    file(COPY_FILE "${_dir}/renamed/${_m}.o" "${_out}" ONLY_IF_DIFFERENT)
    list(APPEND QV_MUSL_MATH_OBJECTS "${_out}")
endforeach()
set_source_files_properties(${QV_MUSL_MATH_OBJECTS} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QV_MUSL_LIBC}")
