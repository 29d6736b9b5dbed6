# add_wine_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [COST n] [FILTER expr] [NEEDS_MODULE] [SHARED_IDENTITY])
#
# A GoogleTest program run under Wine through CTest, one CTest test per case,
# discovered at test time (a cold Wine start is slower than discovery's
# default 5 s allows at build time), and only for a program that changed
# (see wine_test_list_when_changed). Each program has its own Wine prefix
# (tools/wine-run); SHARED_IDENTITY puts its cases under one resource lock,
# for suites whose cases use the host's pipe name, registry key or
# configuration folders and so cannot run side by side in that prefix.
# NEEDS_MODULE makes the gauge DLL a build dependency (it sits beside the
# program in bin/). LABELS are CTest labels (`ctest -L reliability`); TIMEOUT
# replaces the default 180 s per case. FILTER (a GoogleTest filter) keeps only
# the cases it names: programs built from the same sources, each with a
# share of the cases and so a prefix of its own, run side by side. Each
# program also checks every free() of its own code against the heap
# (tests/common/heap_check.cpp, compiled once): a free of a pointer the heap
# never handed out fails the case. COST orders the cases of a tree that has run no tests
# yet (CTest starts the costliest first; later runs use the times it
# measured): a long case declared late is otherwise the run's tail.
include(GoogleTest)

# GoogleTest's test-time discovery lists a program again whenever its list is
# older than the program or than the script CTest reads first; CMake 3.25
# rewrites that script at every configure, so after any configure CTest would
# list every program under Wine (about 0.8 s each from a cold wineserver)
# before its first case. This puts a script of ours in front, written only
# when what it says changes: it hands over to GoogleTest's script when the
# program is newer than its list or when the list's properties changed (they
# are in this script, so it is then newer than the list), and otherwise reads
# the list as it is.
function(wine_test_list_when_changed name include_before)
    get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    list(REMOVE_ITEM includes ${include_before})
    list(LENGTH includes added)
    if(NOT added EQUAL 1)
        message(FATAL_ERROR "gtest_discover_tests(${name}) added ${added} test scripts, not one")
    endif()
    # GoogleTest's names: <dir>/<target>[N]_include.cmake lists into <dir>/<target>[N]_tests.cmake.
    list(GET includes 0 gtest_include)
    string(REGEX REPLACE "_include\\.cmake$" "_tests.cmake" tests_file "${gtest_include}")
    string(REGEX REPLACE "_include\\.cmake$" "_listed.cmake" listed_include "${gtest_include}")
    set(props "${ARGN}")
    file(CONFIGURE OUTPUT ${listed_include}.in @ONLY CONTENT [==[
# @name@ with properties @props@
if(EXISTS "@tests_file@" AND
   "@tests_file@" IS_NEWER_THAN "$<TARGET_FILE:@name@>" AND
   "@tests_file@" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  include("@tests_file@")
else()
  include("@gtest_include@")
endif()
]==])
    # The target's file name is known at generation: the configured script
    # is turned into the final one then, again only when its text changes.
    file(GENERATE OUTPUT ${listed_include} INPUT ${listed_include}.in)
    set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${include_before} ${listed_include})
endfunction()

# The free check of every test program (see add_wine_test), compiled once per
# build tree rather than once per program.
add_library(wine_test_heap_check OBJECT ${PROJECT_SOURCE_DIR}/tests/common/heap_check.cpp)
target_link_libraries(wine_test_heap_check PRIVATE GTest::gtest windows_definitions)
target_include_directories(wine_test_heap_check PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
project_warnings(wine_test_heap_check)

function(add_wine_test name)
    cmake_parse_arguments(T "NEEDS_MODULE;SHARED_IDENTITY" "TIMEOUT;COST;FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
    # Every program checks its frees against the heap (heap_check.cpp).
    add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:wine_test_heap_check>)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main windows_definitions)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    project_warnings(${name})
    if(T_NEEDS_MODULE)
        add_dependencies(${name} BatteryChargerGauges)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 180)
    endif()
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_COST)
        list(APPEND props COST ${T_COST})
    endif()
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
    get_property(include_before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 300
        ${filter}
        PROPERTIES ${props})
    wine_test_list_when_changed(${name} "${include_before}" ${props} ${filter})
endfunction()
