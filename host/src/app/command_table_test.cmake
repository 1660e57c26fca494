# Shows that the checks on the command table in dispatch.cpp stop the build: copies of dispatch.cpp,
# each with one slip a contributor could make, must fail to compile with the check's own message,
# while the copy without a slip compiles with the same command.
#
# Run as `cmake -DCOMPILER=<c++> -DSTANDARD=<flag> -DINCLUDES=<dir|dir...> -DSOURCE=<dispatch.cpp>
#   -DWORK=<folder> -P command_table_test.cmake`.
cmake_minimum_required(VERSION 3.25)

set(length_message "the matcher would never find it")
set(order_message "COMMAND_NAMES must list one row per Command")
# what | text replaced | replacement | message the compiler must give ("" when it must compile)
set(rows
    "as it is|||"
    "a name longer than 13 bytes|{Command::FetchImage, \"fetch_image\"}|{Command::FetchImage, \"list_recent_files\"}|${length_message}"
    "a name shorter than 8 bytes|{Command::GetRoot, \"get_root\"}|{Command::GetRoot, \"root\"}|${length_message}"
    "two rows swapped|{Command::FetchImage, \"fetch_image\"},\n    {Command::AllowFolder, \"allow_folder\"}|{Command::AllowFolder, \"allow_folder\"},\n    {Command::FetchImage, \"fetch_image\"}|${order_message}"
    "a row left out|\n    {Command::MachineId, \"machine_id\"},||${order_message}")

string(REPLACE "|" ";" include_dirs "${INCLUDES}")
set(include_flags "")
foreach(dir IN LISTS include_dirs)
    list(APPEND include_flags "-I${dir}")
endforeach()
file(READ "${SOURCE}" original)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(failures 0)
set(index 0)
foreach(row IN LISTS rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 what)
    list(GET fields 1 needle)
    list(GET fields 2 replacement)
    list(GET fields 3 expected)
    string(REPLACE "\\n" "\n" needle "${needle}")
    string(REPLACE "\\n" "\n" replacement "${replacement}")
    set(text "${original}")
    if(NOT needle STREQUAL "")
        string(FIND "${text}" "${needle}" at)
        if(at EQUAL -1)
            message(SEND_ERROR "${what}: dispatch.cpp no longer holds \"${needle}\"; update this test")
            math(EXPR failures "${failures} + 1")
            continue()
        endif()
        string(REPLACE "${needle}" "${replacement}" text "${text}")
    endif()
    math(EXPR index "${index} + 1")
    set(copy "${WORK}/dispatch_${index}.cpp")
    file(WRITE "${copy}" "${text}")
    execute_process(COMMAND "${COMPILER}" ${STANDARD} ${include_flags} -fsyntax-only "${copy}"
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(expected STREQUAL "")
        if(NOT status EQUAL 0)
            message(SEND_ERROR "${what}: does not compile\n${output}")
            math(EXPR failures "${failures} + 1")
        endif()
    elseif(status EQUAL 0)
        message(SEND_ERROR "${what}: compiles, but the checks should stop it")
        math(EXPR failures "${failures} + 1")
    else()
        string(FIND "${output}" "${expected}" at)
        if(at EQUAL -1)
            message(SEND_ERROR "${what}: fails without the message \"${expected}\"\n${output}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
endforeach()
if(failures EQUAL 0)
    message(STATUS "every slip in the command table stops the build")
endif()
