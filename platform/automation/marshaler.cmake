# The type-library marshaler: part of trellis_automation, built on COM's marshaling (com/wire.h).
target_sources(trellis_automation PRIVATE ${CMAKE_CURRENT_LIST_DIR}/typelib_marshaler.cpp)
target_link_libraries(trellis_automation PUBLIC trellis_com)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/typelib_marshaler_test.cpp)
  trellis_idl(MarshalTest IDL ${CMAKE_CURRENT_LIST_DIR}/tests/MarshalTest.idl)
  trellis_unit_tests(automation_marshaler_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/typelib_marshaler_test.cpp
    LIBS trellis_automation trellis_com trellis_registry trellis_kernel trellis_base MarshalTest_idl)
  target_include_directories(automation_marshaler_tests PRIVATE ${TRELLIS_ROOT}/platform/com/tests)
  target_compile_definitions(automation_marshaler_tests PRIVATE
    MARSHALTEST_TLB="${CMAKE_CURRENT_BINARY_DIR}/MarshalTest.tlb")
endif()
