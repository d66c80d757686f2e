# velmora_add_test(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [QT])
# One ctest entry per binary: fixtures are built once per binary, not once per case.
function(velmora_add_test)
  cmake_parse_arguments(T "QT" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE velmora_build_config ${T_LIBS})
  # Test bodies gain nothing from inlining; -O1 compiles them in two thirds of the time. The code
  # under test keeps the build's own level in its libraries. A tree built at -O0 keeps that.
  if(NOT MSVC AND NOT VELMORA_OPTIMIZE_NOTHING)
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "$ORIGIN")
  if(T_QT)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    target_link_libraries(${T_NAME} PRIVATE Qt6::Test)
  else()
    find_package(GTest REQUIRED)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest GTest::gtest_main)
  endif()
  target_compile_definitions(${T_NAME} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(timeout 300)
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUINTREL_CORE_LIB_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
