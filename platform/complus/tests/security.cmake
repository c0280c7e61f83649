# Call security inside COM+: roles from the catalog, and the security call context between the hosts of two
# applications under two accounts (security/security_context_server stands in for the application host).
add_executable(security_context_server security/security_context_server.cpp)
target_link_libraries(security_context_server PRIVATE trellis_complus trellis_com trellis_security trellis_kernel
  trellis_base)
target_include_directories(security_context_server PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/security
  ${TRELLIS_ROOT}/tests/support)
trellis_unit_tests(security_complus_tests
  SOURCES security/security_context_test.cpp
  LIBS trellis_complus trellis_com trellis_automation trellis_security trellis_registry trellis_kernel)
target_include_directories(security_complus_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/security)
add_dependencies(security_complus_tests security_context_server)
target_compile_definitions(security_complus_tests PRIVATE
  SECURITY_CONTEXT_SERVER="$<TARGET_FILE:security_context_server>")

# Component access checks in a library application, with the probe classes of the contexts tests.
if(TARGET contexts_fixture)
  trellis_unit_tests(security_access_tests
    SOURCES security/security_access_test.cpp
    LIBS trellis_complus trellis_com trellis_automation trellis_security trellis_registry trellis_kernel
      ContextsFixture_idl)
  target_include_directories(security_access_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/security)
  add_dependencies(security_access_tests contexts_fixture)
  target_compile_definitions(security_access_tests PRIVATE
    CONTEXTS_FIXTURE="${CMAKE_CURRENT_BINARY_DIR}/contexts_fixture/contexts_fixture.dll"
    SECURITY_CONTEXT_SERVER="$<TARGET_FILE:security_context_server>")
endif()
