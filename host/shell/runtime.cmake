# The shell's display-free runtime pieces: the async runtime with the mount table it tells file
# systems apart by, and the single-instance guard. GLib only, so they build and test without a
# display.

pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)

add_library(quorvel_shell_runtime STATIC
    ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mount_table.cpp
    ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp)
target_include_directories(quorvel_shell_runtime PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(quorvel_shell_runtime PUBLIC quorvel_base PkgConfig::GLIB Threads::Threads)

quorvel_test(runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp LIBS quorvel_shell_runtime TIMEOUT 60)
quorvel_test(mount_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mount_table_test.cpp LIBS quorvel_shell_runtime
    TIMEOUT 60)

add_executable(single_instance_probe ${CMAKE_CURRENT_LIST_DIR}/single_instance_probe.cpp)
target_link_libraries(single_instance_probe PRIVATE quorvel_shell_runtime)
quorvel_test(single_instance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/single_instance_test.cpp
    LIBS quorvel_shell_runtime TIMEOUT 120)
if(TARGET single_instance_test)
    target_compile_definitions(single_instance_test PRIVATE QUORVEL_INSTANCE_PROBE="$<TARGET_FILE:single_instance_probe>")
    add_dependencies(single_instance_test single_instance_probe)
endif()
