# The movra executable. Later packages add themselves to MOVRA_PROGRAM_LIBS.
configure_file(${CMAKE_SOURCE_DIR}/src/version.h.in ${CMAKE_BINARY_DIR}/src/version.h @ONLY)
add_executable(movra ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_include_directories(movra PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
target_link_libraries(movra PRIVATE movra_core)
set_target_properties(movra PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
