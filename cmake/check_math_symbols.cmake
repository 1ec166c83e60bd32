# Fails when any of FILES (the core library, the extension module) has an undefined reference to
# an elementary function of the platform's libm: every such call must go through the renamed musl
# functions, and the functions the layer does not offer must not be used at all.
#   cmake -DNM=<nm> -DFILES=<file;file> -P check_math_symbols.cmake

# The modelled functions under every name they can be reached by: g++ folds sin(x) and cos(x) of
# one argument into a single sincos call, ldexp and scalbln are scalbn, and older glibc exports
# __<name>_finite entries.
set(_modelled sin cos sincos exp log pow tgamma erf erfc floor scalbn scalbln ldexp)
# The rest of libm's transcendental functions (complex ones included: std::complex calls them):
# their results differ from one libm to another, and the layer has no portable version.
set(_unportable tan asin acos atan atan2 sinh cosh tanh asinh acosh atanh
    exp2 exp10 pow10 expm1 log2 log10 log1p cbrt hypot lgamma lgamma_r gamma
    j0 j1 jn y0 y1 yn
    cexp clog cpow csqrt cabs carg csin ccos ctan csinh ccosh ctanh
    casin cacos catan casinh cacosh catanh)
set(_forbidden "")
foreach(_name IN LISTS _modelled _unportable)
    foreach(_form "${_name}" "${_name}f" "${_name}l")
        list(APPEND _forbidden "${_form}" "__${_form}_finite")
    endforeach()
endforeach()

if(NOT FILES)
    message(FATAL_ERROR "no files to check")
endif()
foreach(_file IN LISTS FILES)
    # A shared object's references are in its dynamic symbol table, which survives stripping;
    # plain nm would read the static one and find nothing in a stripped module.
    set(_table "")
    if(_file MATCHES "\\.so(\\.|$)")
        set(_table "--dynamic")
    endif()
    execute_process(COMMAND "${NM}" -u ${_table} --format=posix "${_file}"
        OUTPUT_VARIABLE _out RESULT_VARIABLE _rc ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${_file}: ${_err}")
    endif()
    string(REPLACE "\n" ";" _lines "${_out}")
    set(_hits "")
    foreach(_line IN LISTS _lines)
        # Versioned dynamic references read "sin@GLIBC_2.2.5"; vector forms from libmvec read
        # "_ZGVdN4v_sin".
        if(_line MATCHES "^([^ @]+)(@[^ ]*)? U")
            set(_symbol "${CMAKE_MATCH_1}")
            set(_name "${_symbol}")
            if(_symbol MATCHES "^_ZGV[^_]*_(.+)$")
                set(_name "${CMAKE_MATCH_1}")
            endif()
            if(_name IN_LIST _forbidden)
                list(APPEND _hits "${_symbol}")
            endif()
        endif()
    endforeach()
    if(_hits)
        list(REMOVE_DUPLICATES _hits)
        message(FATAL_ERROR "${_file} references the platform's ${_hits}")
    endif()
    message(STATUS "${_file}: no platform libm references")
endforeach()
