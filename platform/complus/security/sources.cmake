# Call security inside COM+ (docs/callsecurity.md): the security call context, roles from the catalog, the
# component access check and the host's security levels. The interfaces' type library lies beside the
# library as ComSvcsSecurity.tlb, read by their IDispatch.
trellis_idl(ComSvcsSecurity IDL security/ComSvcsSecurity.idl)
target_sources(trellis_complus PRIVATE
  security/call_context.cpp
  security/roles.cpp)
target_link_libraries(trellis_complus PUBLIC ComSvcsSecurity_idl)
add_dependencies(trellis_complus ComSvcsSecurity_idl_gen)
add_custom_command(TARGET trellis_complus POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_BINARY_DIR}/ComSvcsSecurity.tlb
          $<TARGET_FILE_DIR:trellis_complus>/ComSvcsSecurity.tlb)
