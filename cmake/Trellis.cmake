# Build functions, one per kind of deliverable. Each places its file in the staging tree
# (${TRELLIS_STAGE}/<STAGE>/<file>) where the other deliverables and the set-up programs expect it.
#
#   trellis_idl(<name> IDL <file.idl> [IMPORT_DIRS <dir>...])
#       Runs idlc: <name>.h (interfaces, identifiers, wrappers) and <name>.tlb in the current binary dir.
#       Defines target <name>_idl (an INTERFACE library: include the header, depend on the generation).
#   trellis_inproc_server(<name> SOURCES ... [IDL <file>] [RC <file.rc>] STAGE <dir> [LIBS ...])
#   trellis_automation_component(<name> SOURCES ... [IDL <file>] [RC <file.rc>] STAGE <dir> [LIBS ...])
#   trellis_proxystub_library(<name> SOURCES ... [RC <file.rc>] STAGE <dir> [LIBS ...])
#       Shared libraries named <name>.dll.
#   trellis_console_program(<name> SOURCES ... STAGE <dir> [RC <file.rc>] [LIBS ...])
#   trellis_dialog_program(<name> SOURCES ... STAGE <dir> [RC <file.rc>] [LIBS ...])
#   trellis_server_program(<name> SOURCES ... STAGE <dir> [RC <file.rc>] [LIBS ...])
#       Programs named <name>.

set(TRELLIS_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# A platform library: libtrellis_<name>.so with its sources, public headers under platform/.
function(trellis_platform_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(trellis_${name} SHARED ${A_SOURCES})
  target_include_directories(trellis_${name} PUBLIC ${TRELLIS_ROOT}/platform)
  target_link_libraries(trellis_${name} PUBLIC ${A_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

# Unit tests of one library: trellis_unit_tests(<name> SOURCES ... LIBS ...)
function(trellis_unit_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES} ${TRELLIS_ROOT}/tests/support/test_environment.cpp)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${TRELLIS_ROOT}/tests/support)
  target_compile_definitions(${name} PRIVATE TRELLIS_TEST_STAGE="${TRELLIS_STAGE}" TRELLIS_TEST_BIN="${CMAKE_BINARY_DIR}/bin")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

function(trellis_idl name)
  cmake_parse_arguments(A "" "IDL" "IMPORT_DIRS" ${ARGN})
  get_filename_component(idl ${A_IDL} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(import_args)
  foreach(d ${A_IMPORT_DIRS})
    get_filename_component(d ${d} ABSOLUTE)
    list(APPEND import_args -I ${d})
  endforeach()
  add_custom_command(
    OUTPUT ${out}.h ${out}.tlb
    COMMAND idlc ${import_args} --header ${out}.h --tlb ${out}.tlb ${idl}
    DEPENDS idlc ${idl}
    COMMENT "idlc ${name}")
  add_custom_target(${name}_idl_gen DEPENDS ${out}.h ${out}.tlb)
  add_library(${name}_idl INTERFACE)
  target_include_directories(${name}_idl INTERFACE ${CMAKE_CURRENT_BINARY_DIR})
  add_dependencies(${name}_idl ${name}_idl_gen)
  set_property(GLOBAL PROPERTY TRELLIS_IDL_DIR_${name} ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# Compiles a module's resource script into a source file of the module (REGISTRY, TYPELIB, STRINGTABLE,
# VERSIONINFO), found at run time by type and number.
function(_trellis_resources target rc)
  get_filename_component(rc ${rc} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND trellis-rc --search ${CMAKE_CURRENT_SOURCE_DIR} --search ${CMAKE_CURRENT_BINARY_DIR} -o ${out} ${rc}
    DEPENDS trellis-rc ${rc}
    DEPFILE ${out}.d
    COMMENT "trellis-rc ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()

function(_trellis_module target kind platform_libs)
  cmake_parse_arguments(A "" "IDL;RC;STAGE" "SOURCES;LIBS;IDL_DEPS;IMPORT_DIRS" ${ARGN})
  if(NOT A_STAGE)
    message(FATAL_ERROR "${target}: STAGE is required")
  endif()
  if(kind STREQUAL "library")
    add_library(${target} SHARED ${A_SOURCES})
    set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".dll"
      LIBRARY_OUTPUT_DIRECTORY ${TRELLIS_STAGE}/${A_STAGE})
    target_link_libraries(${target} PRIVATE trellis_module_entry_library)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  else()
    add_executable(${target} ${A_SOURCES})
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${TRELLIS_STAGE}/${A_STAGE})
    target_link_libraries(${target} PRIVATE trellis_module_entry_program)
  endif()
  if(A_IDL)
    get_filename_component(idlname ${A_IDL} NAME_WE)
    trellis_idl(${idlname} IDL ${A_IDL} IMPORT_DIRS ${A_IMPORT_DIRS})
    target_link_libraries(${target} PRIVATE ${idlname}_idl)
  endif()
  foreach(dep ${A_IDL_DEPS})
    target_link_libraries(${target} PRIVATE ${dep}_idl)
  endforeach()
  if(A_RC)
    _trellis_resources(${target} ${A_RC})
    if(A_IDL)
      add_dependencies(${target} ${idlname}_idl_gen)
    endif()
  endif()
  target_link_libraries(${target} PRIVATE ${platform_libs} ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY TRELLIS_DELIVERABLES ${target})
endfunction()

function(trellis_inproc_server target)
  _trellis_module(${target} library "trellis_templates;trellis_support" ${ARGN})
endfunction()

function(trellis_automation_component target)
  _trellis_module(${target} library trellis_forms ${ARGN})
endfunction()

function(trellis_proxystub_library target)
  _trellis_module(${target} library trellis_rpc ${ARGN})
endfunction()

function(trellis_console_program target)
  _trellis_module(${target} program trellis_support ${ARGN})
endfunction()

function(trellis_dialog_program target)
  _trellis_module(${target} program trellis_forms ${ARGN})
endfunction()

function(trellis_server_program target)
  _trellis_module(${target} program "trellis_templates;trellis_support" ${ARGN})
endfunction()
