# Threads, synchronisation, the clock, message queues, timers and windows: part of trellis_kernel.
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
target_sources(trellis_kernel PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/waiter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_windows.cpp)
target_link_libraries(trellis_kernel PRIVATE SQLite::SQLite3 Threads::Threads)

# Unit tests (platform/kernel/tests) and the program that owns a window for the cross-process cases.
add_executable(kernel_window_owner ${CMAKE_CURRENT_LIST_DIR}/tests/fixtures/window_owner.cpp)
target_link_libraries(kernel_window_owner PRIVATE trellis_kernel)
trellis_unit_tests(trellis_messaging_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/clock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/sync_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/message_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/window_test.cpp
  LIBS trellis_kernel SQLite::SQLite3)
add_dependencies(trellis_messaging_tests kernel_window_owner)
target_compile_definitions(trellis_messaging_tests PRIVATE KERNEL_WINDOW_OWNER="$<TARGET_FILE:kernel_window_owner>")
