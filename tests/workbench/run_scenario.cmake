# Runs `simhost scenario` on one file, as a panel builder would, and checks
# what it left: the exit code, the pictures (01.png ... and no more, each
# WxH), the contact sheet's size and, when given, a line on standard error.
#
#   cmake -DWINE_RUN=... -DSIMHOST=... -DMODULE=... -DSCENARIO=... -DOUT=...
#         -DEXIT=N -DPICTURES=N [-DPICTURE_SIZE=WxH -DSHEET_SIZE=WxH] [-DSTDERR=TEXT]
#         -P run_scenario.cmake
#
# A PNG's width and height are the big-endian words at bytes 16 and 20 (the
# IHDR chunk, right after the 8-byte signature and the chunk's length and type).

function(png_size path out)
    file(READ "${path}" signature HEX LIMIT 8)
    if(NOT signature STREQUAL "89504e470d0a1a0a")
        message(FATAL_ERROR "${path} is not a PNG file")
    endif()
    file(READ "${path}" header HEX OFFSET 16 LIMIT 8)
    string(SUBSTRING "${header}" 0 8 w)
    string(SUBSTRING "${header}" 8 8 h)
    math(EXPR w "0x${w}")
    math(EXPR h "0x${h}")
    set(${out} "${w}x${h}" PARENT_SCOPE)
endfunction()

# Fails unless `path` exists and is a PNG of `expected` (WxH).
function(expect_png path expected)
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "no ${path}")
    endif()
    png_size("${path}" size)
    if(NOT size STREQUAL "${expected}")
        message(FATAL_ERROR "${path} is ${size}, not ${expected}")
    endif()
endfunction()

# The runner names render step n "NN.png", two digits at least.
function(picture_path n out)
    if(n LESS 10)
        set(n "0${n}")
    endif()
    set(${out} "${OUT}/${n}.png" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${OUT}")
execute_process(
    COMMAND "${WINE_RUN}" "${SIMHOST}" scenario "${SCENARIO}" --module "${MODULE}" --out "${OUT}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE printed
    ERROR_VARIABLE errors)
message("${printed}")
if(NOT status STREQUAL "${EXIT}")
    message(FATAL_ERROR "simhost scenario exited with ${status}, not ${EXIT}:\n${errors}")
endif()
if(DEFINED STDERR AND NOT STDERR STREQUAL "")
    string(FIND "${errors}" "${STDERR}\n" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "standard error lacks \"${STDERR}\":\n${errors}")
    endif()
endif()

if(PICTURES GREATER 0)
    foreach(n RANGE 1 ${PICTURES})
        picture_path(${n} picture)
        expect_png("${picture}" "${PICTURE_SIZE}")
    endforeach()
endif()

math(EXPR next "${PICTURES} + 1")
picture_path(${next} extra)
if(EXISTS "${extra}")
    message(FATAL_ERROR "${extra}: more pictures than the ${PICTURES} render steps")
endif()

if(PICTURES EQUAL 0)
    if(EXISTS "${OUT}/sheet.png")
        message(FATAL_ERROR "a contact sheet without pictures: ${OUT}/sheet.png")
    endif()
else()
    expect_png("${OUT}/sheet.png" "${SHEET_SIZE}")
endif()
