# The shell's side of folder access and file services: the file-access plugin's operations, the
# system opener and the native dialogs. Included from this folder's CMakeLists.txt.

pkg_check_modules(QUORVEL_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

# Display-free: the file-access plugin and the opener.
add_library(quorvel_shell_files STATIC
    ${CMAKE_CURRENT_LIST_DIR}/fs_plugin.cpp
    ${CMAKE_CURRENT_LIST_DIR}/opener.cpp)
target_include_directories(quorvel_shell_files PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quorvel_shell_files PUBLIC quorvel_app quorvel_files quorvel_base nlohmann_json::nlohmann_json
    PRIVATE PkgConfig::QUORVEL_GIO)

quorvel_test(shell_fs_plugin_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_plugin_test.cpp LIBS quorvel_shell_files)
quorvel_test(shell_opener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/opener_test.cpp LIBS quorvel_shell_files
    PkgConfig::QUORVEL_GIO)

# The GTK folder and save dialogs.
add_library(quorvel_shell_dialogs STATIC ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp)
target_include_directories(quorvel_shell_dialogs PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quorvel_shell_dialogs PUBLIC quorvel_files PRIVATE PkgConfig::WEBKIT)

# Needs a display: run under xvfb-run (the test skips itself without one).
quorvel_test(shell_dialogs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
    LIBS quorvel_shell_dialogs PkgConfig::WEBKIT LABELS gui TIMEOUT 120)
if(TEST shell_dialogs_test)
    # No session bus and no settings daemon: GTK must neither start one nor wait for one. Under the
    # sanitizers, the caches GTK builds once at start are not counted as leaks of the dialogs (full
    # stacks are needed to see where they come from).
    set_tests_properties(shell_dialogs_test PROPERTIES ENVIRONMENT
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent;GSETTINGS_BACKEND=memory;ASAN_OPTIONS=fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/dialogs_test.lsan.supp:print_suppressions=0")
endif()

# What the plugin's checks cost over the bare system calls.
quorvel_benchmark(shell_fs_plugin_benchmark SOURCES ${CMAKE_CURRENT_LIST_DIR}/fs_plugin_benchmark.cpp
    LIBS quorvel_shell_files GTest::gtest)
