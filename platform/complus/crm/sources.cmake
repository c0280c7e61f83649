# The compensating resource manager (docs/crm.md): the clerk, its durable log (crm.db), the delivery of
# records to compensators, recovery at the start of an application's host. The interfaces' type library
# lies beside the library as Crm.tlb, where Basic-style workers and compensators import it.
trellis_idl(Crm IDL crm/Crm.idl)
target_sources(trellis_complus PRIVATE
  crm/clerk.cpp
  crm/delivery.cpp
  crm/log.cpp
  crm/record.cpp
  crm/recovery.cpp)
target_link_libraries(trellis_complus PUBLIC Crm_idl)
add_dependencies(trellis_complus Crm_idl_gen)
add_custom_command(TARGET trellis_complus POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_CURRENT_BINARY_DIR}/Crm.tlb
          $<TARGET_FILE_DIR:trellis_complus>/Crm.tlb)
