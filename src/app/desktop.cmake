# The desktop application: start-up, setup hook, main window, tray and menus, deep links,
# application context, the embedded UI, and the `morvex` binary on the GTK shell.
add_subdirectory(assets)

morvex_library(mvx_app_desktop
  SOURCES
    app_context.cpp
    deep_links.cpp
    main_window.cpp
    setup_hook.cpp
    startup_fd.cpp
  PUBLIC_LIBS mvx_app mvx_asset_lookup)

add_executable(morvex main.cpp startup.cpp)
morvex_program(morvex)
target_compile_options(morvex PRIVATE ${MORVEX_WARNINGS})
target_link_libraries(morvex PRIVATE mvx_app_desktop mvx_embedded_assets mvx_shell_gtk CURL::libcurl)
set_target_properties(morvex PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
