# Queued components (docs/queued.md): the queue moniker, the recorder, the message, the listener and player
# that every application host runs for a queued application.
target_sources(trellis_complus PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queued_class.cpp
  ${CMAKE_CURRENT_LIST_DIR}/values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/listener.cpp)
target_link_libraries(trellis_complus PRIVATE trellis_msmq)
