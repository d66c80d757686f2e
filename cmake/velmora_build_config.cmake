# Build settings every target of the project shares. Targets link velmora_build_config (and the
# Qt code velmora_qt_config) instead of setting flags of their own.
option(VELMORA_WERROR "Treat compiler warnings as errors" ON)
option(VELMORA_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
# Instrumented, the application's libraries come to some 100 MB in each of sixty test programs that
# link them statically: shared, the sanitized tree fits on a machine with a few gigabytes free.
option(VELMORA_SHARED_APP_LIBRARIES "Build the application's own libraries shared" ${VELMORA_SANITIZE})
if(VELMORA_SHARED_APP_LIBRARIES)
  set(VELMORA_APP_LIBRARY_TYPE SHARED)
  # Not beside the core: their folder joins every program's run path, where the tests of a missing
  # core must not find it.
  set(VELMORA_APP_LIBRARY_DIR ${CMAKE_BINARY_DIR}/app-lib)
else()
  set(VELMORA_APP_LIBRARY_TYPE STATIC)
endif()

# Sources are compiled in batches: each batch parses the Qt, QCoro, GoogleTest and JSON headers once,
# which is where most of a full build's time goes. OFF compiles one source at a time.
option(VELMORA_UNITY_BUILD "Compile each target's sources in batches" ON)
if(VELMORA_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# The headers that many sources share (the standard library, JSON, gtest, Qt, QCoro) are parsed once
# per target, or once for all the test programs of a library (cmake/pch).
option(VELMORA_PRECOMPILE_HEADERS "Precompile the headers shared by many sources" ON)

string(TOUPPER "${CMAKE_BUILD_TYPE}" _velmora_config)
set(VELMORA_OPTIMIZE_NOTHING OFF)
if("${CMAKE_CXX_FLAGS_${_velmora_config}} ${CMAKE_CXX_FLAGS}" MATCHES "-O0")
  set(VELMORA_OPTIMIZE_NOTHING ON)
endif()

# lld links the sixty test programs in a fraction of GNU ld's time.
option(VELMORA_USE_LLD "Link with lld when it is installed" ON)
if(VELMORA_USE_LLD AND NOT MSVC AND NOT APPLE)
  find_program(VELMORA_LLD NAMES ld.lld)
  if(VELMORA_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

add_library(velmora_build_config INTERFACE)
target_compile_features(velmora_build_config INTERFACE cxx_std_20)
if(MSVC)
  target_compile_options(velmora_build_config INTERFACE /W4 $<$<BOOL:${VELMORA_WERROR}>:/WX>)
else()
  # Members left out of an aggregate initialiser are value-initialised on purpose.
  target_compile_options(velmora_build_config INTERFACE -Wall -Wextra -Wshadow -Wno-missing-field-initializers
    $<$<BOOL:${VELMORA_WERROR}>:-Werror>)
  # In a batch every source but the first reads as a header to GCC, which then flags each coroutine
  # frame that holds a file-local type.
  if(VELMORA_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(velmora_build_config INTERFACE -Wno-subobject-linkage)
  endif()
endif()

# Text from 8-bit strings must say its encoding (QLatin1String, QString::fromUtf8).
add_library(velmora_qt_config INTERFACE)
target_link_libraries(velmora_qt_config INTERFACE velmora_build_config)
target_compile_definitions(velmora_qt_config INTERFACE QT_NO_CAST_FROM_ASCII)

# GNU-style linkers (GNU ld, gold, lld) take version scripts and the static runtime flags.
set(VELMORA_GNU_LINKER OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT APPLE AND NOT WIN32)
  set(VELMORA_GNU_LINKER ON)
endif()

if(VELMORA_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "VELMORA_SANITIZE needs GCC or Clang")
  endif()
  # Global, so that the core library, every test and every helper executable are instrumented.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Clang's function-type check emits prologue data that its assembler cannot place beside the
  # inline functions' COMDAT sections of a position-independent build.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# velmora_app_library(<target>): where a shared build of one of the application's libraries goes.
function(velmora_app_library target)
  if(VELMORA_SHARED_APP_LIBRARIES)
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${VELMORA_APP_LIBRARY_DIR})
  endif()
endfunction()

# velmora_export_contract_only(<shared library target> <version script>)
# Only the contract's C functions leave the library; no undefined symbol may remain.
function(velmora_export_contract_only target script)
  if(NOT VELMORA_GNU_LINKER)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  # The sanitizers' runtimes are resolved from the executable, and must see the C++ runtime.
  if(NOT VELMORA_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined -static-libstdc++ -static-libgcc)
  endif()
endfunction()
