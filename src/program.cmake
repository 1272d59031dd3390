# The movra executable. Later packages add what it links here.
add_executable(movra ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_compile_options(movra PRIVATE ${MOVRA_WARNINGS})
target_include_directories(movra PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
target_link_libraries(movra PRIVATE movra_resources movra_core movra_platform movra_startup
                      movra_desktop movra_updater movra_workspace)
set_target_properties(movra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# The version, build-information and release-key records the updater reads from the file.
movra_release_sections(movra movra)
# Its installation.
include(${CMAKE_SOURCE_DIR}/src/desktop/install.cmake)
