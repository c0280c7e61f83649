# Grovane, the running-application lister, against hosts of real server applications.
if(TARGET Grovane AND TARGET apphost AND TARGET Tallyon AND TARGET Tallyvex)
  trellis_unit_tests(trellis_grovane_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/grovane_test.cpp
    LIBS trellis_complus trellis_com trellis_registry COMAdmin_idl)
  add_dependencies(trellis_grovane_tests Grovane apphost Tallyon Tallyvex)
endif()
