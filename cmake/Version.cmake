# The program's version has one source, src/resources/version.json: the project version is read
# from its fixed file version, and the configure fails when the record's other version fields
# disagree with it (the update check, `movra --version` and the file's version record must all
# give the same number).
file(READ ${CMAKE_CURRENT_LIST_DIR}/../src/resources/version.json movra_version_json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/../src/resources/version.json)
string(JSON movra_file_version ERROR_VARIABLE movra_version_error
       GET "${movra_version_json}" fixed file_version)
if(movra_version_error OR NOT movra_file_version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.0$")
  message(FATAL_ERROR "src/resources/version.json: fixed.file_version \"${movra_file_version}\" "
                      "is not major.minor.build.0")
endif()
set(MOVRA_VERSION_TEXT "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
string(JSON movra_product_version ERROR_VARIABLE movra_version_error
       GET "${movra_version_json}" fixed product_version)
if(NOT movra_product_version STREQUAL movra_file_version)
  message(FATAL_ERROR "src/resources/version.json: fixed.product_version \"${movra_product_version}\" "
                      "differs from fixed.file_version \"${movra_file_version}\"")
endif()
string(JSON movra_languages ERROR_VARIABLE movra_version_error LENGTH "${movra_version_json}" info)
if(movra_version_error)
  set(movra_languages 0)
endif()
if(movra_languages GREATER 0)
  math(EXPR movra_last "${movra_languages} - 1")
  foreach(i RANGE ${movra_last})
    string(JSON movra_language MEMBER "${movra_version_json}" info ${i})
    foreach(field FileVersion ProductVersion)
      string(JSON movra_text ERROR_VARIABLE movra_version_error
             GET "${movra_version_json}" info ${movra_language} ${field})
      if(NOT movra_text STREQUAL MOVRA_VERSION_TEXT)
        message(FATAL_ERROR "src/resources/version.json: info.${movra_language}.${field} "
                            "\"${movra_text}\" differs from the file version ${MOVRA_VERSION_TEXT}")
      endif()
    endforeach()
  endforeach()
endif()
