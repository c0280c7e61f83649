# Queued components: the message format on its own, and the whole road (moniker, recorder, queue, listener,
# player) with fixture libraries installed in server applications by the administration objects.
trellis_idl(QueuedInterfaces IDL queued_fixture/QueuedInterfaces.idl)
foreach(lib Target Echo Tally)
  trellis_idl(Queued${lib}Lib IDL queued_fixture/Queued${lib}Lib.idl IMPORT_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/queued_fixture)
endforeach()
foreach(variant target echo tally)
  set(target queued_fixture_${variant})
  string(TOUPPER ${variant} upper)
  string(SUBSTRING ${upper} 0 1 first)
  string(SUBSTRING ${variant} 1 -1 rest)
  set(lib Queued${first}${rest}Lib)
  add_library(${target} SHARED queued_fixture/fixture.cpp)
  target_include_directories(${target} PRIVATE ${TRELLIS_ROOT}/tests/support)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/queued_fixture)
  target_compile_definitions(${target} PRIVATE QUEUED_${upper})
  target_link_libraries(${target} PRIVATE trellis_module_entry_library trellis_registry trellis_kernel trellis_base
    trellis_msmq trellis_com ${lib}_idl QueuedInterfaces_idl)
  _trellis_resources(${target} queued_fixture/${variant}.rc)
  add_dependencies(${target} ${lib}_idl_gen)
endforeach()

trellis_unit_tests(queued_tests
  SOURCES queued_message_test.cpp queued_components_test.cpp
  LIBS trellis_complus trellis_com trellis_automation trellis_registry trellis_kernel trellis_msmq trellis_forms
    QueuedInterfaces_idl QueuedTargetLib_idl QueuedEchoLib_idl QueuedTallyLib_idl)
add_dependencies(queued_tests queued_fixture_target queued_fixture_echo queued_fixture_tally apphost)
target_compile_definitions(queued_tests PRIVATE QUEUED_FIXTURE_DIR="${CMAKE_CURRENT_BINARY_DIR}/queued_fixture")
