# The programs of the host: the application with its embedded front end, and the headless runner.

# The embedded context data: the built front end (web/dist) as a gzip asset table, plus the
# configuration and permission sets. scripts/build builds web/ before it runs cmake.
set(SONVEX_WEB_DIST ${PROJECT_SOURCE_DIR}/web/dist)
set(context_dir ${CMAKE_CURRENT_SOURCE_DIR}/context)
file(GLOB_RECURSE web_dist_files CONFIGURE_DEPENDS ${SONVEX_WEB_DIST}/*)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The icon set, drawn by our own script: the bundle ships it in resources/icons/ (scripts/bundle),
# the desktop entry uses it, and the 32 x 32 picture is compiled in as the default window icon.
set(SONVEX_ICONS_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(icon_files 32x32.png 128x128.png 128x128@2x.png icon.ico icon.icns icon.svg window-icon.rgba)
list(TRANSFORM icon_files PREPEND ${SONVEX_ICONS_DIR}/)
add_custom_command(
  OUTPUT ${icon_files}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/icons/make_icons.py ${SONVEX_ICONS_DIR}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/icons/make_icons.py
  COMMENT "Drawing the icon set"
  VERBATIM)
add_custom_target(sonvex_icons ALL DEPENDS ${icon_files})

set(context_data_cpp ${CMAKE_CURRENT_BINARY_DIR}/generated/context_data.cpp)
add_custom_command(
  OUTPUT ${context_data_cpp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${context_dir}/gen_context_data.py ${SONVEX_WEB_DIST}
          ${context_dir}/config.json ${context_dir}/permissions.json ${SONVEX_ICONS_DIR}/window-icon.rgba
          ${context_data_cpp}
  DEPENDS ${context_dir}/gen_context_data.py ${context_dir}/config.json ${context_dir}/permissions.json
          ${SONVEX_ICONS_DIR}/window-icon.rgba ${web_dist_files}
  COMMENT "Embedding the web front end and the application configuration"
  VERBATIM)
add_library(sonvex_context_data STATIC ${context_data_cpp})
target_include_directories(sonvex_context_data PUBLIC ${PROJECT_SOURCE_DIR}/host/src)
target_link_libraries(sonvex_app PUBLIC sonvex_context_data ZLIB::ZLIB)

# The application.
add_executable(sonvex-ornit ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(sonvex-ornit PRIVATE sonvex_app sonvex_platform)

# The headless runner of the real host.
add_executable(sonvex-hostctl ${CMAKE_CURRENT_SOURCE_DIR}/tools/sonvex_hostctl.cpp)
target_link_libraries(sonvex-hostctl PRIVATE sonvex_app)

# The app suite drives the real runner end to end.
if(TARGET sonvex_app_tests)
  target_compile_definitions(sonvex_app_tests PRIVATE SONVEX_HOSTCTL="$<TARGET_FILE:sonvex-hostctl>")
  add_dependencies(sonvex_app_tests sonvex-hostctl)
endif()

# A program that crashes inside an allocation, for the panic hook's tests.
if(TARGET sonvex_app_tests)
  add_executable(crash_in_allocation ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/crash_in_allocation.cpp)
  target_link_libraries(crash_in_allocation PRIVATE sonvex_app)
  target_compile_definitions(sonvex_app_tests PRIVATE CRASH_IN_ALLOCATION="$<TARGET_FILE:crash_in_allocation>")
  add_dependencies(sonvex_app_tests crash_in_allocation)
endif()

# The end-to-end tests start the real search service from a resources folder they assemble.
if(TARGET sonvex_app_tests)
  target_compile_definitions(sonvex_app_tests PRIVATE SONVEX_SIDECAR_EXE="$<TARGET_FILE:sonvex-ornit-sidecar>")
  add_dependencies(sonvex_app_tests sonvex-ornit-sidecar)
endif()

# The desktop hand-off tests drive the headless runner on a private display; the desktop entry's
# install the drawn icons.
if(TARGET sonvex_platform_tests)
  target_compile_definitions(sonvex_platform_tests PRIVATE SONVEX_HOSTCTL="$<TARGET_FILE:sonvex-hostctl>")
  add_dependencies(sonvex_platform_tests sonvex-hostctl sonvex_icons)
endif()

# Another desktop program for the end-to-end cases: a drop target or a drag source of file lists.
if(SONVEX_BUILD_TESTS)
  add_executable(sonvex-dnd-peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/helpers/dnd_peer.cpp)
  target_link_libraries(sonvex-dnd-peer PRIVATE PkgConfig::GTK3)
endif()
