# Object contexts: a component library of probe classes (contexts_fixture/) installed by the tests through
# the administration objects, in library and server applications.
get_property(comsvcs_dir GLOBAL PROPERTY TRELLIS_IDL_DIR_ComSvcs)
trellis_idl(ContextsFixture IDL contexts_fixture/ContextsFixture.idl IMPORT_DIRS ${comsvcs_dir})
add_dependencies(ContextsFixture_idl_gen ComSvcs_idl_gen)
add_library(contexts_fixture SHARED contexts_fixture/probe.cpp)
target_include_directories(contexts_fixture PRIVATE ${TRELLIS_ROOT}/tests/support)
set_target_properties(contexts_fixture PROPERTIES PREFIX "" SUFFIX ".dll"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/contexts_fixture)
_trellis_resources(contexts_fixture contexts_fixture/contexts_fixture.rc)
add_dependencies(contexts_fixture ContextsFixture_idl_gen)
target_link_libraries(contexts_fixture PRIVATE trellis_module_entry_library trellis_complus trellis_com
  trellis_automation trellis_registry trellis_kernel trellis_base ContextsFixture_idl)

trellis_unit_tests(trellis_complus_contexts_tests
  SOURCES contexts_test.cpp
  LIBS trellis_complus trellis_com trellis_automation trellis_registry trellis_kernel ContextsFixture_idl)
add_dependencies(trellis_complus_contexts_tests contexts_fixture apphost)
target_compile_definitions(trellis_complus_contexts_tests PRIVATE
  CONTEXTS_FIXTURE="${CMAKE_CURRENT_BINARY_DIR}/contexts_fixture/contexts_fixture.dll")
