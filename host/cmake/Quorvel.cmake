# Helpers shared by every folder of the host.

# The status with which a test program says that it skipped cases and failed none; CTest then
# reports the test as skipped, not passed (the automake convention's number).
set(QUORVEL_TEST_SKIPPED 77)

# The main function of every GoogleTest program: GoogleTest's own, except that a run with skipped
# cases ends with QUORVEL_TEST_SKIPPED.
if(NOT QUORVEL_FUZZ)
    add_library(quorvel_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/quorvel_test_main.cpp)
    target_compile_definitions(quorvel_test_main PRIVATE QUORVEL_TEST_SKIPPED=${QUORVEL_TEST_SKIPPED})
    target_link_libraries(quorvel_test_main PUBLIC GTest::gtest)

    add_executable(quorvel_test_main_probe ${CMAKE_CURRENT_LIST_DIR}/quorvel_test_main_probe.cpp)
    target_link_libraries(quorvel_test_main_probe PRIVATE GTest::gtest quorvel_test_main)
    add_test(NAME quorvel_test_main_test
        COMMAND ${CMAKE_COMMAND} -DPROBE=$<TARGET_FILE:quorvel_test_main_probe>
                -DSKIPPED=${QUORVEL_TEST_SKIPPED} -P ${CMAKE_CURRENT_LIST_DIR}/quorvel_test_main_test.cmake)
    set_tests_properties(quorvel_test_main_test PROPERTIES TIMEOUT 60)
endif()

# quorvel_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# A GoogleTest executable registered with CTest. Not built in the fuzzing configuration. The time
# limit only stops a hang: give a generous one.
function(quorvel_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(QUORVEL_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock quorvel_test_main)
    add_test(NAME ${name} COMMAND ${name})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE ${QUORVEL_TEST_SKIPPED})
    if(ARG_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
endfunction()

# quorvel_fuzz(<name> SOURCES <files...> LIBS <targets...> CORPUS <dir> [SECONDS <n>])
# A libFuzzer target, built only in the fuzzing configuration. Its CTest entry runs it for a short,
# bounded time over a copy of the committed seed corpus.
function(quorvel_fuzz name)
    cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
    if(NOT QUORVEL_FUZZ)
        return()
    endif()
    if(NOT ARG_SECONDS)
        set(ARG_SECONDS 60)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
    add_test(NAME ${name}
        COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                sh -c "rm -rf '${work}' && mkdir -p '${work}' && $<TARGET_FILE:${name}> -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' '${ARG_CORPUS}'")
    math(EXPR limit "${ARG_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()

# Every benchmark program, so that `cmake --build <build> --target quorvel_benchmarks` brings all of
# them up to date (scripts/start builds it beside the program).
add_custom_target(quorvel_benchmarks)

# quorvel_benchmark(<name> SOURCES <files...> LIBS <targets...>)
# A Google Benchmark executable; never part of the test run.
function(quorvel_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT QUORVEL_BENCHMARKS OR QUORVEL_SANITIZE OR QUORVEL_FUZZ)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
    add_dependencies(quorvel_benchmarks ${name})
endfunction()
