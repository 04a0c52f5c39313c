# The outside libraries, found once for every folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
# Ed25519 signing: every metered answer is signed, and OpenSSL 3.0 takes twice as long.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
# Unicode character classes of names (presets): the standard library has none for UTF-8.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
if(TEMBRA_BENCH)
  find_package(benchmark REQUIRED)
endif()
include(GoogleTest)
find_package(PNG REQUIRED)
# QUIC and HTTP/3 of the direct UDP path; GnuTLS is the only crypto backend of Debian's ngtcp2.
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls libnghttp3 gnutls)
