# The network helper's installation, run by cmake --install after the machine part (which makes
# the "movra" group): root:movra, mode 0750 (only the group may run it), and the two network
# capabilities as file capabilities. The program beside it holds none.
#
# With DESTDIR the group is given when it exists on this machine (a package sets it on the
# target); the mode and the capabilities are set either way when the installer may do so.
set(dest "$ENV{DESTDIR}")
set(helper "${dest}${CMAKE_INSTALL_PREFIX}/bin/movra-nethelper")
set(program "${dest}${CMAKE_INSTALL_PREFIX}/bin/movra")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT uid STREQUAL "0")
  message(WARNING "Not installing as root: ${helper} was not given to root:movra with its "
                  "capabilities. Run the installation again as root.")
  return()
endif()

execute_process(COMMAND getent group movra RESULT_VARIABLE no_group OUTPUT_QUIET)
if(no_group EQUAL 0)
  set(owner root:movra)
elseif(dest STREQUAL "")
  message(FATAL_ERROR "the movra group is missing")
else()
  set(owner root:root)
endif()
execute_process(COMMAND chown ${owner} "${helper}" RESULT_VARIABLE rc1)
# chown clears file capabilities, so the mode and then the capabilities come after it.
execute_process(COMMAND chmod 0750 "${helper}" RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "could not give ${helper} to ${owner} with mode 0750")
endif()
execute_process(COMMAND /usr/sbin/setcap cap_net_admin,cap_net_raw+ep "${helper}"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "setcap on ${helper} failed: ${err}")
endif()
# An older installation gave the program itself the capabilities: take them away.
execute_process(COMMAND /usr/sbin/setcap -r "${program}" OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND chown root:root "${program}")
execute_process(COMMAND chmod 0755 "${program}")
message(STATUS "Granted cap_net_admin,cap_net_raw to ${helper} (${owner}, mode 0750)")
if(dest STREQUAL "")
  message(STATUS "Users who share or connect networks belong in the movra group: "
                 "usermod -aG movra <user>")
endif()
