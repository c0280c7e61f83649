# The catalog administration dialogs (Ledgerin, Haltmere, Swapwell, Guisewell) run headless with scripts
# on a fresh machine, against the staged calculator libraries; and Guisewell's start retries on their own.
if(NOT TARGET Ledgerin OR NOT TARGET Haltmere OR NOT TARGET Swapwell OR NOT TARGET Guisewell
   OR NOT TARGET Tallyvex OR NOT TARGET Tallyon)
  return()
endif()
find_package(SQLite3 REQUIRED)
trellis_unit_tests(trellis_catalogtools_dialog_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/start_retries_test.cpp
  LIBS trellis_forms trellis_complus trellis_security trellis_com SQLite::SQLite3)
target_include_directories(trellis_catalogtools_dialog_tests PRIVATE ${TRELLIS_ROOT}/catalogtools)
target_compile_definitions(trellis_catalogtools_dialog_tests PRIVATE TRELLIS_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(trellis_catalogtools_dialog_tests Ledgerin Haltmere Swapwell Guisewell Tallyvex Tallyon)
# With the application host built, Guisewell's start really starts the application.
if(TARGET apphost)
  add_dependencies(trellis_catalogtools_dialog_tests apphost)
endif()
