# Dependencies for the self-contained wheel (scripts/wheel.sh prepares BRASSWICK_VENDOR_DIR).
# Everything but the C and C++ runtimes and zlib is linked statically into the module, and the
# module exports none of it: a process that also loads the system's OpenSSL, ICU or libcurl
# (Python's own ssl module does) keeps the two copies apart.
#
# BRASSWICK_VENDOR_DIR holds what the distribution has no static library of, built from the
# distribution's source packages of the versions whose headers are installed:
#   curl/lib/libcurl.a      libcurl for HTTP(S) only
#   nghttp2/                the sources of nghttp2's library
#   simdjson/simdjson.cpp   simdjson's single-file release
#   fmt/format.cc           fmt's compiled part
#   re2/                    RE2's sources (re2/ and util/) and its Unicode tables (*.o)
#   icu/common/             the sources of ICU's common library
#   icu/icudt<major>l.dat   the part of ICU's data the module uses
# OpenSSL is the distribution's static library. The module's
# own sources see the same headers and flags as in the normal build.

set(BRASSWICK_VENDOR_DIR "${CMAKE_SOURCE_DIR}/build/vendored" CACHE PATH
    "Directory with the dependencies scripts/wheel.sh prepared")

# dpkg-buildflags' hardening on Debian 12, for the libraries compiled here and libcurl.
set(BRASSWICK_VENDORED_HARDENING -fstack-protector-strong -D_FORTIFY_SOURCE=2)

add_library(brasswick_deps INTERFACE)
# As the pkg-config flags of the normal build have it.
target_compile_options(brasswick_deps INTERFACE -pthread)

# libcurl, with the TLS and HTTP/2 libraries it was built against. It is compiled from the
# source of the installed headers' version; a mismatch would be a broken build directory.
pkg_check_modules(CURL REQUIRED libcurl)
file(STRINGS "${BRASSWICK_VENDOR_DIR}/curl/include/curl/curlver.h" VENDORED_CURL_VERSION
     REGEX "^#define LIBCURL_VERSION ")
if(NOT VENDORED_CURL_VERSION STREQUAL "#define LIBCURL_VERSION \"${CURL_VERSION}\"")
  message(FATAL_ERROR "${BRASSWICK_VENDOR_DIR}/curl is not libcurl ${CURL_VERSION}: "
                      "run scripts/wheel.sh")
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
enable_language(C)
file(GLOB NGHTTP2_SOURCES "${BRASSWICK_VENDOR_DIR}/nghttp2/*.c")
add_library(brasswick_nghttp2 STATIC ${NGHTTP2_SOURCES})
target_compile_definitions(brasswick_nghttp2 PRIVATE BUILDING_NGHTTP2 HAVE_ARPA_INET_H=1
                           HAVE_NETINET_IN_H=1 HAVE_TIME_H=1 HAVE_CLOCK_GETTIME=1)
target_compile_options(brasswick_nghttp2 PRIVATE -w)
add_library(brasswick_curl STATIC IMPORTED)
set_target_properties(brasswick_curl PROPERTIES
  IMPORTED_LOCATION "${BRASSWICK_VENDOR_DIR}/curl/lib/libcurl.a"
  INTERFACE_LINK_LIBRARIES "brasswick_nghttp2;OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB")

add_library(brasswick_simdjson STATIC "${BRASSWICK_VENDOR_DIR}/simdjson/simdjson.cpp")
target_compile_definitions(brasswick_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
target_compile_options(brasswick_simdjson PRIVATE -w)

add_library(brasswick_fmt STATIC "${BRASSWICK_VENDOR_DIR}/fmt/format.cc")
target_compile_options(brasswick_fmt PRIVATE -w)

# ICU's common library, with a data package that holds only the items the
# module loads. ICU finds its data through the symbol icudt<major>_dat, so linking this object
# in place of the full data library is all it takes.
pkg_check_modules(ICU REQUIRED icu-uc)
string(REGEX MATCH "^[0-9]+" ICU_MAJOR "${ICU_VERSION}")
file(GLOB ICUUC_SOURCES "${BRASSWICK_VENDOR_DIR}/icu/common/*.cpp")
add_library(brasswick_icuuc STATIC ${ICUUC_SOURCES})
target_include_directories(brasswick_icuuc PRIVATE "${BRASSWICK_VENDOR_DIR}/icu/common")
# As ICU's own build configures itself on Linux; plug-ins (loaded with dlopen) are left out.
target_compile_definitions(brasswick_icuuc PRIVATE U_COMMON_IMPLEMENTATION U_STATIC_IMPLEMENTATION
                           U_ATTRIBUTE_DEPRECATED= U_HAVE_STRTOD_L=1 U_ENABLE_DYLOAD=0)
target_compile_options(brasswick_icuuc PRIVATE -w -pthread)
set_target_properties(brasswick_icuuc PROPERTIES CXX_STANDARD 17)
set(ICU_DATA_FILE "${BRASSWICK_VENDOR_DIR}/icu/icudt${ICU_MAJOR}l.dat")
if(NOT EXISTS "${ICU_DATA_FILE}")
  message(FATAL_ERROR "${ICU_DATA_FILE} is missing: scripts/wheel.sh makes it")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/icu_data.S.in" "${CMAKE_BINARY_DIR}/icu_data.S" @ONLY)
enable_language(ASM)
# A library of its own, listed after ICU's, so that the linker takes it for the symbol ICU
# refers to.
add_library(brasswick_icu_data STATIC "${CMAKE_BINARY_DIR}/icu_data.S")
set_source_files_properties("${CMAKE_BINARY_DIR}/icu_data.S" PROPERTIES
                            OBJECT_DEPENDS "${ICU_DATA_FILE}")

set(RE2_DIR "${BRASSWICK_VENDOR_DIR}/re2")
file(GLOB RE2_SOURCES "${RE2_DIR}/re2/*.cc")
file(GLOB RE2_TABLES "${RE2_DIR}/*.o")
add_library(brasswick_re2 STATIC ${RE2_SOURCES} ${RE2_TABLES} "${RE2_DIR}/util/rune.cc"
            "${RE2_DIR}/util/strutil.cc")
target_include_directories(brasswick_re2 PRIVATE "${RE2_DIR}")
target_compile_options(brasswick_re2 PRIVATE -w -pthread)
set_target_properties(brasswick_re2 PROPERTIES CXX_STANDARD 11)

# The libraries are compiled as the distribution compiles them: with its hardening flags, and
# with default visibility (the module exports none of it all the same). Visibility changes what
# the compiler inlines: hidden, RE2's matching loop kept a pointer on the stack and ran 5%
# slower than the distribution's library.
foreach(lib brasswick_nghttp2 brasswick_simdjson brasswick_fmt brasswick_re2 brasswick_icuuc)
  target_compile_options(${lib} PRIVATE ${BRASSWICK_VENDORED_HARDENING})
  set_target_properties(${lib} PROPERTIES C_VISIBILITY_PRESET default
                        CXX_VISIBILITY_PRESET default)
endforeach()

# hiredis (the Redis session store's protocol): Debian's static archive is position-independent
# and needs only the C library.
pkg_check_modules(HIREDIS REQUIRED hiredis)
find_library(BRASSWICK_HIREDIS_STATIC NAMES libhiredis.a HINTS ${HIREDIS_LIBRARY_DIRS} REQUIRED)
target_include_directories(brasswick_deps INTERFACE ${HIREDIS_INCLUDE_DIRS})

target_link_libraries(brasswick_deps INTERFACE
  brasswick_curl brasswick_simdjson brasswick_fmt brasswick_re2 brasswick_icuuc
  brasswick_icu_data ${BRASSWICK_HIREDIS_STATIC} ${CMAKE_DL_LIBS})
