# Runs `npm ci` in the page project when node_modules is missing or was installed from another
# lock file, then records the installed lock file's hash in STAMP (rewritten only when it
# changes, so the page build reruns only then). Run with cmake -P and
#   -DNPM=<npm> -DPROJECT_DIR=<frontend folder> -DSTAMP=<file in the build tree>
#
# node_modules is shared by every build tree of one source tree, so the lock file's hash is kept
# inside it, and concurrent builds take turns through a lock file.

cmake_minimum_required(VERSION 3.25)

set(lock_file "${PROJECT_DIR}/package-lock.json")
set(installed "${PROJECT_DIR}/node_modules/.movra-lock-sha256")
file(SHA256 "${lock_file}" want)

string(SHA1 key "${PROJECT_DIR}")
set(tmp "$ENV{TMPDIR}")
if(NOT tmp)
  set(tmp "/tmp")
endif()
file(LOCK "${tmp}/movra-npm-${key}.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
  message(FATAL_ERROR "npm install: could not take the install lock: ${locked}")
endif()

set(have "")
if(EXISTS "${installed}")
  file(READ "${installed}" have)
  string(STRIP "${have}" have)
endif()

if(NOT have STREQUAL want)
  message(STATUS "npm ci in ${PROJECT_DIR}")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=warn
    WORKING_DIRECTORY "${PROJECT_DIR}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${status})")
  endif()
  file(WRITE "${installed}" "${want}\n")
endif()

# The stamp holds the hash of what is installed; it changes, and so triggers the page build, only
# when the installed packages do.
set(stamped "")
if(EXISTS "${STAMP}")
  file(READ "${STAMP}" stamped)
endif()
if(NOT stamped STREQUAL "${want}\n")
  file(WRITE "${STAMP}" "${want}\n")
endif()
