# tool_headers: the header-only libraries the tools are built with (simhost,
# the doctor, the tests), never the module or the client: nlohmann-json for
# JSON and CLI11 for command lines.
#
# A cross build from Linux takes them from the build machine's Debian
# packages (nlohmann-json3-dev, libcli11-dev; tools/bootstrap installs them).
# That folder, /usr/include, cannot be given to the cross compiler as it is:
# its C headers would hide the target's. So the two libraries' own folders
# are linked into a folder of the build tree that holds nothing else.
# A Windows build (MSVC) finds their CMake packages (vcpkg's, or any install
# on CMAKE_PREFIX_PATH). Either build takes GAUGE_TOOL_INCLUDE_DIR instead,
# when set: a folder with nlohmann/json.hpp and CLI/CLI.hpp and nothing that
# would hide the compiler's own headers.
set(GAUGE_TOOL_INCLUDE_DIR "" CACHE PATH
    "Folder holding nlohmann/json.hpp and CLI/CLI.hpp for the tools (empty: found by itself)")

add_library(tool_headers INTERFACE)
if(GAUGE_TOOL_INCLUDE_DIR)
    target_include_directories(tool_headers SYSTEM INTERFACE ${GAUGE_TOOL_INCLUDE_DIR})
elseif(CMAKE_CROSSCOMPILING)
    find_path(GAUGE_NLOHMANN_JSON_DIR nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    find_path(GAUGE_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT GAUGE_NLOHMANN_JSON_DIR OR NOT GAUGE_CLI11_DIR)
        message(FATAL_ERROR "nlohmann-json and CLI11 headers not found in /usr/include: "
            "run tools/bootstrap (Debian nlohmann-json3-dev, libcli11-dev), or set GAUGE_TOOL_INCLUDE_DIR")
    endif()
    set(staged ${CMAKE_BINARY_DIR}/tool-include)
    file(MAKE_DIRECTORY ${staged})
    file(CREATE_LINK ${GAUGE_NLOHMANN_JSON_DIR}/nlohmann ${staged}/nlohmann SYMBOLIC)
    file(CREATE_LINK ${GAUGE_CLI11_DIR}/CLI ${staged}/CLI SYMBOLIC)
    target_include_directories(tool_headers SYSTEM INTERFACE ${staged})
else()
    find_package(nlohmann_json 3.10 CONFIG REQUIRED)
    find_package(CLI11 2.1 CONFIG REQUIRED)
    target_link_libraries(tool_headers INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)
endif()

# command_line_sources(FILE...): sources that parse a command line with CLI11.
# g++ 12 warns of a null dereference inside libstdc++'s string, inlined from
# CLI11's splitting of option names, a path its optimiser makes up; only
# these files lose that warning.
function(command_line_sources)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-null-dereference>")
endfunction()

# command_line_program(NAME MAIN LIBRARY): one of the stand-alone programs
# (simlink-doctor, simlink-tap): MAIN parses the command line into LIBRARY's
# command (RunCommandLine, cli/usage_exit.h); warned about and installed as
# each of them is.
function(command_line_program name main library)
    add_executable(${name} ${main})
    target_link_libraries(${name} PRIVATE ${library} tool_cli)
    project_warnings(${name})
    command_line_sources(${main})
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()
