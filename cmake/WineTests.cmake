# add_wine_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [FILTER expr] [NEEDS_MODULE] [SHARED_IDENTITY])
#
# A GoogleTest program run under Wine through CTest, one CTest test per case,
# discovered at test time (a cold Wine start is slower than discovery's
# default 5 s allows at build time). Each program has its own Wine prefix
# (tools/wine-run); SHARED_IDENTITY puts its cases under one resource lock,
# for suites whose cases use the host's pipe name, registry key or
# configuration folders and so cannot run side by side in that prefix.
# NEEDS_MODULE makes the gauge DLL a build dependency (it sits beside the
# program in bin/). LABELS are CTest labels (`ctest -L reliability`); TIMEOUT
# replaces the default 180 s per case. FILTER (a GoogleTest filter) keeps only
# the cases it names: programs built from the same sources, each with a
# share of the cases and so a prefix of its own, run side by side.
include(GoogleTest)

function(add_wine_test name)
    cmake_parse_arguments(T "NEEDS_MODULE;SHARED_IDENTITY" "TIMEOUT;FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    project_warnings(${name})
    if(T_NEEDS_MODULE)
        add_dependencies(${name} BatteryChargerGauges)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 180)
    endif()
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    if(T_SHARED_IDENTITY)
        list(APPEND props RESOURCE_LOCK ${name})
    endif()
    set(filter)
    if(T_FILTER)
        set(filter TEST_FILTER ${T_FILTER})
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300
        ${filter}
        PROPERTIES ${props})
endfunction()
