# macOS: the libraries come from Homebrew. Its prefix (/opt/homebrew on Apple
# silicon, /usr/local on Intel) is searched for CMake packages and pkg-config
# files only when named, and openssl@3 is "keg-only": it is linked into neither
# prefix, so OpenSSL, and libimobiledevice-1.0.pc, which requires openssl
# privately, are found only through its own prefix (`brew --prefix openssl@3`).
# pkg_check_modules also searches the lib/pkgconfig of every CMAKE_PREFIX_PATH entry.
find_program(QORL_BREW brew)
if(QORL_BREW)
  execute_process(COMMAND ${QORL_BREW} --prefix OUTPUT_VARIABLE QORL_BREW_PREFIX
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${QORL_BREW} --prefix openssl@3 OUTPUT_VARIABLE QORL_BREW_OPENSSL
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(PREPEND CMAKE_PREFIX_PATH ${QORL_BREW_OPENSSL} ${QORL_BREW_PREFIX})
  set(OPENSSL_ROOT_DIR ${QORL_BREW_OPENSSL})
else()
  message(WARNING "Homebrew not found: run scripts/bootstrap (it names what to install)")
endif()

# The oldest macOS the bundle claims to run on (Info.plist). Homebrew's libraries
# are built for the system they were installed on, so that is the honest minimum
# unless a deployment target was chosen.
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  set(QORL_MACOS_MINIMUM ${CMAKE_OSX_DEPLOYMENT_TARGET})
else()
  execute_process(COMMAND sw_vers -productVersion OUTPUT_VARIABLE QORL_MACOS_MINIMUM
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "^([0-9]+).*" "\\1.0" QORL_MACOS_MINIMUM "${QORL_MACOS_MINIMUM}")
endif()
