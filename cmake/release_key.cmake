# The development release key and the check that keeps it out of release builds: its
# secret is in the source tree (tests/support/dev_release_key.hpp), so a build that takes
# updates from a real update host must carry that host's own release key.
#
# Included by the top-level CMakeLists.txt; also runs on its own as a script:
#   cmake -DORVIK_UPDATE_HOST=<host> -DORVIK_UPDATER_PUBKEY=<key> -P cmake/release_key.cmake

set(ORVIK_DEV_UPDATE_HOST "updates.orvik.invalid")
set(ORVIK_DEV_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTY0NTQ0NEI0OTU2NTI0RgpSV1JQVWxaSlMwUkZWcDlJK0lhWXA1a1F0VzRhMmxOc1E5OHhrbUlpR2JvVkZCeXBwalo5K1RDNQo=")

function(orvik_check_release_key host pubkey)
  if(NOT host STREQUAL ORVIK_DEV_UPDATE_HOST AND pubkey STREQUAL ORVIK_DEV_UPDATER_PUBKEY)
    message(FATAL_ERROR
      "ORVIK_UPDATE_HOST is \"${host}\" but ORVIK_UPDATER_PUBKEY is still the development release key, "
      "whose secret is in the source tree. Set ORVIK_UPDATER_PUBKEY to the public key that signs the "
      "releases of that update host.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvik_check_release_key("${ORVIK_UPDATE_HOST}" "${ORVIK_UPDATER_PUBKEY}")
  message(STATUS "release key accepted")
endif()
