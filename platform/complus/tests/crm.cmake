# The compensating resource manager (docs/crm.md): the clerk, its log and recovery in one process with a
# compensator of the test's own, and a writer process that dies in the middle of its transaction.
add_executable(crm_writer crm/crm_writer.cpp)
target_link_libraries(crm_writer PRIVATE trellis_complus trellis_com trellis_base)

trellis_unit_tests(crm_clerk_tests
  SOURCES crm/crm_clerk_test.cpp
  LIBS trellis_complus trellis_com trellis_automation trellis_registry trellis_kernel SQLite::SQLite3)
add_dependencies(crm_clerk_tests crm_writer)
target_compile_definitions(crm_clerk_tests PRIVATE CRM_WRITER="$<TARGET_FILE:crm_writer>")

# End to end: a fixture library (a worker and its compensator) installed in a server application with the
# CRM on, run by the application's host.
get_property(crm_idl_dir GLOBAL PROPERTY TRELLIS_IDL_DIR_Crm)
trellis_idl(CrmFixture IDL crm/fixture/CrmFixture.idl IMPORT_DIRS ${crm_idl_dir})
add_dependencies(CrmFixture_idl_gen Crm_idl_gen)
add_library(crm_fixture SHARED crm/fixture/crm_fixture.cpp)
target_include_directories(crm_fixture PRIVATE ${TRELLIS_ROOT}/tests/support)
set_target_properties(crm_fixture PROPERTIES PREFIX "" SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/crm_fixture)
_trellis_resources(crm_fixture crm/fixture/crm_fixture.rc)
add_dependencies(crm_fixture CrmFixture_idl_gen)
target_link_libraries(crm_fixture PRIVATE trellis_module_entry_library trellis_complus trellis_com
  trellis_automation trellis_registry trellis_kernel trellis_base CrmFixture_idl)

trellis_unit_tests(crm_host_tests
  SOURCES crm/crm_host_test.cpp
  LIBS trellis_complus trellis_com trellis_automation trellis_registry trellis_kernel CrmFixture_idl SQLite::SQLite3)
add_dependencies(crm_host_tests crm_fixture apphost)
target_compile_definitions(crm_host_tests PRIVATE
  CRM_FIXTURE="${CMAKE_CURRENT_BINARY_DIR}/crm_fixture/crm_fixture.dll")
