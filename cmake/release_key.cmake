# The development release key and the check that keeps it out of release builds: its
# secret is in the source tree (tests/support/dev_release_key.hpp), so a build that takes
# updates from a real update host must carry that host's own release key.
#
# Included by the top-level CMakeLists.txt; also runs on its own as a script, which prints the
# ORVIK_DEVELOPMENT_RELEASE_KEY value a build with that key gets, then checks the pair:
#   cmake -DORVIK_UPDATE_HOST=<host> -DORVIK_UPDATER_PUBKEY=<key> -P cmake/release_key.cmake

set(ORVIK_DEV_UPDATE_HOST "updates.orvik.invalid")
set(ORVIK_DEV_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTY0NTQ0NEI0OTU2NTI0RgpSV1JQVWxaSlMwUkZWcDlJK0lhWXA1a1F0VzRhMmxOc1E5OHhrbUlpR2JvVkZCeXBwalo5K1RDNQo=")

# Base64 text to lower-case hexadecimal; characters outside the alphabet are skipped.
function(orvik_base64_hex text out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(bits 0)
  set(count 0)
  set(hex "")
  string(LENGTH "${text}" n)
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${text}" ${i} 1 c)
    math(EXPR i "${i} + 1")
    string(FIND "${alphabet}" "${c}" v)
    if(v LESS 0)
      continue()
    endif()
    math(EXPR bits "((${bits} << 6) | ${v}) & 0xFFFF")
    math(EXPR count "${count} + 6")
    if(count GREATER_EQUAL 8)
      math(EXPR count "${count} - 8")
      math(EXPR byte "(${bits} >> ${count}) & 0xFF" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${byte}" 2 -1 byte)
      string(LENGTH "${byte}" len)
      if(len EQUAL 1)
        set(byte "0${byte}")
      endif()
      string(TOLOWER "${byte}" byte)
      string(APPEND hex "${byte}")
    endif()
  endwhile()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# The 32 Ed25519 key bytes of a setting (base64 of a whole minisign public-key file) in
# hexadecimal: the second line of the file, decoded, without its two algorithm bytes and its
# eight key-id bytes. Empty when the setting does not hold such a file.
function(orvik_release_key_bytes pubkey out)
  orvik_base64_hex("${pubkey}" file_hex)
  # The file's second line: the bytes between its first and second line feed ("0a").
  set(index 0)
  set(second "")
  string(LENGTH "${file_hex}" n)
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${file_hex}" ${i} 2 byte)
    math(EXPR i "${i} + 2")
    if(byte STREQUAL "0a")
      math(EXPR index "${index} + 1")
    elseif(index EQUAL 1 AND NOT byte STREQUAL "0d")
      math(EXPR code "0x${byte}")
      string(ASCII ${code} ch)
      string(APPEND second "${ch}")
    endif()
  endwhile()
  set(key "")
  orvik_base64_hex("${second}" bin)
  string(LENGTH "${bin}" len)
  if(len EQUAL 84)
    string(SUBSTRING "${bin}" 20 -1 key)
  endif()
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# Whether the setting is the development release key: the same 32 key bytes, whatever its
# key id and comment line say. The key id is only a label that anyone can change; the key
# bytes are what a signature is checked with.
function(orvik_is_development_key pubkey out)
  orvik_release_key_bytes("${pubkey}" mine)
  orvik_release_key_bytes("${ORVIK_DEV_UPDATER_PUBKEY}" dev)
  if(NOT mine STREQUAL "" AND mine STREQUAL dev)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The value of ORVIK_DEVELOPMENT_RELEASE_KEY that the program is built with (1 or 0): with 1
# it logs at start that it carries the development release key.
function(orvik_development_key_flag pubkey out)
  orvik_is_development_key("${pubkey}" dev_key)
  if(dev_key)
    set(${out} 1 PARENT_SCOPE)
  else()
    set(${out} 0 PARENT_SCOPE)
  endif()
endfunction()

function(orvik_check_release_key host pubkey)
  orvik_is_development_key("${pubkey}" dev_key)
  if(NOT host STREQUAL ORVIK_DEV_UPDATE_HOST AND dev_key)
    message(FATAL_ERROR
      "ORVIK_UPDATE_HOST is \"${host}\" but ORVIK_UPDATER_PUBKEY is still the development release key, "
      "whose secret is in the source tree. Set ORVIK_UPDATER_PUBKEY to the public key that signs the "
      "releases of that update host.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  orvik_development_key_flag("${ORVIK_UPDATER_PUBKEY}" flag)
  message(STATUS "ORVIK_DEVELOPMENT_RELEASE_KEY=${flag}")
  orvik_check_release_key("${ORVIK_UPDATE_HOST}" "${ORVIK_UPDATER_PUBKEY}")
  message(STATUS "release key accepted")
endif()
