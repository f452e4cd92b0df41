# Helpers that let each folder grow by adding files: sources are globbed, so adding a
# unit never means editing this build description.

# Keeps the sources of the platform being built: *_posix.cpp everywhere but Windows,
# *_windows.cpp only there, and on Windows none of the files listed in QX_NOT_ON_WINDOWS.
function(qx_platform_sources var)
  set(srcs ${${var}})
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
    get_property(linux_only GLOBAL PROPERTY QX_NOT_ON_WINDOWS)
    if(linux_only)
      list(REMOVE_ITEM srcs ${linux_only})
    endif()
  else()
    list(FILTER srcs EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${var} ${srcs} PARENT_SCOPE)
endfunction()

# qx_library(name dir [RECURSE] DEPS ...): a static library of dir/*.cpp (with RECURSE, also of
# its subfolders, for a library split into rooms), or an interface library while the folder has
# only headers.
function(qx_library name dir)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  qx_platform_sources(srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qx_tests(folder DEPS ...): one GoogleTest binary per tests/<folder>, from its *_test.cpp
# files plus any shared helpers (*.cpp without the suffix) in that folder and its subfolders.
function(qx_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  qx_test_executable(qx_${folder}_tests SOURCES ${srcs} DEPS ${ARG_DEPS})
  gtest_discover_tests(qx_${folder}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qx_test_executable(<target> SOURCES ... DEPS ...): one GoogleTest binary that sees the src/
# and tests/ folders and knows where the source and build trees are.
function(qx_test_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QX_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# qx_benches(DEPS ...): one Google Benchmark binary per bench/*.cpp.
function(qx_benches)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(bench_${stem} ${src})
    target_include_directories(bench_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(bench_${stem} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  endforeach()
endfunction()

# qx_fuzzers(DEPS ...): one libFuzzer binary per fuzz/*.cpp (clang only).
function(qx_fuzzers)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(fuzz_${stem} ${src})
    target_include_directories(fuzz_${stem} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    target_compile_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(fuzz_${stem} PRIVATE ${ARG_DEPS})
  endforeach()
endfunction()

# qx_embedded_pages(<target> [BROTLI <program>]): adds the generated source that holds the web
# pages to <target>, compressed with the given brotli program or, without one, as they are.
function(qx_embedded_pages target)
  cmake_parse_arguments(ARG "" "BROTLI" "" ${ARGN})
  file(GLOB_RECURSE web_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
  set(out ${CMAKE_BINARY_DIR}/generated/embedded_pages_data.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${CMAKE_SOURCE_DIR}/web -DOUT=${out}
            -DBROTLI=${ARG_BROTLI} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedPages.cmake
    DEPENDS ${web_files} ${CMAKE_SOURCE_DIR}/cmake/EmbedPages.cmake
    COMMENT "Embedding the web pages")
  target_sources(${target} PRIVATE ${out})
endfunction()
