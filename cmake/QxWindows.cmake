# The Windows program: quorvex.exe and the platform-neutral tests, cross-compiled with
# MinGW-w64 (see cmake/mingw-w64-x86_64.cmake) and run under Wine. Included by the top-level
# CMakeLists.txt instead of the Linux description when the target is Windows.
#
# What Windows lacks of the Linux dependencies is replaced behind the seams the code already
# has: libgcrypt for the relay's record cipher, WinHTTP for its WebSocket, Win32 calls for
# files, processes and random numbers. Boost.Asio/Beast, fmt and nlohmann-json are header-only
# here, taken from the build machine's Debian headers. The GTK shell and the X11 backends are
# Linux-only. The pages' windows are web views of the WebView2 runtime, which the program finds
# and loads itself through its own declarations of the interfaces it calls (no SDK); the tests
# run them against a fake runtime that the test build makes, since no real one runs under Wine.

include(cmake/QxTargets.cmake)

# Sources that only build on Linux, beside the *_posix.cpp files that qx_library leaves out.
set_property(GLOBAL PROPERTY QX_NOT_ON_WINDOWS
  ${CMAKE_SOURCE_DIR}/src/net/relay_io.cpp
  ${CMAKE_SOURCE_DIR}/src/net/relay_aead_openssl.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/embedded_pages_brotli.cpp
  # Test fakes: the Python services run as POSIX children; certificates come from OpenSSL.
  ${CMAKE_SOURCE_DIR}/tests/fakes/python_fake.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/fake_account_service.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/fake_update_service.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/self_signed_cert.cpp)

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN BOOST_ALL_NO_LIB)
# Without futexes, this libstdc++'s own semaphore can miss the release it waits for (it checks
# the count, then sleeps on a condition variable that the releasing side signals without the
# mutex). std::stop_callback waits on one when its stop request is running in another thread,
# which every stop-aware wait does, so a thread could sleep for ever at shutdown. The POSIX
# semaphore of winpthreads has no such gap. Every translation unit must agree on it.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)
# Boost.Asio's Windows headers warn about their own casts; the code of this tree stays clean.
add_compile_options(-Wno-cast-function-type)
# Large translation units (Beast, the test files) exceed the default COFF section count.
add_compile_options(-Wa,-mbig-obj)

# The header-only libraries come from the build machine's /usr/include, which must not be on
# the cross compiler's search path as a whole (its C library headers are Linux ones): a folder
# in the build tree links just those three.
set(QX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${QX_HOST_HEADERS})
foreach(dir fmt boost nlohmann)
  if(NOT EXISTS ${QX_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QX_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(qx_host_headers INTERFACE)
target_include_directories(qx_host_headers SYSTEM INTERFACE ${QX_HOST_HEADERS})
# fmt's compiled part is built once (cmake/windows/fmt_library.cpp).
add_library(qx_fmt STATIC ${CMAKE_SOURCE_DIR}/cmake/windows/fmt_library.cpp)
target_link_libraries(qx_fmt PUBLIC qx_host_headers)
add_library(fmt::fmt ALIAS qx_fmt)
add_library(nlohmann_json::nlohmann_json ALIAS qx_host_headers)
add_library(Boost::headers ALIAS qx_host_headers)

find_package(Threads REQUIRED)
# The static archives, not the import libraries of the DLLs.
find_library(QX_GCRYPT NAMES libgcrypt.a REQUIRED)
find_library(QX_GPG_ERROR NAMES libgpg-error.a REQUIRED)
add_library(qx_gcrypt INTERFACE)
target_link_libraries(qx_gcrypt INTERFACE ${QX_GCRYPT} ${QX_GPG_ERROR} ws2_32)
find_program(BROTLI_PROGRAM brotli)

qx_library(qx_core src/core DEPS fmt::fmt Threads::Threads bcrypt ws2_32 advapi32)
qx_library(qx_platform src/platform DEPS qx_core nlohmann_json::nlohmann_json Boost::headers)
qx_library(qx_platform_fake src/platform/fake DEPS qx_platform)
qx_library(qx_net src/net DEPS qx_core qx_platform qx_gcrypt nlohmann_json::nlohmann_json
           Boost::headers winhttp ws2_32 mswsock iphlpapi)
qx_library(qx_account src/account DEPS qx_core qx_platform)
qx_library(qx_engine src/engine RECURSE DEPS qx_net qx_account qx_platform
           nlohmann_json::nlohmann_json)
qx_library(qx_updater src/updater DEPS qx_core qx_platform)
qx_library(qx_platform_windows src/platform/windows DEPS qx_platform qx_core Threads::Threads
           nlohmann_json::nlohmann_json Boost::headers ws2_32 user32 gdi32 shell32 shlwapi advapi32
           ole32 windowscodecs uuid shcore)
# The input of a machine without a display is platform-neutral; the Windows program falls back
# on it where the desktop refuses the low-level hooks.
target_sources(qx_platform_windows PRIVATE ${CMAKE_SOURCE_DIR}/src/platform/linux/headless_input.cpp)

# The pages travel uncompressed: no Brotli decoder is built for Windows here.
qx_library(qx_shell src/shell DEPS qx_engine qx_updater qx_account qx_platform Boost::headers)
qx_embedded_pages(qx_shell)

# The executable's resources (icon group 32512, version, manifest), compiled with the MinGW
# resource compiler. The icon is made from the program's own picture at build time.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QX_GENERATED ${CMAKE_BINARY_DIR}/generated)
set(QX_ICON ${QX_GENERATED}/quorvex.ico)
add_custom_command(
  OUTPUT ${QX_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QX_GENERATED}
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py
          ${CMAKE_SOURCE_DIR}/web/assets/app-icon.png ${QX_ICON}
  DEPENDS ${CMAKE_SOURCE_DIR}/cmake/windows/make_icon.py ${CMAKE_SOURCE_DIR}/web/assets/app-icon.png
  COMMENT "Making the program's icon")
set(QX_RESOURCES ${CMAKE_SOURCE_DIR}/cmake/windows/quorvex.rc)
set_source_files_properties(${QX_RESOURCES} PROPERTIES
  OBJECT_DEPENDS "${QX_ICON};${CMAKE_SOURCE_DIR}/cmake/windows/quorvex.manifest")
# qx_with_resources(<target>): links the resources into an executable (the program, and the
# tests that read them from their own module).
function(qx_with_resources target)
  target_sources(${target} PRIVATE ${QX_RESOURCES})
  target_include_directories(${target} PRIVATE ${QX_GENERATED} ${CMAKE_SOURCE_DIR}/cmake/windows)
endfunction()

# A desktop program: no console window opens when it starts (at sign-in, say).
add_executable(quorvex WIN32 src/main_windows.cpp)
target_link_libraries(quorvex PRIVATE qx_shell qx_platform_windows)
qx_with_resources(quorvex)

# A window that records the input and shows the clipboard that reach this desktop, for the
# road in which the Linux program drives quorvex.exe (tests/integration/windows_road.py).
add_executable(qx_input_witness tests/windows_witness/input_witness.cpp)
target_link_libraries(qx_input_witness PRIVATE user32 gdi32)

# GoogleTest for the target, built from Debian's sources.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
# Test files that cannot run on Windows, each for the reason beside it; tests/windows holds
# what replaces them there.
set(QX_WINDOWS_SKIPPED_TESTS
  # the POSIX runner itself (fork, signals, process groups)
  tests/platform/posix_process_runner_test.cpp
  # X11 backends on Xvfb
  tests/platform/x11_backends_test.cpp tests/platform/x11_clipboard_test.cpp
  tests/platform/x11_key_table_test.cpp tests/platform/x11_pointer_mapping_test.cpp
  tests/platform/x11_screen_test.cpp tests/platform/x_test_client.cpp
  tests/platform/xvfb_server.cpp tests/integration/held_input_xvfb_test.cpp
  tests/platform/x11_capture_motion_test.cpp tests/integration/drive_each_other_xvfb_test.cpp
  # the Linux program on two Xvfb displays in network namespaces
  tests/integration/desktop_two_displays_test.cpp
  # the Linux side of the checks of quorvex.exe under Wine
  tests/integration/windows_program_test.cpp tests/integration/windows_road_test.cpp
  # the Python account service, reached through the POSIX runner and the Linux curl
  tests/account/account_devices_test.cpp tests/account/http_request_test.cpp
  tests/account/pair_code_test.cpp tests/account/session_store_test.cpp
  tests/account/device_identity_test.cpp tests/account/code_pairing_test.cpp
  tests/account/sign_in_test.cpp tests/integration/account_commands_test.cpp
  tests/integration/code_pairing_road_test.cpp tests/integration/program_node.cpp
  tests/account/python_fake_test.cpp
  tests/engine/relay/relay_session_test.cpp tests/engine/relay/relay_signal_test.cpp
  tests/engine/pairing/presence_test.cpp tests/engine/controller/connect_loop_test.cpp
  # the Linux process runner and local machine
  tests/updater/bundle_update_test.cpp tests/platform/local_machine_test.cpp
  # the Python update service
  tests/updater/helper_test.cpp tests/updater/install_test.cpp tests/updater/update_check_test.cpp
  # OpenSSL or GdkPixbuf as the reference the result is checked against
  tests/core/sha256_test.cpp tests/net/relay_crypto_test.cpp tests/platform/png_writer_test.cpp
  # POSIX permission bits, sockets, fork or network namespaces in the test itself
  tests/core/local_ip_test.cpp tests/core/private_file_test.cpp tests/core/settings_store_test.cpp
  tests/engine/pairing/grants_test.cpp tests/engine/supervisor/engine_status_test.cpp
  tests/engine/supervisor/listener_test.cpp
  tests/net/conn_test.cpp tests/net/discovery_test.cpp tests/net/handshake_test.cpp)
list(TRANSFORM QX_WINDOWS_SKIPPED_TESTS PREPEND ${CMAKE_SOURCE_DIR}/)

# Tests under Wine: one ctest test per binary split into shards, since starting Wine for each
# test case would cost more than the cases themselves.
function(qx_windows_tests folder)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  list(REMOVE_ITEM srcs ${QX_WINDOWS_SKIPPED_TESTS})
  if(NOT srcs)
    return()
  endif()
  set(target qx_${folder}_tests)
  qx_test_executable(${target} SOURCES ${srcs} DEPS ${ARG_DEPS})
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${folder}_${shard} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${folder}_${shard} PROPERTIES TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# The test build's web-view runtime (tests/fakes/fake_webview2_runtime.h), laid out as a
# fixed-version runtime folder, fake-webview2, that tests and road scripts name in
# WEBVIEW2_BROWSER_EXECUTABLE_FOLDER. Like the programs, it carries its C and C++ runtimes.
file(GLOB QX_FAKE_WEBVIEW2_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/tests/fakes/fake_webview2_runtime/*.cpp)
add_library(qx_fake_webview2_runtime SHARED ${QX_FAKE_WEBVIEW2_SOURCES})
target_include_directories(qx_fake_webview2_runtime PRIVATE ${CMAKE_SOURCE_DIR}/tests
                           ${CMAKE_SOURCE_DIR}/tests/fakes)
target_link_libraries(qx_fake_webview2_runtime PRIVATE qx_core fmt::fmt ole32 user32 uuid)
target_link_options(qx_fake_webview2_runtime PRIVATE -static -static-libgcc -static-libstdc++)
set_target_properties(qx_fake_webview2_runtime PROPERTIES
  PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fake-webview2/EBWebView/x64)

# The loopback relay fake (plain "ws" only); the Python fakes are left out (QX_NOT_ON_WINDOWS).
qx_library(qx_test_fakes tests/fakes DEPS qx_core fmt::fmt nlohmann_json::nlohmann_json
           Boost::headers ws2_32 mswsock)
target_include_directories(qx_test_fakes PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(qx_test_fakes PRIVATE QX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

qx_windows_tests(core DEPS qx_core)
qx_windows_tests(platform DEPS qx_platform_fake qx_platform_windows)
qx_windows_tests(net SHARDS 2 DEPS qx_net qx_platform_fake qx_test_fakes)
qx_windows_tests(account DEPS qx_account qx_platform_fake qx_platform_windows qx_test_fakes)
qx_windows_tests(engine SHARDS 4 DEPS qx_engine qx_platform_fake qx_platform_windows qx_test_fakes)
qx_windows_tests(updater DEPS qx_updater qx_platform_fake qx_platform_windows qx_test_fakes)
qx_windows_tests(shell DEPS qx_shell qx_platform_fake qx_platform_windows)
qx_windows_tests(integration SHARDS 2 DEPS qx_shell qx_engine qx_platform_fake qx_platform_windows
                 qx_test_fakes)
qx_windows_tests(windows DEPS qx_shell qx_platform_windows qx_platform_fake qx_test_fakes version
                 shlwapi)
# Its resource case reads quorvex.exe beside it; its web-view cases load the fake runtime.
add_dependencies(qx_windows_tests quorvex qx_fake_webview2_runtime)
# The Win32 input, clipboard, screen and tray backends on an X display of their own (the
# runner starts Xvfb and a Wine server for this suite alone: hooks and the clipboard are
# desktop-wide).
qx_windows_tests(windows_desktop DEPS qx_shell qx_platform_windows qx_platform_fake qx_test_fakes)
# With the program's resources, so that its tray shows the program's own icon; its web-view
# cases load the fake runtime.
qx_with_resources(qx_windows_desktop_tests)
add_dependencies(qx_windows_desktop_tests qx_fake_webview2_runtime)

# The relay cipher against bare libgcrypt on the same sizes.
add_executable(bench_relay_crypto bench/windows/relay_crypto.cpp)
target_link_libraries(bench_relay_crypto PRIVATE qx_net qx_gcrypt)
# The GDI screen capture against GDI's own scaling copy, on the desktop it runs on.
add_executable(bench_screen_capture bench/windows/screen_capture.cpp)
target_link_libraries(bench_screen_capture PRIVATE qx_platform_windows)
