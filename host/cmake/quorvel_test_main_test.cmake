# Runs quorvel_test_main_probe with each kind of run and checks the status CTest sees: a run that
# skipped cases and failed none is QUORVEL_TEST_SKIPPED; a failure stays a failure, even beside a
# skipped case; a run without skipped cases passes.
# Run as `cmake -DPROBE=<program> -DSKIPPED=<status> -P quorvel_test_main_test.cmake`.
cmake_minimum_required(VERSION 3.25)

# filter | expected status
set(rows
    "TestMainProbe.Passes|0"
    "TestMainProbe.Skips|${SKIPPED}"
    "TestMainProbe.Passes:TestMainProbe.Skips|${SKIPPED}"
    "TestMainProbe.Skips:TestMainProbe.DISABLED_Fails|1"
    "-*|0")
set(failures 0)
foreach(row IN LISTS rows)
    string(REPLACE "|" ";" row "${row}")
    list(GET row 0 filter)
    list(GET row 1 expected)
    execute_process(COMMAND "${PROBE}" "--gtest_filter=${filter}" --gtest_also_run_disabled_tests
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status STREQUAL expected)
        message(SEND_ERROR "--gtest_filter=${filter}: status ${status}, expected ${expected}\n${output}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures EQUAL 0)
    message(STATUS "every run ends with the status CTest needs")
endif()
