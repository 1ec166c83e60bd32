# Elementary functions come from musl's libm, compiled here from Debian's musl source package (the
# version of the installed musl-dev), so that every platform computes the same bits. Debian's own
# compiled members are not enough: where the compiler predefines __FP_FAST_FMA (GCC on aarch64),
# musl's log and pow choose fused multiply-add code and round differently from x86_64. Here they
# are compiled with that macro undefined, no contraction and IEEE semantics, on every architecture.
# Every symbol the members define is then renamed with the prefix qv_musl_, so they can neither
# bind to nor be shadowed by the platform's libm; portable_math.h declares the renamed entry
# points with hidden visibility, which keeps them private to whatever links the core.
#
# The source is fetched, outside the repository, by `bash tools/dev.sh musl-source` into
# ~/.cache/quorvantis/musl-<version>; QV_MUSL_SOURCE_DIR names another musl source tree.
#
# Result: QV_MUSL_MATH_OBJECTS, the renamed objects to link into the core library, and
# QV_MUSL_RENAMED_DIR, the folder that holds them.

enable_language(C)

set(QV_MUSL_MEMBERS
    sin cos __sin __cos __rem_pio2 __rem_pio2_large
    exp exp_data log log_data pow pow_data
    tgamma erf floor scalbn fabs
    __math_oflow __math_uflow __math_xflow __math_invalid __math_divzero)

set(QV_MUSL_SOURCE_DIR "" CACHE PATH
    "musl's source tree (default: ~/.cache/quorvantis/musl-<version of the installed musl-dev>)")
set(_source "${QV_MUSL_SOURCE_DIR}")
if(NOT _source)
    execute_process(COMMAND dpkg-query -W "-f=\${db:Status-Status} \${Version}\\n" musl-dev
        OUTPUT_VARIABLE _status RESULT_VARIABLE _rc ERROR_QUIET)
    if(NOT _rc EQUAL 0 OR NOT _status MATCHES "(^|\n)installed ([^\n]+)")
        message(FATAL_ERROR "Debian's musl-dev is not installed; its version names the musl "
            "source the build compiles. Run: bash tools/dev.sh musl-source")
    endif()
    set(_version "${CMAKE_MATCH_2}")
    if(NOT DEFINED ENV{HOME} OR "$ENV{HOME}" STREQUAL "")
        message(FATAL_ERROR "HOME is not set; set QV_MUSL_SOURCE_DIR to musl's source tree")
    endif()
    set(_source "$ENV{HOME}/.cache/quorvantis/musl-${_version}")
endif()
if(NOT EXISTS "${_source}/src/math/log.c")
    message(FATAL_ERROR "musl's source is not in ${_source}. Run: bash tools/dev.sh musl-source "
        "(it fetches Debian's musl source package with apt into that folder)")
endif()

# musl's own name for the architecture, whose folder holds its bits/ headers.
set(_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(_arch MATCHES "^(AMD64|amd64)$")
    set(_arch x86_64)
elseif(_arch STREQUAL "arm64")
    set(_arch aarch64)
endif()
if(NOT IS_DIRECTORY "${_source}/arch/${_arch}")
    message(FATAL_ERROR "musl has no architecture ${_arch} (from ${CMAKE_SYSTEM_PROCESSOR})")
endif()

foreach(_tool NM OBJCOPY)
    if(NOT CMAKE_${_tool})
        message(FATAL_ERROR "the toolchain has no ${_tool}; musl's members cannot be renamed")
    endif()
endforeach()
set(QV_NM "${CMAKE_NM}")

set(_dir "${CMAKE_BINARY_DIR}/musl_math")
set(QV_MUSL_RENAMED_DIR "${_dir}/renamed")
file(MAKE_DIRECTORY "${_dir}/include/bits" "${QV_MUSL_RENAMED_DIR}")

# musl's build generates bits/alltypes.h from its architecture's template; this is its own rule.
find_program(QV_SED sed REQUIRED)
execute_process(
    COMMAND "${QV_SED}" -f "${_source}/tools/mkalltypes.sed"
        "${_source}/arch/${_arch}/bits/alltypes.h.in" "${_source}/include/alltypes.h.in"
    OUTPUT_FILE "${_dir}/alltypes.h.new" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot generate musl's bits/alltypes.h from ${_source}")
endif()
# Unchanged, the header keeps its timestamp, so reconfiguring compiles nothing again.
file(COPY_FILE "${_dir}/alltypes.h.new" "${_dir}/include/bits/alltypes.h" ONLY_IF_DIFFERENT)

set(_sources "")
foreach(_m IN LISTS QV_MUSL_MEMBERS)
    list(APPEND _sources "${_source}/src/math/${_m}.c")
endforeach()
add_library(qv_musl_math_raw OBJECT ${_sources})
# Each member compiles on its own, also in a unity build: the renaming takes one object per
# member, and the members share names of static helpers.
set_target_properties(qv_musl_math_raw PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF UNITY_BUILD OFF)
# musl's include order, its own headers only.
target_include_directories(qv_musl_math_raw PRIVATE
    "${_source}/arch/${_arch}" "${_source}/arch/generic" "${_source}/src/include"
    "${_source}/src/internal" "${_dir}/include" "${_source}/include")
target_compile_definitions(qv_musl_math_raw PRIVATE _XOPEN_SOURCE=700)
# The flags musl's configure requires for IEEE semantics, and no fused multiply-add anywhere:
# neither chosen by musl's source (__FP_FAST_FMA) nor contracted by the compiler. No stack
# protector: the members then need nothing from the platform.
target_compile_options(qv_musl_math_raw PRIVATE
    -ffreestanding -nostdinc -frounding-math -ffp-contract=off -fno-fast-math -U__FP_FAST_FMA
    -fno-stack-protector -fvisibility=hidden -w)
include(CheckCCompilerFlag)
# Only where floating point can be wider than double (x87); SSE2 and aarch64 have no excess
# precision, and older clang lacks the flag.
check_c_compiler_flag(-fexcess-precision=standard QV_C_HAS_EXCESS_PRECISION)
if(QV_C_HAS_EXCESS_PRECISION)
    target_compile_options(qv_musl_math_raw PRIVATE -fexcess-precision=standard)
endif()

set(QV_MUSL_MATH_OBJECTS "")
foreach(_m IN LISTS QV_MUSL_MEMBERS)
    list(APPEND QV_MUSL_MATH_OBJECTS "${QV_MUSL_RENAMED_DIR}/${_m}.o")
endforeach()
add_custom_command(
    OUTPUT ${QV_MUSL_MATH_OBJECTS}
    COMMAND "${CMAKE_COMMAND}" "-DNM=${CMAKE_NM}" "-DOBJCOPY=${CMAKE_OBJCOPY}"
        "-DOBJECTS=$<TARGET_OBJECTS:qv_musl_math_raw>" "-DOUT=${QV_MUSL_RENAMED_DIR}"
        -P "${CMAKE_CURRENT_LIST_DIR}/rename_musl.cmake"
    DEPENDS qv_musl_math_raw $<TARGET_OBJECTS:qv_musl_math_raw>
        "${CMAKE_CURRENT_LIST_DIR}/rename_musl.cmake"
    COMMENT "Renaming musl's math members"
    VERBATIM)
set_source_files_properties(${QV_MUSL_MATH_OBJECTS} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
