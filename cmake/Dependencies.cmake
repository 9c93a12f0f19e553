# Every outside library as an imported target, found once here so the areas only link names.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# libcurl is opened when the first transfer needs it (src/platform/curl_common.cpp), so the
# program builds against its headers only and never links it.
add_library(wh_curl_headers INTERFACE)
target_include_directories(wh_curl_headers
                           INTERFACE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(wh_curl_headers
                       INTERFACE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_COMPILE_OPTIONS>)
target_link_libraries(wh_curl_headers INTERFACE ${CMAKE_DL_LIBS})
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0 gio-unix-2.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(wh_asio INTERFACE)
target_include_directories(wh_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(wh_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(wh_asio INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto)

find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
