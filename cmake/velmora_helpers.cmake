# The images and clips the tests make are kept under this tree, or under another's: the sanitized
# tree takes the main tree's, so that they are on disk once. They are locked and stamped while made.
set(VELMORA_TEST_FIXTURE_DIR "" CACHE PATH "Folder whose fixtures/ the tests share (empty: this tree)")
if(VELMORA_TEST_FIXTURE_DIR)
  set(VELMORA_TEST_FIXTURE_ROOT "${VELMORA_TEST_FIXTURE_DIR}")
else()
  set(VELMORA_TEST_FIXTURE_ROOT "${PROJECT_BINARY_DIR}")
endif()

# velmora_test_paths(<target>): the source tree, the build tree and the fixtures' folder, as the
# tests' helpers (and the benchmarks that share them) read them.
function(velmora_test_paths target)
  target_compile_definitions(${target} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMORA_FIXTURE_DIR="${VELMORA_TEST_FIXTURE_ROOT}")
endfunction()

# Each test program is one batch, which spends a good part of its compile time parsing gtest, Qt and
# QCoro: the programs that link the same library share one precompiled set of those headers, made
# by a program of their flags that compiles nothing else. Definitions a program adds beside them
# (Qt's test macros, its fixtures' paths) are left out of the set, so they keep their meaning.
# Made once in tests/, before the test folders, so that no folder's own settings reach them.
function(velmora_add_test_header_donors)
  if(NOT VELMORA_PRECOMPILE_HEADERS OR MSVC)
    return()
  endif()
  find_package(GTest REQUIRED)
  foreach(pair IN ITEMS core:quintrel_engine qt_core:velmora_logic qt_widgets:velmora_views)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 kind)
    list(GET pair 1 lib)
    if(NOT TARGET ${lib})
      continue()
    endif()
    set(donor velmora_test_headers_${kind})
    add_executable(${donor} ${PROJECT_SOURCE_DIR}/cmake/pch/donor_main.cpp)
    target_link_libraries(${donor} PRIVATE velmora_build_config ${lib} GTest::gtest)
    target_compile_options(${donor} PRIVATE -pthread)
    if(NOT MSVC AND NOT VELMORA_OPTIMIZE_NOTHING)
      target_compile_options(${donor} PRIVATE -O1)
    endif()
    velmora_test_paths(${donor})
    target_precompile_headers(${donor} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test_${kind}.h)
  endforeach()
endfunction()
function(velmora_share_test_headers target libs)
  if("velmora_views" IN_LIST libs)
    set(donor velmora_test_headers_qt_widgets)
  elseif("velmora_logic" IN_LIST libs)
    set(donor velmora_test_headers_qt_core)
  elseif("quintrel_engine" IN_LIST libs)
    set(donor velmora_test_headers_core)
  else()
    return()
  endif()
  if(TARGET ${donor})
    # A precompiled header is used only where -pthread (which some libraries' flags bring) is as it
    # was made with.
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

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
  velmora_test_paths(${T_NAME})
  velmora_share_test_headers(${T_NAME} "${T_LIBS}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(timeout 300)
  if(T_TIMEOUT)
    set(timeout ${T_TIMEOUT})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QUINTREL_CORE_LIB_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
