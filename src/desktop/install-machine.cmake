# The machine part of the installation, run by cmake --install after the files are in place:
# the "movra" group, the machine folders (registry and PassThru install folder under
# /var/lib/movra, root's, mode 0755; sockets and locks under /run/movra, root:movra, mode 3770).
# The network helper's capabilities come after it (src/nethelper/install-helper.cmake).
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

# Machine state is root's: the registry and the PassThru install folder (with the staged 32-bit
# host) change only through root (the program's elevated helper mode), and every user may read
# them. The run folder is where members create their sockets and locks: group movra, with the
# sticky bit so that no member can rename or remove another's entries; the volatile registry keys
# in it are root's, in a folder made before any member could make it theirs (00755: chmod keeps a
# folder's set-group-ID bit, here inherited from the run folder, unless told with a fifth digit).
foreach(entry "/var/lib/movra;root;0755" "/var/lib/movra/registry;root;0755"
              "/var/lib/movra/J2534;root;0755" "/run/movra;movra;3770"
              "/run/movra/registry;root;00755")
  list(GET entry 0 folder)
  list(GET entry 1 group)
  list(GET entry 2 mode)
  file(MAKE_DIRECTORY "${dest}${folder}")
  if(dest STREQUAL "")
    execute_process(COMMAND chown root:${group} "${folder}" RESULT_VARIABLE rc1)
    execute_process(COMMAND chmod ${mode} "${folder}" RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "could not give ${folder} to root:${group} with mode ${mode}")
    endif()
  else()
    execute_process(COMMAND chmod ${mode} "${dest}${folder}")
  endif()
endforeach()
# Files an earlier installation left writable by the group become root's alone (0644).
if(dest STREQUAL "")
  foreach(folder /var/lib/movra /var/lib/movra/registry /var/lib/movra/J2534 /run/movra/registry)
    file(GLOB entries LIST_DIRECTORIES false "${folder}/*" "${folder}/.*")
    foreach(file ${entries})
      if(NOT IS_SYMLINK "${file}")
        execute_process(COMMAND chown root:root "${file}")
        execute_process(COMMAND chmod go-w "${file}")
      endif()
    endforeach()
  endforeach()
endif()

