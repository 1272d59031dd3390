# The machine part of the installation, run by cmake --install after the files are in place:
# the "movra" group, the machine folders (registry and PassThru install folder under
# /var/lib/movra, sockets and locks under /run/movra; owned by root, group movra, mode 2770). The
# network helper's capabilities come after it (src/nethelper/install-helper.cmake).
set(dest "$ENV{DESTDIR}")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)

if(NOT uid STREQUAL "0")
  message(WARNING "Not installing as root: the movra group and the machine folders under "
                  "/var/lib/movra and /run/movra were not set up. Run the installation again as "
                  "root.")
  return()
endif()

if(dest STREQUAL "")
  execute_process(COMMAND getent group movra RESULT_VARIABLE missing OUTPUT_QUIET)
  if(NOT missing EQUAL 0)
    execute_process(COMMAND groupadd --system movra RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "groupadd --system movra failed")
    endif()
  endif()
endif()

foreach(folder /var/lib/movra /var/lib/movra/registry /run/movra)
  file(MAKE_DIRECTORY "${dest}${folder}")
  if(dest STREQUAL "")
    execute_process(COMMAND chown root:movra "${folder}" RESULT_VARIABLE rc1)
    execute_process(COMMAND chmod 2770 "${folder}" RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "could not give ${folder} to root:movra with mode 2770")
    endif()
  else()
    execute_process(COMMAND chmod 2770 "${dest}${folder}")
  endif()
endforeach()

