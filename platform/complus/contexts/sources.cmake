# Object contexts, interception, just-in-time activation and transactions (docs/contexts.md). The
# interfaces' type library lies beside the library as ComSvcs.tlb, where Basic-style components import it.
trellis_idl(ComSvcs IDL contexts/ComSvcs.idl)
target_sources(trellis_complus PRIVATE
  contexts/context.cpp
  contexts/context_objects.cpp
  contexts/interceptor.cpp
  contexts/transaction.cpp)
target_link_libraries(trellis_complus PUBLIC ComSvcs_idl)
add_dependencies(trellis_complus ComSvcs_idl_gen)
add_custom_command(TARGET trellis_complus POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_BINARY_DIR}/ComSvcs.tlb
          $<TARGET_FILE_DIR:trellis_complus>/ComSvcs.tlb)
